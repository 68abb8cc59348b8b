// The editor of the built bundle, opened the way a host opens it.
#include "BundleFixture.h"

#include <cstdlib>
#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>
#include <fstream>
#include <set>
#include <sstream>

namespace quillane::test
{
namespace
{
void pump(int milliseconds)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil(milliseconds);
}

// Socket inodes this process holds.
std::set<std::string> ownSocketInodes()
{
    std::set<std::string> inodes;
    if (DIR* dir = ::opendir("/proc/self/fd"))
    {
        while (const dirent* entry = ::readdir(dir))
        {
            char target[256] {};
            const auto path = std::string("/proc/self/fd/") + entry->d_name;
            const auto n = ::readlink(path.c_str(), target, sizeof(target) - 1);
            const std::string link(target, n > 0 ? static_cast<std::size_t>(n) : 0);
            if (link.rfind("socket:[", 0) == 0)
                inodes.insert(link.substr(8, link.size() - 9));
        }
        ::closedir(dir);
    }
    return inodes;
}

struct TcpSocket
{
    std::string local;
    int state;
    std::string inode;
};

std::vector<TcpSocket> tcpSockets()
{
    std::vector<TcpSocket> sockets;
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line))
    {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        sockets.push_back({ local, std::stoi(state, nullptr, 16), inode });
    }
    return sockets;
}

// Connections accepted by a loopback server of this process (its listening
// socket and the accepted one both belong to us): the page's event stream is
// the one that stays open.
int acceptedLoopbackConnections()
{
    constexpr int established = 1, listening = 10;
    const auto ours = ownSocketInodes();
    std::set<std::string> listeningAddresses;
    const auto sockets = tcpSockets();
    for (const auto& s : sockets)
        if (s.state == listening && ours.count(s.inode) != 0 && s.local.rfind("0100007F:", 0) == 0)
            listeningAddresses.insert(s.local);
    int count = 0;
    for (const auto& s : sockets)
        if (s.state == established && ours.count(s.inode) != 0 && listeningAddresses.count(s.local) != 0)
            ++count;
    return count;
}

// A bare X server (Xvfb with no window manager) lacks the window-manager atoms
// ("WM_STATE", "_NET_WM_WINDOW_TYPE", ...); the plug-in's copy of the framework
// then sets window properties by atom 0, and Xlib's default error handler,
// which a second framework copy in one process leaves in place, ends the
// process. A window manager creates these atoms; so do we.
void createWindowManagerAtoms()
{
    void* x11 = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(x11, nullptr);
    using OpenDisplay = void* (*)(const char*);
    using InternAtom = unsigned long (*)(void*, const char*, int);
    auto openDisplay = reinterpret_cast<OpenDisplay>(::dlsym(x11, "XOpenDisplay"));
    auto internAtom = reinterpret_cast<InternAtom>(::dlsym(x11, "XInternAtom"));
    ASSERT_TRUE(openDisplay != nullptr && internAtom != nullptr);
    static void* display = openDisplay(nullptr); // kept open: the atom lives with the server
    ASSERT_NE(display, nullptr);
    for (const char* name : { "WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "_NET_WM_PING", "WM_CHANGE_STATE",
                              "WM_STATE", "_NET_WM_WINDOW_TYPE", "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN",
                              "_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_WINDOW_TYPE_COMBO" })
        EXPECT_NE(internAtom(display, name, 0), 0u) << name;
}

int loopbackListeners()
{
    const auto ours = ownSocketInodes();
    int count = 0;
    for (const auto& s : tcpSockets())
        if (s.state == 10 && ours.count(s.inode) != 0)
            ++count;
    return count;
}
} // namespace

TEST_F(BundleTest, EditorShowsThePageThroughTheBridge)
{
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "shows a web view: run under xvfb-run";
    createWindowManagerAtoms();
    auto plugin = loadBundle();
    ASSERT_TRUE(plugin->isLoaded());
    const int listenersBefore = loopbackListeners();

    std::unique_ptr<juce::AudioProcessorEditor> editor(plugin->getInstance()->createEditorIfNeeded());
    ASSERT_NE(editor, nullptr);
    editor->addToDesktop(juce::ComponentPeer::windowIsTemporary);
    editor->setVisible(true);
    EXPECT_EQ(editor->getWidth(), 720);
    EXPECT_EQ(editor->getHeight(), 440);

    // The page's event stream stays connected once the page has loaded.
    bool connected = false;
    for (int i = 0; i < 3000 && ! connected; ++i)
    {
        pump(10);
        if (i % 50 == 0 && acceptedLoopbackConnections() > 0)
        {
            pump(1000);
            connected = acceptedLoopbackConnections() > 0;
        }
    }
    EXPECT_TRUE(connected);
    EXPECT_EQ(loopbackListeners(), listenersBefore + 1);

    editor.reset();
    EXPECT_EQ(loopbackListeners(), listenersBefore); // the bridge closes with the editor
    pump(500);
    EXPECT_EQ(loopbackListeners(), listenersBefore);
    EXPECT_EQ(acceptedLoopbackConnections(), 0);
}

TEST_F(BundleTest, EditorOpensWithoutADisplay)
{
    std::string saved;
    if (const char* d = std::getenv("DISPLAY"))
        saved = d;
    ::unsetenv("DISPLAY");
    auto plugin = loadBundle();
    ASSERT_TRUE(plugin->isLoaded());
    const int listenersBefore = loopbackListeners();
    {
        std::unique_ptr<juce::AudioProcessorEditor> editor(plugin->getInstance()->createEditorIfNeeded());
        ASSERT_NE(editor, nullptr);
        EXPECT_EQ(editor->getWidth(), 720);
        EXPECT_EQ(loopbackListeners(), listenersBefore); // no web view, no server
    }
    juce::AudioBuffer<float> buffer(2, 256);
    buffer.clear();
    EXPECT_TRUE(plugin->process(buffer));
    if (! saved.empty())
        ::setenv("DISPLAY", saved.c_str(), 1);
}
} // namespace quillane::test
