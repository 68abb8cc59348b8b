/*
 * Shows the page in a web view and connects it to the processor. The constructor makes a relay and
 * an attachment for each ranged parameter, then builds the browser from options that collect those
 * relays, and sizes the window last. After that pumpEvents carries meter and group events to the
 * page, while page calls arrive through nativeFunctions, whose resize callback leads through
 * setSize to resized, where the width is stored. Without a display the browser stays null, and the
 * methods that use it check for that.
 */
#include "editor/QuillaneEditor.h"

#include "editor/EmbeddedPage.h"
#include "platform/MonotonicClock.h"
#include "processor/ParameterIds.h"
#include "processor/QuillaneProcessor.h"

namespace quillane
{
namespace
{
constexpr const char* webViewDataFolder = "DOMBREK-Quillane-WebView2";

std::optional<webbridge::Resource> pageResource(const juce::String& path)
{
    auto resource = provideResource(path.toStdString());
    if (! resource)
        return std::nullopt;
    // Moves the bytes out of the local copy, so a large file is not copied a second time.
    return webbridge::Resource { std::move(resource->data), juce::String(resource->mimeType) };
}
} // namespace

QuillaneEditor::QuillaneEditor(QuillaneProcessor& p)
    : juce::AudioProcessorEditor(p), processor(p),
      nativeFunctions(p, viewTable(), [this](int w, int h) { setSize(w, h); }),
      eventPump(p, viewTable())
{
    auto* undoManager = &processor.getUndoManager();
    for (auto* parameter : processor.getParameters())
    {
        // The attachments need a ranged parameter; other kinds get no relay and stay out of the
        // page's reach.
        auto* ranged = dynamic_cast<juce::RangedAudioParameter*>(parameter);
        if (ranged == nullptr)
            continue;
        // Bool parameters become toggles; the other ranged ones, choices included, become sliders.
        if (dynamic_cast<juce::AudioParameterBool*>(ranged) != nullptr)
        {
            // The attachment refers to the relay, so the relay is made first. Held by pointer, it
            // keeps its address when the vector grows.
            toggleRelays.push_back(std::make_unique<webbridge::WebToggleButtonRelay>(ranged->getParameterID()));
            toggleAttachments.push_back(std::make_unique<webbridge::WebToggleButtonParameterAttachment>(
                *ranged, *toggleRelays.back(), undoManager));
        }
        else
        {
            sliderRelays.push_back(std::make_unique<webbridge::WebSliderRelay>(ranged->getParameterID()));
            sliderAttachments.push_back(std::make_unique<webbridge::WebSliderParameterAttachment>(
                *ranged, *sliderRelays.back(), undoManager));
        }
    }

    // With no display to draw on (a validator, a headless host) the editor is an
    // empty window: the web view's process could not start there.
    if (webbridge::canShowWebView())
    {
        // Must follow the loop above: relays added after buildOptions would not be in the
        // browser's options.
        browser = std::make_unique<webbridge::BridgeBrowser>(buildOptions());
        addAndMakeVisible(*browser);
        browser->goToResourceRoot();
    }

    setResizable(true, true);
    // The limits are 540 x 330 and 1800 x 1100, both with the 18:11 shape of the 720 x 440 design,
    // so they agree with the fixed ratio.
    setResizeLimits(NativeFunctions::minWidth, NativeFunctions::heightForWidth(NativeFunctions::minWidth),
                    NativeFunctions::maxWidth, NativeFunctions::heightForWidth(NativeFunctions::maxWidth));
    if (auto* constrainer = getConstrainer())
        constrainer->setFixedAspectRatio(static_cast<double>(NativeFunctions::designWidth)
                                         / NativeFunctions::designHeight);

    // Zero or less selects the design width; a stored 300 is raised to 540.
    const int stored = processor.getEditorWidth();
    const int width = stored <= 0 ? NativeFunctions::designWidth
                                  : juce::jlimit(NativeFunctions::minWidth, NativeFunctions::maxWidth, stored);
    setSize(width, NativeFunctions::heightForWidth(width));

    // Set after the first setSize, so the resizes made during construction do not overwrite the
    // stored width.
    storeWidth = true;
    startTimer(timerIntervalMs);
}

QuillaneEditor::~QuillaneEditor()
{
    // Stopped before the browser is given away, so no tick runs with a browser that has been moved
    // from.
    stopTimer();
    webbridge::BridgeBrowser::retire(std::move(browser));
}

webbridge::Options QuillaneEditor::buildOptions()
{
    // The page stays loaded while hidden, so it keeps its state. WebView2 by default puts its data
    // beside the host's executable, where writing may be denied, so a temp folder is named
    // instead.
    auto browserOptions = juce::WebBrowserComponent::Options {}
                              .withKeepPageLoadedWhenBrowserIsHidden()
                              .withWinWebView2Options(
                                  juce::WebBrowserComponent::Options::WinWebView2 {}
                                      .withUserDataFolder(juce::File::getSpecialLocation(juce::File::tempDirectory)
                                                              .getChildFile(webViewDataFolder))
                                      .withStatusBarDisabled()
                                      .withBackgroundColour(juce::Colour(backgroundColour)));
    auto options = webbridge::Options {}
                       .withNativeIntegrationEnabled()
                       .withBrowserOptions(browserOptions)
                       .withResourceProvider(pageResource);
    for (auto& relay : sliderRelays)
        options = options.withOptionsFrom(*relay);
    for (auto& relay : toggleRelays)
        options = options.withOptionsFrom(*relay);
    return nativeFunctions.addTo(options);
}

void QuillaneEditor::paint(juce::Graphics& g)
{
    g.fillAll(juce::Colour(backgroundColour));
}

void QuillaneEditor::resized()
{
    // The size can be set before or without a browser, so the pointer is tested.
    if (browser != nullptr)
        browser->setBounds(getLocalBounds());
    if (storeWidth)
        processor.setEditorWidth(getWidth());
}

void QuillaneEditor::pumpEvents()
{
    if (browser == nullptr)
        return;
    // The tick runs even if the page is hidden and the events are dropped, so the meter reading
    // keeps pace with the slots.
    auto events = eventPump.tick(monotonicMillis());
    browser->emitEventIfBrowserIsVisible("meters", events.meters);
    if (events.group)
        browser->emitEventIfBrowserIsVisible("group", *events.group);
}
} // namespace quillane
