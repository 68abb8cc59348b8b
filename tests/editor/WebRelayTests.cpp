/*
 * Runs relays and parameter attachments from end to end without a web view. JSON goes in through
 * the listener a relay registers, the attachment carries it to the parameter, and a recording
 * emitter catches what would go back to the page. The tests then look at parameter values,
 * gestures, undo steps and sent payloads. Parameter changes reach the page side through the
 * message thread, so the dispatch loop has to run before the recorded events are read.
 */
#include "EditorFixture.h"

#include "editor/webbridge/WebRelays.h"
#include "processor/ParameterIds.h"

namespace quillane::test
{
namespace
{
using namespace webbridge;

// Stands in for the web view: keeps what would go to the page.
class RecordingEmitter : public EventEmitter
{
public:
    void emitEventIfBrowserIsVisible(const juce::Identifier& eventId, const juce::var& payload) override
    {
        sent.push_back({ eventId.toString(), payload });
    }
    std::vector<std::pair<juce::String, juce::var>> sent;
};

class WebRelayTest : public EditorTest
{
protected:
    // Part of the fixture, so it outlives the relays, which are locals of the tests and are given
    // its address.
    RecordingEmitter emitter;

    // What the page sends to a relay: the listener the relay registered.
    static void fromPage(const Options& options, const juce::String& json)
    {
        // Guards the index below. A failure leaves only this helper, and the calling test goes on.
        ASSERT_EQ(options.eventListeners.size(), 1u);
        options.eventListeners[0].second(juce::JSON::parse(json));
    }

    // The state tree (where undo records) takes parameter values on the message
    // thread, from a timer of its own: wait until it holds the weight given.
    void settle(float weight)
    {
        // Waits about five seconds at most, in 500 turns of 10 ms.
        for (int i = 0; i < 500; ++i)
        {
            const auto child = processor.getValueTreeState().state.getChildWithProperty("id", ids::weight);
            if (std::abs(static_cast<float>(child.getProperty("value")) - weight) < 1e-6f)
                return;
            // Runs the message loop instead of sleeping, because the timer being waited for fires
            // on this same thread.
            juce::MessageManager::getInstance()->runDispatchLoopUntil(10);
        }
        ADD_FAILURE() << "the state tree never took weight " << weight;
    }

