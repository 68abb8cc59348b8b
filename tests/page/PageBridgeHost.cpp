// A host for the page tests against the real bridge: loads the built bundle
// several times into one process (mics on one Automix number, each fed a test
// signal, processed in real time as a host's audio would be), opens the first
// instance's editor the way a host opens it, finds the page's address and runs
// a driver with it, or prints it and keeps the editor open until stopped.
//
//   quillane_page_bridge_host --bundle PATH [--mics N] [-- COMMAND ... {url} ...]
//
// The driver talks to the host through its standard output and input: a line
// "@host <n> <verb> <args>" is a request, answered on the driver's input with
// "<n> <answer>". Every other line of the driver is passed on. Verbs:
//   editor                     the editor window's width and height
//   get <mic> <param>          the host's normalised value of a parameter
//   set <mic> <param> <value>  sets a parameter's normalised value, as a host does
//   signal <mic> <kind> [dB]   what a mic hears: "silence", "tone <dB>" (440 Hz, RMS) or
//                              "voice <dB>" (a buzzy voice in syllables and phrases)
#include "tools/host/PluginHost.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <mutex>
#include <numbers>
#include <set>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace
{
constexpr double sampleRate = 48000.0;
constexpr int blockSize = 256;
constexpr int driverTimeoutMs = 600000;

void pump(int milliseconds)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil(milliseconds);
}

// A bare X server (no window manager) lacks the window-manager atoms; the
// plug-in's copy of the framework would then set window properties by atom 0,
// and the default Xlib error handler ends the process. A window manager
// creates these atoms; so does the host.
bool createWindowManagerAtoms()
{
    void* x11 = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (x11 == nullptr)
        return false;
    using OpenDisplay = void* (*)(const char*);
    using InternAtom = unsigned long (*)(void*, const char*, int);
    auto openDisplay = reinterpret_cast<OpenDisplay>(::dlsym(x11, "XOpenDisplay"));
    auto internAtom = reinterpret_cast<InternAtom>(::dlsym(x11, "XInternAtom"));
    if (openDisplay == nullptr || internAtom == nullptr)
        return false;
    static void* display = openDisplay(nullptr); // kept open: the atoms live with the connection's server
    if (display == nullptr)
        return false;
    for (const char* name : { "WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "_NET_WM_PING", "WM_CHANGE_STATE",
                              "WM_STATE", "_NET_WM_WINDOW_TYPE", "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN",
                              "_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_WINDOW_TYPE_COMBO" })
        if (internAtom(display, name, 0) == 0)
            return false;
    return true;
}

// Loopback ports this process listens on (from /proc/net/tcp and our own fds).
std::set<int> ownListeningPorts()
{
    std::set<std::string> inodes;
    for (const auto& entry : juce::File("/proc/self/fd").findChildFiles(juce::File::findFilesAndDirectories, false))
    {
        char target[256] {};
        const auto n = ::readlink(entry.getFullPathName().toRawUTF8(), target, sizeof(target) - 1);
        const std::string link(target, n > 0 ? static_cast<std::size_t>(n) : 0);
        if (link.rfind("socket:[", 0) == 0)
            inodes.insert(link.substr(8, link.size() - 9));
    }
    std::set<int> ports;
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line))
    {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (state == "0A" && local.rfind("0100007F:", 0) == 0 && inodes.count(inode) != 0)
            ports.insert(std::stoi(local.substr(9), nullptr, 16));
    }
    return ports;
}

