#pragma once

#include "editor/webbridge/BridgeOptions.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>

namespace quillane::webbridge
{
// The native half of the framework's page-side slider and toggle states. A relay
// is named by its parameter id; its events to and from the page travel under
// "__juce__slider<name>" or "__juce__toggle<name>". Values from the page are
// checked before anything acts on them.

struct SliderProperties
{
    double start = 0.0, end = 1.0, skew = 1.0, interval = 0.0;
    juce::String name, label;
    int numSteps = 100;
    int parameterIndex = -1;
};

class WebSliderRelay final : public OptionsBuilder, public EmitterUser
{
public:
    explicit WebSliderRelay(const juce::String& relayName);

    Options buildOptions(const Options& initialOptions) override;
    void attachEmitter(EventEmitter* e) override { emitter = e; }

    // Native side: sends the scaled value, or the properties, to the page.
    void setValue(double scaledValue);
    void setProperties(const SliderProperties& properties);

    std::function<void(double)> onValueChanged; // finite values only
    std::function<void()> onDragStarted, onDragEnded, onInitialUpdateRequested;

    const juce::Identifier identifier;

private:
    void handleEvent(const juce::var& event);

    const juce::String name;
    EventEmitter* emitter = nullptr;
};

class WebToggleButtonRelay final : public OptionsBuilder, public EmitterUser
{
public:
    explicit WebToggleButtonRelay(const juce::String& relayName);

    Options buildOptions(const Options& initialOptions) override;
    void attachEmitter(EventEmitter* e) override { emitter = e; }

    void setToggleState(bool on);
    void setProperties(const juce::String& parameterName, int parameterIndex);

    std::function<void(bool)> onValueChanged;
    std::function<void()> onInitialUpdateRequested;

    const juce::Identifier identifier;

private:
    void handleEvent(const juce::var& event);

    const juce::String name;
    EventEmitter* emitter = nullptr;
};

// Joins a slider relay to a host parameter: changes from the page become host-
// notified changes inside the page's drag gesture (a change outside a drag is
// one complete gesture), every gesture starts a new undo transaction, and the
// parameter's changes go back to the page.
class WebSliderParameterAttachment
{
public:
    WebSliderParameterAttachment(juce::RangedAudioParameter& parameter, WebSliderRelay& relay,
                                 juce::UndoManager* undoManager);
    ~WebSliderParameterAttachment();

private:
    void sendProperties();

    juce::RangedAudioParameter& parameter;
    WebSliderRelay& relay;
    juce::ParameterAttachment attachment;
    bool gestureOpen = false;
    // A change the page asked for is not sent back to it (a snapped one is).
    bool settingFromPage = false;
    float valueFromPage = 0.0f;
};

class WebToggleButtonParameterAttachment
{
public:
    WebToggleButtonParameterAttachment(juce::RangedAudioParameter& parameter, WebToggleButtonRelay& relay,
                                       juce::UndoManager* undoManager);
    ~WebToggleButtonParameterAttachment();

private:
    juce::RangedAudioParameter& parameter;
    WebToggleButtonRelay& relay;
    juce::ParameterAttachment attachment;
    bool settingFromPage = false;
    bool onFromPage = false;
};
} // namespace quillane::webbridge
