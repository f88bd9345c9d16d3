#include "platform/Platform.h"
#include "platform/WindowRepaints.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dlfcn.h>
#include <jack/jack.h>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_events/juce_events.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace platform
{
    namespace
    {
        /** True for a real folder (not a link) of this user's own, without any of the
            `forbidden` permission bits. */
        bool isOwnFolder (const juce::String& path, mode_t forbidden)
        {
            struct stat info {};
            return ::lstat (path.toRawUTF8(), &info) == 0 && S_ISDIR (info.st_mode)
                   && info.st_uid == ::geteuid() && (info.st_mode & forbidden) == 0;
        }

        /** "tidelark-<uid>" in the temporary folder, made 0700 when missing. Anyone may create
            names in a shared /tmp, so a folder found there is used only when it is this user's
            and closed to everyone else; otherwise it is left alone. */
        juce::File privateTemporaryFolder()
        {
            juce::File base ("/tmp");

            if (auto* tmp = std::getenv ("TMPDIR"); tmp != nullptr && *tmp == '/')
                base = juce::File (juce::String::fromUTF8 (tmp));

            const auto folder = base.getChildFile ("tidelark-" + juce::String ((juce::uint64) ::geteuid()));
            const auto path = folder.getFullPathName();

            if (::mkdir (path.toRawUTF8(), 0700) != 0 && errno != EEXIST)
                return {};

            if (! isOwnFolder (path, S_IRWXG | S_IRWXO))
            {
                static std::atomic<bool> reported { false };

                if (! reported.exchange (true))
                    std::fprintf (stderr, "TideLark: %s is not a private folder of this user's; it is not used\n", path.toRawUTF8());

                return {};
            }

            return folder;
        }
    } // namespace

    juce::File getDiagnosticsFolder()
    {
        return privateTemporaryFolder();
    }

    juce::File getSettingsFolder()
    {
        // JUCE 7 reads only user-dirs.dirs for this folder, not the environment, so ask it here.
        if (auto* config = std::getenv ("XDG_CONFIG_HOME"); config != nullptr && *config == '/')
            return juce::File (juce::String::fromUTF8 (config)).getChildFile ("Corvane");

        return juce::File ("~/.config").getChildFile ("Corvane");
    }

    std::optional<juce::MemoryBlock> readRegularFile (const juce::File& file, size_t maxBytes)
    {
        const auto path = file.getFullPathName();

        // Anything but a regular file is left unopened: opening a device may do something.
        struct stat info {};

        if (path.isEmpty() || ::stat (path.toRawUTF8(), &info) != 0 || ! S_ISREG (info.st_mode))
            return std::nullopt;

        // Without O_NONBLOCK a FIFO put there since the check would hold the open until some
        // writer came; the descriptor's own type then decides.
        const int fd = ::open (path.toRawUTF8(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);

        if (fd < 0)
            return std::nullopt;

        const juce::ScopeGuard closeFile { [fd] { ::close (fd); } };

        if (::fstat (fd, &info) != 0 || ! S_ISREG (info.st_mode) || (juce::uint64) info.st_size > (juce::uint64) maxBytes)
            return std::nullopt;

        // The size may change while it is read: at most one byte beyond the limit tells.
        juce::MemoryBlock data ((size_t) info.st_size + 1);
        size_t total = 0;

        for (;;)
        {
            if (total == data.getSize())
            {
                if (total > maxBytes)
                    return std::nullopt;

                data.setSize (std::min (maxBytes + 1, total + 65536));
            }

            const auto n = ::read (fd, static_cast<char*> (data.getData()) + total, data.getSize() - total);

            if (n < 0 && errno == EINTR)
                continue;

            if (n < 0)
                return std::nullopt;

            if (n == 0)
                break;

            total += (size_t) n;
        }

        if (total > maxBytes)
            return std::nullopt;

        data.setSize (total);
        return data;
    }

    OutputTypes getOutputTypes()
    {
        // JACK (PipeWire's included) plays the multi-channel role; ALSA is the system's own audio,
        // tried with the requested buffer size and then with the device's own.
        return { "JACK", "ALSA", "ALSA" };
    }

    namespace
    {
        /** The few functions of the JACK client library that a look at the server needs, loaded
            at run time as the framework loads them, so that the program runs without JACK. */
        struct JackLibrary
        {
            using Open = jack_client_t* (*) (const char*, jack_options_t, jack_status_t*, ...);
            using Close = int (*) (jack_client_t*);
            using GetPorts = const char** (*) (jack_client_t*, const char*, const char*, unsigned long);
            using Free = void (*) (void*);

            JackLibrary()
            {
                handle = ::dlopen ("libjack.so.0", RTLD_LAZY | RTLD_LOCAL);

                if (handle == nullptr)
                    handle = ::dlopen ("libjack.so", RTLD_LAZY | RTLD_LOCAL);

                if (handle != nullptr)
                {
                    open = reinterpret_cast<Open> (::dlsym (handle, "jack_client_open"));
                    close = reinterpret_cast<Close> (::dlsym (handle, "jack_client_close"));
                    getPorts = reinterpret_cast<GetPorts> (::dlsym (handle, "jack_get_ports"));
                    free = reinterpret_cast<Free> (::dlsym (handle, "jack_free"));
                }
            }

            bool isLoaded() const { return open != nullptr && close != nullptr && getPorts != nullptr && free != nullptr; }

            static const JackLibrary& get()
            {
                static const JackLibrary library;
                return library;
            }

            void* handle = nullptr;
            Open open = nullptr;
            Close close = nullptr;
            GetPorts getPorts = nullptr;
            Free free = nullptr;
        };

        /** A device of the pro type is a client of the server with playback ports (ports that
            take audio in). Registers no port and activates nothing, so the graph is untouched. */
        bool jackDeviceIsPresent (const juce::String& deviceName)
        {
            const auto& jack = JackLibrary::get();

            if (! jack.isLoaded())
                return false;

            jack_status_t status {};
            auto* client = jack.open ("TideLarkLook", JackNoStartServer, &status);

            if (client == nullptr)
                return false;

            bool present = false;

            if (const char** ports = jack.getPorts (client, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput))
            {
                const auto prefix = deviceName + ":";

                for (auto** port = ports; *port != nullptr && ! present; ++port)
                    present = juce::String::fromUTF8 (*port).startsWith (prefix);

                jack.free (ports);
            }

            jack.close (client);
            return present;
        }

        /** The system's own audio lists its devices from the sound cards and the configuration's
            hints, without opening them; a list of its own keeps this off the device manager's. */
        bool alsaDeviceIsPresent (const juce::String& deviceName)
        {
            std::unique_ptr<juce::AudioIODeviceType> type (juce::AudioIODeviceType::createAudioIODeviceType_ALSA());

            if (type == nullptr)
                return false;

            type->scanForDevices();
            return type->getDeviceNames (false).contains (deviceName);
        }
    } // namespace

    bool isOutputDevicePresent (const juce::String& typeName, const juce::String& deviceName)
    {
        if (typeName == getOutputTypes().pro)
            return jackDeviceIsPresent (deviceName);

        if (typeName == getOutputTypes().lowLatency)
            return alsaDeviceIsPresent (deviceName);

        return true;
    }

    juce::StringArray getPreferredDeviceFragments()
    {
        return { "scarlett", "focusrite", "audient", "motu", "steinberg" };
    }

    juce::File getChineseFontFile()
    {
        // Face 0 of this collection is "WenQuanYi Micro Hei" (Debian package fonts-wqy-microhei).
        return juce::File ("/usr/share/fonts/truetype/wqy/wqy-microhei.ttc");
    }

    void setReceiveBufferSize (juce::DatagramSocket& socket, int bytes)
    {
        // The kernel caps this at net.core.rmem_max; what it grants is enough either way.
        if (const int handle = socket.getRawSocketHandle(); handle >= 0)
            ::setsockopt (handle, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof (bytes));
    }

    juce::String bindExclusively (juce::DatagramSocket& socket, int port, const juce::String& address)
    {
        // The framework asks for address reuse on every datagram socket. With it on both sides,
        // a socket of any user could bind the same port too and take the datagrams sent to it.
        // Without it here, no other socket can; UDP needs none to bind again after a restart.
        if (! socket.setEnablePortReuse (false))
            return "address reuse cannot be turned off: " + juce::String (std::strerror (errno));

        errno = 0;

        if (! socket.bindToPort (port, address))
            return errno != 0 ? juce::String (std::strerror (errno)) : juce::String ("not a valid port");

        return {};
    }

    int readQueuedDatagrams (juce::DatagramSocket& socket, uint8_t* buffers, int bufferSize, int* sizes, int maxCount)
    {
        const int handle = socket.getRawSocketHandle();

        if (handle < 0 || maxCount <= 0)
            return 0;

        constexpr int maxBatch = 64;
        maxCount = std::min (maxCount, maxBatch);
        iovec vectors[maxBatch];
        mmsghdr headers[maxBatch] {};

        for (int i = 0; i < maxCount; ++i)
        {
            vectors[i] = { buffers + (size_t) i * (size_t) bufferSize, (size_t) bufferSize };
            headers[i].msg_hdr.msg_iov = &vectors[i];
            headers[i].msg_hdr.msg_iovlen = 1;
        }

        const int count = ::recvmmsg (handle, headers, (unsigned int) maxCount, MSG_DONTWAIT, nullptr);

        if (count <= 0)
            return 0;

        for (int i = 0; i < count; ++i)
            sizes[i] = (headers[i].msg_hdr.msg_flags & MSG_TRUNC) != 0 ? -1 : (int) headers[i].msg_len;

        return count;
    }

    //==============================================================================
    SingleInstanceGuard::SingleInstanceGuard (const juce::String& name)
    {
        // Only a folder that no other user can write keeps the lock file from being taken
        // over: the runtime folder, else the private temporary one, else the settings folder.
        juce::File folder;

        if (auto* runtime = std::getenv ("XDG_RUNTIME_DIR");
            runtime != nullptr && *runtime == '/' && isOwnFolder (juce::String::fromUTF8 (runtime), S_IWGRP | S_IWOTH))
        {
            folder = juce::File (juce::String::fromUTF8 (runtime));
        }
        else if (folder = privateTemporaryFolder(); folder == juce::File())
        {
            folder = getSettingsFolder();
            folder.createDirectory();
        }

        const auto path = folder.getChildFile (name + ".lock").getFullPathName();

        // The descriptor stays open, and the lock held, until the process ends.
        const int fd = ::open (path.toRawUTF8(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);

        if (fd < 0)
            return; // no guard to be had: behave as the only instance

        first = ::flock (fd, LOCK_EX | LOCK_NB) == 0;
    }

    //==============================================================================
    namespace
    {
        int ignoreXErrors (Display*, XErrorEvent*) { return 0; }

        juce::String windowTitle (Display* display, Window window)
        {
            const Atom netWmName = XInternAtom (display, "_NET_WM_NAME", False);
            const Atom utf8 = XInternAtom (display, "UTF8_STRING", False);

            Atom type = None;
            int format = 0;
            unsigned long count = 0, remaining = 0;
            unsigned char* data = nullptr;
            juce::String title;

            if (XGetWindowProperty (display, window, netWmName, 0, 1024, False, utf8, &type, &format, &count, &remaining, &data) == Success
                && data != nullptr && type == utf8 && format == 8)
            {
                title = juce::String::fromUTF8 (reinterpret_cast<const char*> (data), (int) count);
            }

            if (data != nullptr)
                XFree (data);

            if (title.isEmpty())
            {
                char* name = nullptr;

                if (XFetchName (display, window, &name) && name != nullptr)
                {
                    title = juce::String (name);
                    XFree (name);
                }
            }

            return title;
        }

        Window findWindow (Display* display, Window parent, const juce::String& title, int depth)
        {
            Window root = 0, parentOut = 0, *children = nullptr;
            unsigned int count = 0;

            if (! XQueryTree (display, parent, &root, &parentOut, &children, &count))
                return 0;

            Window found = 0;

            // Top-down: a window manager may have put a frame around the client window.
            for (unsigned int i = count; i-- > 0 && found == 0;)
                if (windowTitle (display, children[i]) == title)
                    found = children[i];

            for (unsigned int i = count; i-- > 0 && found == 0 && depth > 0;)
                found = findWindow (display, children[i], title, depth - 1);

            if (children != nullptr)
                XFree (children);

            return found;
        }
    } // namespace

    void ignoreWindowSystemErrors()
    {
        XSetErrorHandler (ignoreXErrors);
    }

    bool bringWindowToFront (const juce::String& title)
    {
        auto* display = XOpenDisplay (nullptr);

        if (display == nullptr)
            return false;

        auto* previousHandler = XSetErrorHandler (ignoreXErrors);
        const Window root = DefaultRootWindow (display);
        const Window window = findWindow (display, root, title, 2);

        if (window != 0)
        {
            XMapRaised (display, window);

            // Ask a window manager, if one runs, to activate it (source 2: a pager or similar).
            XEvent event {};
            event.xclient.type = ClientMessage;
            event.xclient.window = window;
            event.xclient.message_type = XInternAtom (display, "_NET_ACTIVE_WINDOW", False);
            event.xclient.format = 32;
            event.xclient.data.l[0] = 2;
            event.xclient.data.l[1] = CurrentTime;
            XSendEvent (display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
            XSync (display, False);
        }

        XSetErrorHandler (previousHandler);
        XCloseDisplay (display);
        return window != 0;
    }

    //==============================================================================
    namespace
    {
        sigset_t quitSignals()
        {
            sigset_t set;
            sigemptyset (&set);
            sigaddset (&set, SIGTERM);
            sigaddset (&set, SIGHUP);
            return set;
        }

        void releaseQuitSignalsInChild()
        {
            const auto set = quitSignals();
            pthread_sigmask (SIG_UNBLOCK, &set, nullptr);
        }
    } // namespace

    void holdQuitRequests()
    {
        const auto set = quitSignals();
        pthread_sigmask (SIG_BLOCK, &set, nullptr);

        // A blocked mask survives exec; the programs this one starts (curl) must stay killable.
        static const bool childrenReleased = (pthread_atfork (nullptr, nullptr, releaseQuitSignalsInChild) == 0);
        juce::ignoreUnused (childrenReleased);
    }

    QuitRequestWatcher::QuitRequestWatcher (std::function<void()> onQuitRequest, std::function<void()> onDeadline, int deadlineMs)
        : callback (std::move (onQuitRequest)), deadlineCallback (std::move (onDeadline)), deadline (deadlineMs)
    {
        thread = std::thread ([this]
                              {
                                  using namespace std::chrono;
                                  pthread_setname_np (pthread_self(), "Quit requests");
                                  const auto set = quitSignals();
                                  pthread_sigmask (SIG_BLOCK, &set, nullptr);

                                  std::optional<steady_clock::time_point> quitBy;

                                  // Woken every 100 ms to see whether it should end, and at the
                                  // deadline once a quit was asked for.
                                  while (! stopping)
                                  {
                                      nanoseconds wait = milliseconds (100);

                                      if (quitBy)
                                          wait = std::clamp<nanoseconds> (*quitBy - steady_clock::now(), nanoseconds::zero(), wait);

                                      const timespec timeout { 0, (long) wait.count() };

                                      if (::sigtimedwait (&set, nullptr, &timeout) > 0 && ! stopping)
                                      {
                                          if (! quitBy)
                                              quitBy = steady_clock::now() + milliseconds (deadline);

                                          callback();
                                      }

                                      if (quitBy && steady_clock::now() >= *quitBy && ! stopping)
                                      {
                                          // The normal quit has not ended in time: the thread it
                                          // runs on is stuck or far behind. Should the gains hang
                                          // as well, the process still ends.
                                          std::thread ([] { std::this_thread::sleep_for (milliseconds (500)); std::_Exit (1); }).detach();

                                          if (deadlineCallback)
                                              deadlineCallback();

                                          std::_Exit (1);
                                      }
                                  }
                              });
    }

    QuitRequestWatcher::~QuitRequestWatcher()
    {
        stopping = true;
        thread.join();
    }

    //==============================================================================
    namespace
    {
        // Set once from the message thread, read by whichever thread finds the connection gone.
        std::atomic<std::function<void()>*> windowSystemLostHandler { nullptr };
        std::atomic<bool> windowSystemLost { false };

        [[noreturn]] void endAfterLostWindowSystem()
        {
            if (! windowSystemLost.exchange (true))
            {
                if (auto* handler = windowSystemLostHandler.load (std::memory_order_acquire); handler != nullptr && *handler)
                    (*handler)();

                std::_Exit (1);
            }

            // Another connection found out first and ends the process.
            for (;;)
                ::pause();
        }

        int onWindowSystemLost (Display*)
        {
            endAfterLostWindowSystem();
        }
    } // namespace

    void setWindowSystemLostHandler (std::function<void()> onLost)
    {
        // Every handler is kept for the life of the process: another thread may be running the
        // one that is replaced.
        static std::vector<std::unique_ptr<std::function<void()>>> handlers;
        handlers.push_back (std::make_unique<std::function<void()>> (std::move (onLost)));
        windowSystemLostHandler.store (handlers.back().get(), std::memory_order_release);
        XSetIOErrorHandler (onWindowSystemLost);
    }

    //==============================================================================
    int runApplication (int argc, char* argv[])
    {
        return juce::JUCEApplicationBase::main (argc, (const char**) argv);
    }

    juce::String getCurlProgram()
    {
        return "/usr/bin/curl";
    }
    //==============================================================================
    // Here the framework repaints on its own timer; there is nothing to keep going.
    struct WindowRepaints::Impl
    {
    };

    WindowRepaints::WindowRepaints (juce::Component&) {}
    WindowRepaints::~WindowRepaints() = default;
} // namespace platform