// The page's address, found in this process's own memory. The plug-in keeps
// its secret address to itself (it is not logged, stored or exported); but a
// host shares its address space with the plug-in, and the web view was handed
// the address as text: "http://127.0.0.1:<port>/<64 hex digits>/". Searching the
// writable mappings for it leaves the bundle exactly as users get it.
std::string findPageAddress(int port)
{
    const std::string prefix = "http://127.0.0.1:" + std::to_string(port) + "/";
    constexpr std::size_t tokenLength = 64;
    const std::size_t length = prefix.size() + tokenLength + 1;
    const auto isAddress = [&](const char* p) {
        return std::memcmp(p, prefix.data(), prefix.size()) == 0
               && std::all_of(p + prefix.size(), p + prefix.size() + tokenLength,
                              [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })
               && p[length - 1] == '/';
    };
    // Read through /proc/self/mem: a region that other threads unmap meanwhile
    // gives a failed read, not a fault.
    const int memory = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    if (memory < 0)
        return {};
    std::string found;
    std::vector<char> chunk(1 << 20);
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (found.empty() && std::getline(maps, line))
    {
        std::istringstream fields(line);
        std::string range, perms, offset, device, inode, path;
        fields >> range >> perms >> offset >> device >> inode >> path;
        // Private writable memory only (heaps and anonymous maps), where strings live.
        if (perms != "rw-p" || (! path.empty() && path[0] == '/'))
            continue;
        const auto dash = range.find('-');
        const auto begin = std::stoull(range.substr(0, dash), nullptr, 16);
        const auto end = std::stoull(range.substr(dash + 1), nullptr, 16);
        // Chunks overlap by one address length, so none is cut in two.
        for (auto at = begin; found.empty() && at < end; at += chunk.size() - length)
        {
            const auto want = static_cast<std::size_t>(std::min<unsigned long long>(chunk.size(), end - at));
            const auto got = ::pread(memory, chunk.data(), want, static_cast<off_t>(at));
            if (got < static_cast<ssize_t>(length))
                break;
            const char* data = chunk.data();
            const char* last = data + got - length;
            for (const char* p = data; p != nullptr && p <= last; ++p)
            {
                p = static_cast<const char*>(std::memchr(p, 'h', static_cast<std::size_t>(last - p + 1)));
                if (p != nullptr && isAddress(p))
                {
                    found.assign(p, length);
                    break;
                }
                if (p == nullptr)
                    break;
            }
            if (at + want >= end)
                break;
        }
    }
    ::close(memory);
    return found;
}

// What one mic hears.
class MicSignal
{
public:
    void setSilence() { kind = Kind::silence; }
    void setTone(float db) { kind = Kind::tone; level = dbToGain(db); }
    void setVoice(float db) { kind = Kind::voice; level = dbToGain(db); }

    // Fills the block the plug-in will process.
    void fill(float* samples, int n)
    {
        for (int i = 0; i < n; ++i)
        {
            const double t = static_cast<double>(sampleIndex++) / sampleRate;
            switch (kind)
            {
                case Kind::silence: samples[i] = 0.0f; break;
                case Kind::tone:
                    samples[i] = level * std::sqrt(2.0f) * static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 * t));
                    break;
                case Kind::voice: samples[i] = level * voiceAt(t); break;
            }
        }
    }

private:
    enum class Kind { silence, tone, voice };

    // Syllables of a buzzy 140 Hz voice: 4 a second, with a pause every 2 s.
    static float voiceAt(double t)
    {
        const double syllable = std::max(0.0, std::sin(std::numbers::pi * 4.0 * t));
        const double phrase = std::fmod(t, 2.0) < 1.6 ? 1.0 : 0.0;
        double buzz = 0.0;
        for (int h = 1; h <= 12; ++h)
            buzz += std::sin(2.0 * std::numbers::pi * 140.0 * h * t) / h;
        return static_cast<float>(0.9 * syllable * phrase * buzz);
    }

    static float dbToGain(float db) { return std::pow(10.0f, db / 20.0f); }

    Kind kind = Kind::silence;
    float level = 0.0f;
    std::int64_t sampleIndex = 0;
};

struct Mic
{
    std::unique_ptr<quillane::host::PluginHost> plugin;
    MicSignal signal;
    juce::AudioBuffer<float> block { 1, blockSize };
};

