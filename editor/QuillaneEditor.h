#pragma once

#include "editor/EventPump.h"
#include "editor/NativeFunctions.h"
#include "editor/webbridge/BridgeBrowser.h"
#include "editor/webbridge/WebRelays.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>
#include <vector>

namespace quillane
{
class QuillaneProcessor;

// The editor window: one web view showing the embedded page, a relay and a
// parameter attachment per parameter, the page's native functions and a 33 ms
// timer that streams meters and the Automix overview. Its width is kept in the
// processor's state as "editorWidth".
class QuillaneEditor final : public juce::AudioProcessorEditor, private juce::Timer
{
public:
    explicit QuillaneEditor(QuillaneProcessor& processor);
    ~QuillaneEditor() override;

    void paint(juce::Graphics& g) override;
    void resized() override;

    static constexpr juce::uint32 backgroundColour = 0xff0a0e12;
    static constexpr int timerIntervalMs = 33;

    // The web view, or null when none can be shown (no display).
    webbridge::BridgeBrowser* getBrowser() noexcept { return browser.get(); }
    NativeFunctions& getNativeFunctions() noexcept { return nativeFunctions; }
    // One tick of the event pump (what the timer runs).
    void pumpEvents();

private:
    void timerCallback() override { pumpEvents(); }
    webbridge::Options buildOptions();

    QuillaneProcessor& processor;
    std::vector<std::unique_ptr<webbridge::WebSliderRelay>> sliderRelays;
    std::vector<std::unique_ptr<webbridge::WebToggleButtonRelay>> toggleRelays;
    std::vector<std::unique_ptr<webbridge::WebSliderParameterAttachment>> sliderAttachments;
    std::vector<std::unique_ptr<webbridge::WebToggleButtonParameterAttachment>> toggleAttachments;
    NativeFunctions nativeFunctions;
    std::unique_ptr<webbridge::BridgeBrowser> browser;
    bool storeWidth = false;
    EventPump eventPump;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(QuillaneEditor)
};
} // namespace quillane