    juce::RangedAudioParameter& parameter(const char* id) { return *processor.getValueTreeState().getParameter(id); }
};

class GestureCounter : public juce::AudioProcessorParameter::Listener
{
public:
    void parameterValueChanged(int, float) override {}
    // Starts and ends are counted apart, so that an unmatched one shows as a difference between
    // the two.
    void parameterGestureChanged(int, bool starting) override { (starting ? begun : ended)++; }
    int begun = 0, ended = 0;
};
} // namespace

TEST_F(WebRelayTest, SliderValuesFromThePageAreCheckedAndClamped)
{
    WebSliderRelay relay(ids::amount);
    WebSliderParameterAttachment attachment(parameter(ids::amount), relay, &processor.getUndoManager());
    const auto options = relay.buildOptions({});
    relay.attachEmitter(&emitter);
    EXPECT_EQ(options.sliderNames, juce::StringArray { "amount" });
    // The event name is a fixed prefix for the kind of relay followed by the relay's own name; the
    // toggle test sees the same pattern with togglemute.
    EXPECT_EQ(options.eventListeners[0].first.toString(), "__juce__slideramount");

    // The cases run in order on one parameter. The third leaves it at 0, so 0 after the later ones
    // means unchanged: 1e400 clamped like 1e9 would give 100, and "70" read as a number would give
    // 70.
    const std::pair<const char*, float> cases[] = {
        { R"({"eventType":"valueChanged","value":42.5})", 42.5f },
        { R"({"eventType":"valueChanged","value":1e9})", 100.0f },
        { R"({"eventType":"valueChanged","value":-5})", 0.0f },
        { R"({"eventType":"valueChanged","value":1e400})", 0.0f },   // not finite: ignored
        { R"({"eventType":"valueChanged","value":"70"})", 0.0f },    // not a number: ignored
        { R"({"eventType":"valueChanged"})", 0.0f },
        { R"({"value":55})", 0.0f },
    };
    for (const auto& [json, expected] : cases)
    {
        fromPage(options, json);
        EXPECT_FLOAT_EQ(value(ids::amount), expected) << json;
    }

    // The page asks for its state: properties of the range, then the value.
    emitter.sent.clear();
    fromPage(options, R"({"eventType":"requestInitialUpdate"})");
    // Two events in a fixed order: the range first, then the value that is to be read against it.
    ASSERT_EQ(emitter.sent.size(), 2u);
    const auto& properties = emitter.sent[0].second;
    EXPECT_EQ(properties["eventType"].toString(), "propertiesChanged");
    EXPECT_DOUBLE_EQ(static_cast<double>(properties["start"]), 0.0);
    EXPECT_DOUBLE_EQ(static_cast<double>(properties["end"]), 100.0);
    // The step of 0.1 is not exact in floating point, hence the tolerance.
    EXPECT_NEAR(static_cast<double>(properties["interval"]), 0.1, 1e-6);
    EXPECT_EQ(static_cast<int>(properties["parameterIndex"]), 0);
    EXPECT_EQ(emitter.sent[1].second["eventType"].toString(), "valueChanged");
}

TEST_F(WebRelayTest, ThePagesOwnChangesAreNotSentBackButSnappedOnesAndHostChangesAre)
{
    // A page that has moved on since (quick clicks, wheel steps) would take its
    // older value back over the bridge's round trip and step from it.
    WebSliderRelay relay(ids::amount);
    WebSliderParameterAttachment attachment(parameter(ids::amount), relay, nullptr);
    WebToggleButtonRelay toggle(ids::mute);
    WebToggleButtonParameterAttachment toggleAttachment(parameter(ids::mute), toggle, nullptr);
    const auto options = relay.buildOptions({});
    const auto toggleOptions = toggle.buildOptions({});
    relay.attachEmitter(&emitter);
    toggle.attachEmitter(&emitter);
    // Lets pending messages run, then returns the values sent since the last call and empties the
    // record, so each check sees only its own step.
    const auto sentValues = [&] {
        juce::MessageManager::getInstance()->runDispatchLoopUntil(30);
        juce::Array<juce::var> values;
        for (const auto& [id, payload] : emitter.sent)
            values.add(payload["value"]);
        emitter.sent.clear();
        return values;
    };

    fromPage(options, R"({"eventType":"valueChanged","value":30})");
    fromPage(toggleOptions, R"({"eventType":"valueChanged","value":true})");
    EXPECT_EQ(value(ids::amount), 30.0f);
    EXPECT_EQ(value(ids::mute), 1.0f);
    EXPECT_TRUE(sentValues().isEmpty());

    // Snapped to the parameter's 0.1 % steps: the page learns what it holds.
    fromPage(options, R"({"eventType":"valueChanged","value":42.54})");
    // 42.54 is held as 42.5, which is not what the page sent, so this change does go back to it.
    const auto snapped = sentValues();
    ASSERT_EQ(snapped.size(), 1);
    EXPECT_NEAR(static_cast<double>(snapped[0]), 42.5, 1e-4);

    // The parameter takes its value on a 0..1 scale, so 60 is converted first.
    parameter(ids::amount).setValueNotifyingHost(parameter(ids::amount).convertTo0to1(60.0f));
    parameter(ids::mute).setValueNotifyingHost(0.0f);
    const auto fromHost = sentValues();
    ASSERT_EQ(fromHost.size(), 2);
    EXPECT_NEAR(static_cast<double>(fromHost[0]), 60.0, 1e-4);
    EXPECT_EQ(fromHost[1], juce::var(false));
}

TEST_F(WebRelayTest, DragsAreOneGestureAndOneUndoStep)
{
    WebSliderRelay relay(ids::weight);
    WebSliderParameterAttachment attachment(parameter(ids::weight), relay, &processor.getUndoManager());
    const auto options = relay.buildOptions({});
    GestureCounter gestures;
    parameter(ids::weight).addListener(&gestures);

    // This end must not count, and neither must the second start below: one gesture is begun and
    // one ended for the whole drag.
    fromPage(options, R"({"eventType":"sliderDragEnded"})"); // an end without a start
    fromPage(options, R"({"eventType":"sliderDragStarted"})");
    fromPage(options, R"({"eventType":"sliderDragStarted"})");
    fromPage(options, R"({"eventType":"valueChanged","value":2})");
    fromPage(options, R"({"eventType":"valueChanged","value":4})");
    fromPage(options, R"({"eventType":"sliderDragEnded"})");
    EXPECT_EQ(gestures.begun, 1);
    EXPECT_EQ(gestures.ended, 1);
    EXPECT_FLOAT_EQ(value(ids::weight), 4.0f);
    // The undo step is recorded only once the state tree has taken the value. Without this wait
    // the 4 could be missed or run together with the -3 that follows.
    settle(4.0f);

    // A value outside a drag is a gesture of its own.
    fromPage(options, R"({"eventType":"valueChanged","value":-3})");
    settle(-3.0f);
    EXPECT_EQ(gestures.begun, 2);
    EXPECT_EQ(gestures.ended, 2);
    processor.getUndoManager().undo();
    // The first undo takes back -3 alone. The second goes from 4 straight to 0, without stopping
    // at 2, because the drag is one step.
    EXPECT_FLOAT_EQ(value(ids::weight), 4.0f);
    processor.getUndoManager().undo();
    EXPECT_FLOAT_EQ(value(ids::weight), 0.0f);

    // A page gone mid-drag leaves no gesture open.
    {
        WebSliderRelay other(ids::weight);
        // Held by pointer so that the attachment can be destroyed in mid-drag while its relay
        // still exists.
        auto open = std::make_unique<WebSliderParameterAttachment>(parameter(ids::weight), other, nullptr);
        const auto otherOptions = other.buildOptions({});
        fromPage(otherOptions, R"({"eventType":"sliderDragStarted"})");
        open.reset();
    }
    EXPECT_EQ(gestures.begun, gestures.ended);
    // The parameter outlives the local counter, so the listener has to be removed before the test
    // ends.
    parameter(ids::weight).removeListener(&gestures);
}

TEST_F(WebRelayTest, ToggleTakesBooleansAndFiniteNumbersOnly)
{
    WebToggleButtonRelay relay(ids::mute);
    WebToggleButtonParameterAttachment attachment(parameter(ids::mute), relay, &processor.getUndoManager());
    const auto options = relay.buildOptions({});
    relay.attachEmitter(&emitter);
    EXPECT_EQ(options.toggleNames, juce::StringArray { "mute" });

    // Order matters here as well: the 2 leaves the toggle on, so 1 after the text and after null
    // means that both were ignored.
    const std::pair<const char*, float> cases[] = {
        { R"({"eventType":"valueChanged","value":true})", 1.0f },
        { R"({"eventType":"valueChanged","value":false})", 0.0f },
        { R"({"eventType":"valueChanged","value":2})", 1.0f },
        { R"({"eventType":"valueChanged","value":"false"})", 1.0f }, // text: ignored
        { R"({"eventType":"valueChanged","value":null})", 1.0f },
        { R"({"eventType":"valueChanged","value":0})", 0.0f },
    };
    for (const auto& [json, expected] : cases)
    {
        fromPage(options, json);
        EXPECT_FLOAT_EQ(value(ids::mute), expected) << json;
    }

    // A host change reaches the page (the attachment forwards it on the message thread).
    emitter.sent.clear();
    // The last case left the toggle off, so this is a real change and has something to send.
    parameter(ids::mute).setValueNotifyingHost(1.0f);
    juce::MessageManager::getInstance()->runDispatchLoopUntil(50);
    ASSERT_FALSE(emitter.sent.empty());
    EXPECT_EQ(emitter.sent.back().first, "__juce__togglemute");
    EXPECT_EQ(emitter.sent.back().second["value"], juce::var(true));
}
} // namespace quillane::test