// The driver, a child process with its standard input and output on pipes.
class Driver
{
public:
    bool start(std::vector<std::string> args)
    {
        int toChild[2], fromChild[2];
        if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0)
            return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const int error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(toChild[0]);
        ::close(fromChild[1]);
        input = toChild[1];
        output = fromChild[0];
        ::fcntl(output, F_SETFL, O_NONBLOCK);
        return error == 0;
    }

    // Complete lines the driver has written since the last call.
    std::vector<std::string> readLines()
    {
        char buffer[4096];
        for (;;)
        {
            const auto n = ::read(output, buffer, sizeof(buffer));
            if (n <= 0)
                break;
            pending.append(buffer, static_cast<std::size_t>(n));
        }
        std::vector<std::string> lines;
        for (auto at = pending.find('\n'); at != std::string::npos; at = pending.find('\n'))
        {
            lines.push_back(pending.substr(0, at));
            pending.erase(0, at + 1);
        }
        return lines;
    }

    void answer(const std::string& line)
    {
        const auto text = line + "\n";
        for (std::size_t done = 0; done < text.size();)
        {
            const auto n = ::write(input, text.data() + done, text.size() - done);
            if (n <= 0)
                return;
            done += static_cast<std::size_t>(n);
        }
    }

    // The exit status once the driver has finished (-1 while it runs).
    int poll()
    {
        int status = 0;
        if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid)
        {
            pid = 0;
            exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        return pid > 0 ? -1 : exitCode;
    }

    void stop()
    {
        if (pid > 0)
        {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            pid = 0;
            exitCode = 124;
        }
    }

    ~Driver()
    {
        stop();
        if (input >= 0)
            ::close(input);
        if (output >= 0)
            ::close(output);
    }

private:
    pid_t pid = 0;
    int input = -1, output = -1;
    int exitCode = -1;
    std::string pending;
};

class Session
{
public:
    std::vector<Mic> mics;
    juce::Component* editor = nullptr;

