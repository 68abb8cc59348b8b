#include "BridgeClient.h"
#include "EditorFixture.h"

#include "editor/QuillaneEditor.h"
#include "processor/ParameterIds.h"

#include <cstdlib>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace quillane::test
{
namespace
{
// Runs the message loop (timers, the bridge, the web view's callbacks) for a while.
void pump(int milliseconds)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil(milliseconds);
}

template <typename Condition>
bool pumpUntil(Condition&& condition, int timeoutMs)
{
    const auto end = juce::Time::getMillisecondCounter() + static_cast<juce::uint32>(timeoutMs);
    while (juce::Time::getMillisecondCounter() < end)
    {
        if (condition())
            return true;
        pump(10);
    }
    return condition();
}

// Hides the display for the life of the object, as on a machine without one.
class NoDisplay
{
public:
    NoDisplay()
    {
        if (const char* d = std::getenv("DISPLAY"))
            saved = d;
        ::unsetenv("DISPLAY");
    }
    ~NoDisplay()
    {
        if (! saved.empty())
            ::setenv("DISPLAY", saved.c_str(), 1);
    }

private:
    std::string saved;
};

bool hasDisplay()
{
    const char* d = std::getenv("DISPLAY");
    return d != nullptr && *d != '\0';
}

class EditorSizeTest : public EditorTest
{
protected:
    std::unique_ptr<QuillaneEditor> open()
    {
        const NoDisplay noDisplay; // sizing does not need the web view
        auto editor = std::make_unique<QuillaneEditor>(processor);
        EXPECT_EQ(editor->getBrowser(), nullptr);
        return editor;
    }

    void setStoredWidth(const juce::var& width)
    {
        processor.getValueTreeState().state.setProperty(ids::editorWidth, width, nullptr);
    }
};

// An editor on the screen, as a host shows it.
class EditorWindowTest : public EditorTest
{
protected:
    std::unique_ptr<QuillaneEditor> editor;

    void SetUp() override
    {
        ASSERT_TRUE(hasDisplay()) << "shows a web view: run under xvfb-run";
        editor = std::make_unique<QuillaneEditor>(processor);
        editor->addToDesktop(juce::ComponentPeer::windowIsTemporary);
        editor->setVisible(true);
        ASSERT_NE(editor->getBrowser(), nullptr);
    }

    void TearDown() override
    {
        // A closed editor's web view goes a little later: let it.
        editor.reset();
        pump(500);
    }

    webbridge::PageBridge& bridge() { return editor->getBrowser()->getBridge(); }
};

// Runs a page driver (node) with the page's address while the message loop
// runs; step() is called on every turn. The driver's exit status, or -1 when it
// had to be stopped.
template <typename Step>
int runPageDriver(const std::string& script, const std::string& url, Step&& step, int timeoutMs = 90000)
{
    std::vector<char*> argv { const_cast<char*>("node"), const_cast<char*>(script.c_str()),
                              const_cast<char*>(url.c_str()), nullptr };
    pid_t child = 0;
    if (posix_spawnp(&child, "node", nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = -1;
    const auto end = juce::Time::getMillisecondCounter() + static_cast<juce::uint32>(timeoutMs);
    while (juce::Time::getMillisecondCounter() < end)
    {
        pump(10);
        step();
        if (waitpid(child, &status, WNOHANG) == child)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return -1;
}

class GestureCounter : public juce::AudioProcessorParameter::Listener
{
public:
    void parameterValueChanged(int, float) override {}
    void parameterGestureChanged(int, bool starting) override { (starting ? begun : ended)++; }
    int begun = 0, ended = 0;
};
} // namespace

TEST_F(EditorSizeTest, OpensAtTheStoredWidthWithinLimits)
{
    struct Case
    {
        juce::var stored;
        int width, height;
    };
    const Case cases[] = {
        { juce::var(), 720, 440 }, { 100, 540, 330 },   { 5000, 1800, 1100 }, { 1000, 1000, 611 },
        { 0, 720, 440 },           { -50, 720, 440 },   { 1.0e30, 1800, 1100 }, { "junk", 720, 440 },
    };
    for (const auto& c : cases)
    {
        setStoredWidth(c.stored);
        const auto editor = open();
        EXPECT_EQ(editor->getWidth(), c.width) << c.stored.toString();
        EXPECT_EQ(editor->getHeight(), c.height) << c.stored.toString();
    }
}

TEST_F(EditorSizeTest, OpeningStoresNothingAResizeStoresTheWidthOutsideUndo)
{
    processor.getValueTreeState().state.removeProperty(ids::editorWidth, nullptr);
    {
        const auto editor = open();
        EXPECT_FALSE(processor.getValueTreeState().state.hasProperty(ids::editorWidth));
        EXPECT_TRUE(editor->isResizable());
        ASSERT_NE(editor->getConstrainer(), nullptr);
        EXPECT_NEAR(editor->getConstrainer()->getFixedAspectRatio(), 720.0 / 440.0, 1e-9);
        EXPECT_EQ(editor->getConstrainer()->getMinimumWidth(), 540);
        EXPECT_EQ(editor->getConstrainer()->getMaximumHeight(), 1100);

        editor->setSize(900, 550);
        EXPECT_EQ(processor.getEditorWidth(), 900);
        processor.getUndoManager().undo();
        EXPECT_EQ(processor.getEditorWidth(), 900);

        // The page's zoom menu resizes through its native function.
        editor->getNativeFunctions().call("setZoom", { 150 });
        EXPECT_EQ(editor->getWidth(), 1080);
        EXPECT_EQ(editor->getHeight(), 660);
        EXPECT_EQ(processor.getEditorWidth(), 1080);
        editor->setSize(900, 550);
    }
    const auto again = open();
    EXPECT_EQ(again->getWidth(), 900);
    EXPECT_EQ(again->getHeight(), 550);

    juce::MemoryBlock saved;
    processor.getStateInformation(saved);
    const std::string text(static_cast<const char*>(saved.getData()), saved.getSize());
    EXPECT_NE(text.find("editorWidth=\"900\""), std::string::npos);
}

TEST_F(EditorSizeTest, NoWebViewMeansNoEvents)
{
    const auto editor = open();
    editor->pumpEvents(); // nothing to send to: returns at once
    SUCCEED();
}

TEST_F(EditorWindowTest, ThePageLoadsFromTheEmbeddedFilesThroughTheBridge)
{
    // The framework's module asks each of the nine relays for its state when it
    // loads: those messages can only come from the page, its bridge script and
    // the framework scripts, all served by the provider.
    EXPECT_TRUE(pumpUntil([&] { return bridge().isPageConnected() && bridge().getMessageCount() >= 9; }, 30000))
        << "connected " << bridge().isPageConnected() << ", messages " << bridge().getMessageCount();

    // The web view never leaves the page.
    auto* browser = editor->getBrowser();
    EXPECT_TRUE(browser->pageAboutToLoad(juce::String(bridge().rootUrl()) + "index.html"));
    EXPECT_FALSE(browser->pageAboutToLoad("https://example.com/"));
    EXPECT_FALSE(browser->pageAboutToLoad("http://127.0.0.1:" + juce::String(bridge().getServer().port()) + "/"));
    EXPECT_FALSE(browser->pageAboutToLoad("file:///etc/passwd"));
    EXPECT_FALSE(browser->pageAboutToLoad("about:blank"));
}

TEST_F(EditorWindowTest, AHiddenViewGetsNoEvents)
{
    // A listener of our own on the event stream of a fresh page session.
    const auto host = "127.0.0.1:" + std::to_string(bridge().getServer().port());
    const auto root = bridge().rootUrl().substr(bridge().getServer().origin().size());
    BridgeClient page(bridge().getServer());
    const auto html = page.exchange("GET " + root + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    const auto sessionAt = html.find("session=\"") + 9;
    const auto session = html.substr(sessionAt, 32);
    BridgeClient stream(bridge().getServer());
    stream.send("GET " + root + "__bridge__/events?s=" + session + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    ASSERT_EQ(BridgeClient::status(stream.read("\r\n\r\n")), 200);

    editor->getBrowser()->setVisible(false);
    editor->pumpEvents();
    editor->pumpEvents();
    EXPECT_EQ(stream.read("meters", 200).find("meters"), std::string::npos);

    editor->getBrowser()->setVisible(true);
    editor->pumpEvents();
    EXPECT_NE(stream.read("meters", 2000).find("\"eventId\": \"meters\""), std::string::npos);
}

TEST_F(EditorWindowTest, APageInChromiumMovesAParameterAndHearsTheHost)
{
    ASSERT_TRUE(pumpUntil([&] { return bridge().isPageConnected(); }, 30000));
    auto& amount = *processor.getValueTreeState().getParameter(ids::amount);
    GestureCounter gestures;
    amount.addListener(&gestures);

    const std::string url = bridge().rootUrl();
    const std::string script = QUILLANE_PAGE_DRIVER;
    std::vector<char*> argv { const_cast<char*>("node"), const_cast<char*>(script.c_str()),
                              const_cast<char*>(url.c_str()), nullptr };
    pid_t child = 0;
    ASSERT_EQ(posix_spawnp(&child, "node", nullptr, nullptr, argv.data(), environ), 0);

    bool muted = false;
    int status = -1;
    const auto end = juce::Time::getMillisecondCounter() + 90000;
    while (juce::Time::getMillisecondCounter() < end)
    {
        pump(10);
        if (! muted && std::abs(value(ids::amount) - 25.0f) < 0.01f)
        {
            // The host's side of the conversation: a change the page must hear.
            setValue(ids::mute, 1.0f);
            muted = true;
        }
        if (waitpid(child, &status, WNOHANG) == child)
            break;
    }
    if (! WIFEXITED(status) && ! WIFSIGNALED(status))
    {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "the page driver did not finish";
    }
    amount.removeListener(&gestures);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "page driver failed";
    EXPECT_FLOAT_EQ(value(ids::amount), 25.0f);
    EXPECT_TRUE(muted);
    EXPECT_EQ(gestures.begun, 1);
    EXPECT_EQ(gestures.ended, 1);

    // The drag was one undoable step of the processor's history.
    processor.getUndoManager().undo();
    EXPECT_FLOAT_EQ(value(ids::amount), 80.0f);
}

TEST_F(EditorWindowTest, ThePageShowsTheRingsHeldThatTheMetersHold)
{
    // A count of held rings that a live signal does not give reliably (three
    // at once): put into the processor's meters, which nothing else writes
    // here (no audio runs), it travels the real way, event pump and bridge.
    ASSERT_TRUE(pumpUntil([&] { return bridge().isPageConnected(); }, 30000));
    auto& meters = const_cast<ProcessorMeters&>(processor.getMeters());
    meters.notches.store(3);
    const int status = runPageDriver(QUILLANE_RINGS_DRIVER, bridge().rootUrl(), [&] {
        if (value(ids::rustle) > 0.5f)
            meters.notches.store(1);
    });
    EXPECT_EQ(status, 0) << "rings driver failed";
    EXPECT_EQ(meters.notches.load(), 1);
}
} // namespace quillane::test
