/*
 * Links page-side sliders and toggles to host parameters in two layers. A relay adds its listener
 * and itself to the bridge options, turns page events into callbacks and sends native values out
 * through its emitter. An attachment fills in those callbacks, drives a juce::ParameterAttachment
 * from them and passes parameter changes back to the relay. The page's own change is held back on
 * that return path to avoid an echo. A relay must outlive its attachment, which keeps a reference
 * to it and clears the callbacks on destruction.
 */
#include "editor/webbridge/WebRelays.h"

#include <cmath>

namespace quillane::webbridge
{
namespace
{
const juce::String valueChangedEvent = "valueChanged";
const juce::String propertiesChangedEvent = "propertiesChanged";

// The returned var holds the only reference to the object, so callers add properties through
// getDynamicObject and need not delete anything.
juce::var eventObject(const juce::String& eventType)
{
    auto* object = new juce::DynamicObject();
    object->setProperty("eventType", eventType);
    return juce::var(object);
}
} // namespace

WebSliderRelay::WebSliderRelay(const juce::String& relayName)
    : identifier("__juce__slider" + relayName), name(relayName)
{
}

// The listener captures this, so the relay must outlive any options, and any bridge, that hold it.
// The result is a new Options value that callers have to use in place of the one passed in.
Options WebSliderRelay::buildOptions(const Options& initialOptions)
{
    return initialOptions.withSliderRelayName(name)
        .withEventListener(identifier, [this](const juce::var& event) { handleEvent(event); })
        .withEmitterUser(this);
}

void WebSliderRelay::setValue(double scaledValue)
{
    // Until an emitter is attached the value is dropped, not stored; the page can ask for it later
    // with "requestInitialUpdate". Infinity and NaN have no JSON form.
    if (emitter == nullptr || ! std::isfinite(scaledValue))
        return;
    auto event = eventObject(valueChangedEvent);
    event.getDynamicObject()->setProperty("value", scaledValue);
    emitter->emitEventIfBrowserIsVisible(identifier, event);
}

void WebSliderRelay::setProperties(const SliderProperties& p)
{
    if (emitter == nullptr)
        return;
    auto event = eventObject(propertiesChangedEvent);
    auto* o = event.getDynamicObject();
    o->setProperty("start", p.start);
    o->setProperty("end", p.end);
    o->setProperty("skew", p.skew);
    o->setProperty("name", p.name);
    o->setProperty("label", p.label);
    o->setProperty("numSteps", p.numSteps);
    o->setProperty("interval", p.interval);
    o->setProperty("parameterIndex", p.parameterIndex);
    emitter->emitEventIfBrowserIsVisible(identifier, event);
}

// Turns one page event into at most one callback. An unknown or missing type, or a type whose
// callback is not set, does nothing.
void WebSliderRelay::handleEvent(const juce::var& event)
{
    const auto type = event.getProperty("eventType", {}).toString();
    if (type == valueChangedEvent)
    {
        const auto value = event.getProperty("value", {});
        // Strings and booleans are refused here rather than converted, so "5" does not become 5.
        if (! (value.isDouble() || value.isInt() || value.isInt64()))
            return;
        const auto number = static_cast<double>(value);
        if (std::isfinite(number) && onValueChanged)
            onValueChanged(number);
    }
    else if (type == "sliderDragStarted" && onDragStarted)
        onDragStarted();
    else if (type == "sliderDragEnded" && onDragEnded)
        onDragEnded();
    else if (type == "requestInitialUpdate" && onInitialUpdateRequested)
        onInitialUpdateRequested();
}

WebToggleButtonRelay::WebToggleButtonRelay(const juce::String& relayName)
    : identifier("__juce__toggle" + relayName), name(relayName)
{
}

Options WebToggleButtonRelay::buildOptions(const Options& initialOptions)
{
    return initialOptions.withToggleRelayName(name)
        .withEventListener(identifier, [this](const juce::var& event) { handleEvent(event); })
        .withEmitterUser(this);
}

void WebToggleButtonRelay::setToggleState(bool on)
{
    if (emitter == nullptr)
        return;
    auto event = eventObject(valueChangedEvent);
    event.getDynamicObject()->setProperty("value", on);
    emitter->emitEventIfBrowserIsVisible(identifier, event);
}

// Sends only a name and an index, since a toggle has no range or steps to describe.
void WebToggleButtonRelay::setProperties(const juce::String& parameterName, int parameterIndex)
{
    if (emitter == nullptr)
        return;
    auto event = eventObject(propertiesChangedEvent);
    event.getDynamicObject()->setProperty("name", parameterName);
    event.getDynamicObject()->setProperty("parameterIndex", parameterIndex);
    emitter->emitEventIfBrowserIsVisible(identifier, event);
}

// Handles value changes and update requests; a toggle has no drag events, so any other type is
// ignored.
void WebToggleButtonRelay::handleEvent(const juce::var& event)
{
    const auto type = event.getProperty("eventType", {}).toString();
    if (type == valueChangedEvent)
    {
        // A boolean, or a finite number (non-zero is on); anything else is ignored.
        const auto value = event.getProperty("value", {});
        bool on = false;
        // A boolean var is tested on its own because isInt and isDouble are false for it.
        if (value.isBool())
            on = static_cast<bool>(value);
        else if ((value.isDouble() || value.isInt() || value.isInt64()) && std::isfinite(static_cast<double>(value)))
            on = static_cast<double>(value) != 0.0;
        else
            return;
        if (onValueChanged)
            onValueChanged(on);
    }
    else if (type == "requestInitialUpdate" && onInitialUpdateRequested)
        onInitialUpdateRequested();
}

// Installs the relay callbacks, then sends the current state. The parameter callback drops a value
// only while a page change is being applied and the value is exactly the one asked for. With an
// interval of 0.5, a page value of 3.3 comes back as 3.5, differs, and is sent so that the page
// shows the snapped value.
WebSliderParameterAttachment::WebSliderParameterAttachment(juce::RangedAudioParameter& p, WebSliderRelay& r,
                                                           juce::UndoManager* undoManager)
    : parameter(p), relay(r),
      attachment(p, [this](float value) {
          // The page already shows what it sent; told it again, a page that has
          // moved on since (quick clicks, wheel steps) would step back to it.
          if (! (settingFromPage && value == valueFromPage))
              relay.setValue(value);
      }, undoManager)
{
    relay.onValueChanged = [this](double scaled) {
        const auto& range = parameter.getNormalisableRange();
        // The page works in the parameter's own units, not in 0 to 1; a value beyond the range is
        // moved to its nearer end.
        const auto value = juce::jlimit(range.start, range.end, static_cast<float>(scaled));
        // Set only for the length of this call, so later host or automation changes reach the page
        // even when they equal valueFromPage.
        const juce::ScopedValueSetter<bool> fromPage(settingFromPage, true);
        valueFromPage = value;
        // A complete gesture has its own begin and end, which must not be nested inside a drag
        // that is already open.
        if (gestureOpen)
            attachment.setValueAsPartOfGesture(value);
        else
            attachment.setValueAsCompleteGesture(value);
    };
    relay.onDragStarted = [this] {
        // A second start without an end is ignored, so each beginGesture is matched by one
        // endGesture.
        if (gestureOpen)
            return;
        gestureOpen = true;
        attachment.beginGesture();
    };
    relay.onDragEnded = [this] {
        // An end without a start would close a gesture the host never saw opened.
        if (! gestureOpen)
            return;
        gestureOpen = false;
        attachment.endGesture();
    };
    // Lets a page that loads or reloads after construction fetch the state it missed.
    relay.onInitialUpdateRequested = [this] {
        sendProperties();
        attachment.sendInitialUpdate();
    };
    // Properties go first so that the page knows the range before a value in that range arrives.
    sendProperties();
    attachment.sendInitialUpdate();
}

WebSliderParameterAttachment::~WebSliderParameterAttachment()
{
    // The callbacks capture this and the relay lives on, so they are emptied; handleEvent then
    // finds them unset and ignores the page's events.
    relay.onValueChanged = nullptr;
    relay.onDragStarted = nullptr;
    relay.onDragEnded = nullptr;
    relay.onInitialUpdateRequested = nullptr;
    // A page that went away mid-drag leaves no gesture open in the host.
    if (gestureOpen)
        attachment.endGesture();
}

// Reads the figures from the parameter at each call; start, end and interval are in the same units
// as the values sent by setValue.
void WebSliderParameterAttachment::sendProperties()
{
    const auto& range = parameter.getNormalisableRange();
    SliderProperties p;
    p.start = range.start;
    p.end = range.end;
    p.skew = range.skew;
    p.interval = range.interval;
    p.name = parameter.getName(100);
    p.label = parameter.getLabel();
    p.numSteps = parameter.getNumSteps();
    p.parameterIndex = parameter.getParameterIndex();
    relay.setProperties(p);
}

// Parameter values of 0.5 and above count as on. The echo test compares on/off states, not raw
// numbers: after the page sends on, a report of 1.0 is held back, while a report of 0.0 is sent to
// correct the page.
WebToggleButtonParameterAttachment::WebToggleButtonParameterAttachment(juce::RangedAudioParameter& p,
                                                                       WebToggleButtonRelay& r,
                                                                       juce::UndoManager* undoManager)
    : parameter(p), relay(r),
      attachment(p, [this](float value) {
          if (! (settingFromPage && (value >= 0.5f) == onFromPage))
              relay.setToggleState(value >= 0.5f);
      }, undoManager)
{
    relay.onValueChanged = [this](bool on) {
        // Both fields must be set before the attachment call below, because the parameter can
        // report back during it.
        const juce::ScopedValueSetter<bool> fromPage(settingFromPage, true);
        onFromPage = on;
        // A click has no drag around it, so each change is a gesture of its own.
        attachment.setValueAsCompleteGesture(on ? 1.0f : 0.0f);
    };
    relay.onInitialUpdateRequested = [this] {
        relay.setProperties(parameter.getName(100), parameter.getParameterIndex());
        attachment.sendInitialUpdate();
    };
    attachment.sendInitialUpdate();
}

WebToggleButtonParameterAttachment::~WebToggleButtonParameterAttachment()
{
    // As with the slider, the relay outlives this object and must not call into it afterwards.
    relay.onValueChanged = nullptr;
    relay.onInitialUpdateRequested = nullptr;
}
} // namespace quillane::webbridge