    // The audio thread, as in a host: the blocks real time asks for, every
    // millisecond. Requests from the driver take the same lock.
    void startAudio()
    {
        audio = std::thread([this] {
            while (! stopAudio.load())
            {
                {
                    const std::lock_guard<std::mutex> hold(lock);
                    runAudio();
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }

    ~Session() { stopAudioThread(); }

    void stopAudioThread()
    {
        stopAudio.store(true);
        if (audio.joinable())
            audio.join();
    }

    std::string handle(const std::string& request)
    {
        const std::lock_guard<std::mutex> hold(lock);
        return handleLocked(request);
    }

private:
    void runAudio()
    {
        const auto now = juce::Time::getMillisecondCounterHiRes();
        if (startMs == 0.0)
            startMs = now;
        const auto due = static_cast<std::int64_t>((now - startMs) * sampleRate / 1000.0 / blockSize);
        // After a stall (a slow page action) catch up a little only, as a host drops blocks.
        blocksDone = std::max(blocksDone, due - 8);
        for (; blocksDone < due; ++blocksDone)
            for (auto& mic : mics)
            {
                float* samples = mic.block.getWritePointer(0);
                mic.signal.fill(samples, blockSize);
                mic.plugin->processBlock(mic.block, 0, blockSize);
            }
    }

    std::string handleLocked(const std::string& request)
    {
        std::istringstream in(request);
        std::string verb;
        int index = -1;
        in >> verb;
        if (verb == "editor")
            return editor == nullptr ? "error no editor"
                                     : std::to_string(editor->getWidth()) + " " + std::to_string(editor->getHeight());
        in >> index;
        if (index < 0 || index >= static_cast<int>(mics.size()))
            return "error no mic " + std::to_string(index);
        auto& mic = mics[static_cast<std::size_t>(index)];
        if (verb == "get")
        {
            std::string param;
            in >> param;
            const auto value = mic.plugin->getParameter(juce::String(param));
            return value ? juce::String(*value, 6).toStdString() : "error " + param;
        }
        if (verb == "set")
        {
            std::string param;
            float value = 0.0f;
            in >> param >> value;
            return mic.plugin->setParameter(juce::String(param), value) ? "ok" : "error " + param;
        }
        if (verb == "signal")
        {
            std::string kind;
            in >> kind;
            if (kind == "silence")
                mic.signal.setSilence();
            else if (kind == "tone" || kind == "voice")
            {
                float db = -20.0f;
                in >> db;
                kind == "tone" ? mic.signal.setTone(db) : mic.signal.setVoice(db);
            }
            else
                return "error signal " + kind;
            return "ok";
        }
        return "error verb " + verb;
    }

    double startMs = 0.0;
    std::int64_t blocksDone = 0;
    std::mutex lock;
    std::thread audio;
    std::atomic<bool> stopAudio { false };
};

volatile std::sig_atomic_t stopRequested = 0;

int fail(const std::string& message)
{
    std::cerr << "page bridge host: " << message << std::endl;
    return 2;
}
} // namespace

int main(int argc, char** argv)
{
    std::string bundle;
    int micCount = 4;
    std::vector<std::string> command;
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        if (a == "--bundle" && i + 1 < argc)
            bundle = argv[++i];
        else if (a == "--mics" && i + 1 < argc)
            micCount = std::clamp(std::atoi(argv[++i]), 1, 8);
        else if (a == "--")
        {
            command.assign(argv + i + 1, argv + argc);
            break;
        }
        else
            return fail("unknown argument " + a);
    }
    if (bundle.empty())
        return fail("usage: quillane_page_bridge_host --bundle PATH [--mics N] [-- COMMAND ... {url} ...]");
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0')
        return fail("the editor needs a display: run under xvfb-run");
    std::signal(SIGPIPE, SIG_IGN);

    const juce::ScopedJuceInitialiser_GUI juce;
    if (! createWindowManagerAtoms())
        return fail("cannot reach the X server");

    Session session;
    for (int k = 0; k < micCount; ++k)
    {
        Mic mic { std::make_unique<quillane::host::PluginHost>(), MicSignal() };
        auto& plugin = *mic.plugin;
        if (! plugin.load(bundle) || ! plugin.setChannels(1) || ! plugin.prepare(sampleRate, blockSize))
            return fail("cannot load " + bundle + ": " + plugin.getLastError().toStdString());
        // Every mic on Automix number 1.
        if (! plugin.setParameter("link", 0.25f))
            return fail("no link parameter");
        mic.signal.setVoice(-24.0f - 4.0f * static_cast<float>(k));
        session.mics.push_back(std::move(mic));
    }
    session.startAudio();

    const auto portsBefore = ownListeningPorts();
    std::unique_ptr<juce::AudioProcessorEditor> editor(
        session.mics.front().plugin->getInstance()->createEditorIfNeeded());
    if (editor == nullptr)
        return fail("the plug-in has no editor");
    editor->addToDesktop(juce::ComponentPeer::windowIsTemporary);
    editor->setVisible(true);
    session.editor = editor.get();

    std::string url;
    for (int waited = 0; url.empty() && waited < 20000; waited += 200)
    {
        for (int k = 0; k < 40; ++k)
        {
            pump(5);
        }
        for (const int port : ownListeningPorts())
            if (portsBefore.count(port) == 0)
                url = findPageAddress(port);
    }
    if (url.empty())
        return fail("the editor's page address was not found");

    // Stopped by hand or by a test timeout: close the editor properly, so its
    // web view's process goes too. (Set late: the framework takes SIGINT for
    // itself when it starts.)
    std::signal(SIGINT, [](int) { stopRequested = 1; });
    std::signal(SIGTERM, [](int) { stopRequested = 1; });

    int exitCode = 0;
    if (command.empty())
    {
        std::cout << url << std::endl;
        while (stopRequested == 0)
        {
            pump(2);
        }
    }
    else
    {
        for (auto& a : command)
            if (const auto at = a.find("{url}"); at != std::string::npos)
                a.replace(at, 5, url);
        Driver driver;
        if (! driver.start(command))
            return fail("cannot start " + command.front());
        const auto end = juce::Time::getMillisecondCounter() + driverTimeoutMs;
        while ((exitCode = driver.poll()) < 0)
        {
            if (juce::Time::getMillisecondCounter() > end || stopRequested != 0)
            {
                driver.stop();
                std::cerr << "page bridge host: the driver did not finish" << std::endl;
                exitCode = 124;
                break;
            }
            pump(2);
            for (const auto& line : driver.readLines())
            {
                if (line.rfind("@host ", 0) == 0)
                {
                    std::istringstream in(line.substr(6));
                    std::string id;
                    in >> id;
                    std::string rest;
                    std::getline(in, rest);
                    driver.answer(id + " " + session.handle(rest));
                }
                else
                    std::cout << line << std::endl;
            }
        }
        for (const auto& line : driver.readLines())
            std::cout << line << std::endl;
    }

    // A closed editor's web view goes a little later: let it.
    session.editor = nullptr;
    editor.reset();
    pump(500);
    session.stopAudioThread();
    for (auto& mic : session.mics)
        mic.plugin->close();
    return exitCode;
}
