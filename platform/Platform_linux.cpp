#include "platform/Platform.h"
#include "platform/ChildProcess.h"
#include "platform/WindowRepaints.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dlfcn.h>
#include <jack/jack.h>
#include <link.h>
#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>
#include <sys/un.h>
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
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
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
            using PortById = jack_port_t* (*) (jack_client_t*, jack_port_id_t);
            using PortName = const char* (*) (const jack_port_t*);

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
                    portById = reinterpret_cast<PortById> (::dlsym (handle, "jack_port_by_id"));
                    portName = reinterpret_cast<PortName> (::dlsym (handle, "jack_port_name"));
                }
            }

            bool isLoaded() const { return open != nullptr && close != nullptr && getPorts != nullptr && free != nullptr; }
            bool canNamePorts() const { return isLoaded() && portById != nullptr && portName != nullptr; }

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
            PortById portById = nullptr;
            PortName portName = nullptr;
        };

        /** A device of the pro type is a client of the server with playback ports (ports that
            take audio in). Registers no port and activates nothing, so the graph is untouched. */
        bool lookForJackDevice (const juce::String& deviceName)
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

        constexpr const char* outputLookArgument = "--look-for-output-device";
        constexpr int outputLookTimeoutMs = 4000;

        /** The look runs in a process of its own. Closing a JACK client can leave the JACK
            library's process-wide lock held by a thread that no longer exists: libjack2 (1.9.21)
            cancels the client's notification thread at once, and that thread holds the lock while
            it handles a notification, so a close that meets another client coming or going waits
            for ever, and so does every later JACK call of the process. A look made while a lost
            server comes back, when every other program reconnects, is the likeliest to meet that.
            A child that meets it is ended, and the program's own client is untouched. */
        bool jackDeviceIsPresent (const juce::String& deviceName)
        {
            // The program's own file as the kernel knows it: the name it was started by may be a
            // bare one found through PATH.
            ChildProcess child;

            // It asks through the same JACK library as the program, whatever it would choose now.
            const auto library = getAudioServer().pipeWire ? "pipewire" : "system";

            if (! child.start ({ "/proc/self/exe", outputLookArgument, deviceName, library }))
                return false;

            juce::MemoryOutputStream answer;
            const auto deadline = juce::Time::getMillisecondCounter() + (uint32_t) outputLookTimeoutMs;

            for (;;)
            {
                const auto left = (int) (deadline - juce::Time::getMillisecondCounter());

                if (left <= 0 || answer.getDataSize() > 64)
                {
                    child.kill();
                    break;
                }

                char buffer[32];
                const int n = child.read (buffer, (int) sizeof (buffer), left);

                if (n < 0)
                    break;

                answer.write (buffer, (size_t) n);
            }

            const int status = child.waitForExit();
            return status == 0 && answer.toString().trim() == "present";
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

    //==============================================================================
    namespace
    {
        juce::String environmentText (const char* name)
        {
            const char* value = std::getenv (name);
            return value != nullptr ? juce::String::fromUTF8 (value) : juce::String();
        }

        /** PipeWire's socket, found the way its own clients find it: $PIPEWIRE_REMOTE (by default
            "pipewire-0", or a full path) in $PIPEWIRE_RUNTIME_DIR, else in $XDG_RUNTIME_DIR. Empty
            unless a server accepts a connection there: a socket left by a server that died counts
            as none. */
        juce::String findPipeWireSocket()
        {
            auto path = environmentText ("PIPEWIRE_REMOTE");

            if (path.isEmpty())
                path = "pipewire-0";

            if (! path.startsWithChar ('/'))
            {
                auto folder = environmentText ("PIPEWIRE_RUNTIME_DIR");

                if (folder.isEmpty())
                    folder = environmentText ("XDG_RUNTIME_DIR");

                if (folder.isEmpty())
                    return {};

                path = folder + "/" + path;
            }

            sockaddr_un address {};
            address.sun_family = AF_UNIX;

            if ((size_t) path.getNumBytesAsUTF8() >= sizeof (address.sun_path))
                return {};

            std::strcpy (address.sun_path, path.toRawUTF8());
            const int fd = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);

            if (fd < 0)
                return {};

            // A listening local socket answers at once; the server sees a client come and go.
            const bool answered = ::connect (fd, reinterpret_cast<const sockaddr*> (&address), sizeof (address)) == 0;
            ::close (fd);
            return answered ? path : juce::String();
        }

        AudioServer& chosenServer()
        {
            static AudioServer server { false, {}, "libjack.so.0", {}, {} };
            return server;
        }
    } // namespace

    void chooseAudioServer (int blockSize, int sampleRate)
    {
        static bool chosen = false;

        if (std::exchange (chosen, true))
            return;

        auto& server = chosenServer();
        server.socket = findPipeWireSocket();

        if (server.socket.isEmpty())
            return;

        // PipeWire's own switch for keeping its JACK library out of a program; that library would
        // refuse every client then.
        if (std::getenv ("PIPEWIRE_NOJACK") != nullptr)
        {
            server.note = "PIPEWIRE_NOJACK is set";
            return;
        }

        // The framework's JACK type and this file both load "libjack.so.0" by that bare name, and
        // the dynamic linker answers a bare name with a library already loaded under that SONAME.
        // PipeWire's own, loaded here by its path before anything else asks, is then the one every
        // later load gets: the same library for the life of the process. "$LIB" is the system's
        // library folder, as pw-jack finds it.
        void* library = ::dlopen ("/usr/$LIB/pipewire-0.3/jack/libjack.so.0", RTLD_NOW | RTLD_GLOBAL);

        if (library == nullptr)
        {
            server.note = "PipeWire's JACK library is not installed";
            return;
        }

        if (::dlopen ("libjack.so.0", RTLD_LAZY | RTLD_NOLOAD) != library)
        {
            // Another JACK library was loaded first and keeps answering to the bare name.
            server.note = "another JACK library was loaded first";
            return;
        }

        if (link_map* map = nullptr; ::dlinfo (library, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name != nullptr)
            server.library = juce::String::fromUTF8 (map->l_name);

        // PipeWire's JACK library gives each client node the latency it finds here when the client
        // opens. That sets this client's cycle only; the graph runs at the shortest its clients
        // ask for, and nobody else's is forced.
        const auto latency = juce::String (blockSize) + "/" + juce::String (sampleRate);
        ::setenv ("PIPEWIRE_LATENCY", latency.toRawUTF8(), 0);
        server.latency = environmentText ("PIPEWIRE_LATENCY");
        server.pipeWire = true;
    }

    AudioServer getAudioServer()
    {
        return chosenServer();
    }

    namespace
    {
        /** The few functions of libpipewire that one look at the graph needs, loaded at run time
            like the JACK library, so that the program runs where PipeWire is not installed. On
            PipeWire it is loaded already: its JACK library links it. */
        struct PipeWireLibrary
        {
            PipeWireLibrary()
            {
                handle = ::dlopen ("libpipewire-0.3.so.0", RTLD_LAZY | RTLD_LOCAL);

                if (handle == nullptr)
                    return;

                load (init, "pw_init");
                load (loopNew, "pw_loop_new");
                load (loopDestroy, "pw_loop_destroy");
                load (contextNew, "pw_context_new");
                load (contextDestroy, "pw_context_destroy");
                load (connect, "pw_context_connect");
                load (disconnect, "pw_core_disconnect");
                load (proxyDestroy, "pw_proxy_destroy");
            }

            template <typename Function>
            void load (Function& function, const char* name)
            {
                function = reinterpret_cast<Function> (::dlsym (handle, name));
            }

            bool isLoaded() const
            {
                return init != nullptr && loopNew != nullptr && loopDestroy != nullptr && contextNew != nullptr && contextDestroy != nullptr
                       && connect != nullptr && disconnect != nullptr && proxyDestroy != nullptr;
            }

            static const PipeWireLibrary& get()
            {
                static const PipeWireLibrary library;
                return library;
            }

            void* handle = nullptr;
            decltype (&pw_init) init = nullptr;
            decltype (&pw_loop_new) loopNew = nullptr;
            decltype (&pw_loop_destroy) loopDestroy = nullptr;
            decltype (&pw_context_new) contextNew = nullptr;
            decltype (&pw_context_destroy) contextDestroy = nullptr;
            decltype (&pw_context_connect) connect = nullptr;
            decltype (&pw_core_disconnect) disconnect = nullptr;
            decltype (&pw_proxy_destroy) proxyDestroy = nullptr;
        };

        /** One look at PipeWire's graph, on a connection and a loop of its own: the sink nodes,
            the input ports of every node, and the default sink. */
        class GraphLook
        {
        public:
            struct Sink
            {
                uint32_t id = 0;
                juce::String name, description;
            };

            struct Port
            {
                uint32_t node = 0, serial = 0;
                juce::String channel;
            };

            /** True when the server answered everything within the time. */
            bool run (int timeoutMs)
            {
                const auto& pw = PipeWireLibrary::get();

                if (! pw.isLoaded())
                    return false;

                pw.init (nullptr, nullptr);
                auto* loop = pw.loopNew (nullptr);

                if (loop == nullptr)
                    return false;

                auto* context = pw.contextNew (loop, nullptr, 0);
                core = context != nullptr ? pw.connect (context, nullptr, 0) : nullptr;

                if (core != nullptr)
                {
                    pw_core_add_listener (core, &coreListener, &coreEvents(), this);
                    registry = pw_core_get_registry (core, PW_VERSION_REGISTRY, 0);

                    if (registry != nullptr)
                    {
                        pw_registry_add_listener (registry, &registryListener, &registryEvents(), this);
                        pending = pw_core_sync (core, PW_ID_CORE, 0);

                        const auto deadline = juce::Time::getMillisecondCounter() + (uint32_t) timeoutMs;
                        pw_loop_enter (loop);

                        while (! finished && ! failed)
                        {
                            const auto left = (int32_t) (deadline - juce::Time::getMillisecondCounter());

                            if (left <= 0)
                                break;

                            pw_loop_iterate (loop, left);
                        }

                        pw_loop_leave (loop);
                    }
                }

                if (metadata != nullptr)
                {
                    spa_hook_remove (&metadataListener);
                    pw.proxyDestroy (reinterpret_cast<pw_proxy*> (metadata));
                }

                if (registry != nullptr)
                {
                    spa_hook_remove (&registryListener);
                    pw.proxyDestroy (reinterpret_cast<pw_proxy*> (registry));
                }

                if (core != nullptr)
                {
                    spa_hook_remove (&coreListener);
                    pw.disconnect (core);
                }

                if (context != nullptr)
                    pw.contextDestroy (context);

                pw.loopDestroy (loop);
                return finished && ! failed;
            }

            std::vector<Sink> sinks;
            std::vector<Port> inputs;
            juce::String defaultSink;

        private:
            static juce::String lookUp (const spa_dict* props, const char* key)
            {
                const char* value = props != nullptr ? spa_dict_lookup (props, key) : nullptr;
                return value != nullptr ? juce::String::fromUTF8 (value) : juce::String();
            }

            static void onGlobal (void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* props)
            {
                auto& look = *static_cast<GraphLook*> (data);

                if (std::strcmp (type, PW_TYPE_INTERFACE_Node) == 0)
                {
                    // Sinks only: a JACK client, a plug-in host or a stream has inputs too, but
                    // another media class.
                    if (lookUp (props, PW_KEY_MEDIA_CLASS) != "Audio/Sink")
                        return;

                    Sink sink { id, lookUp (props, PW_KEY_NODE_NAME), lookUp (props, PW_KEY_NODE_DESCRIPTION) };

                    if (sink.description.isEmpty())
                        sink.description = lookUp (props, PW_KEY_NODE_NICK);

                    if (sink.description.isEmpty())
                        sink.description = sink.name;

                    look.sinks.push_back (sink);
                }
                else if (std::strcmp (type, PW_TYPE_INTERFACE_Port) == 0)
                {
                    if (lookUp (props, PW_KEY_PORT_DIRECTION) != "in" || lookUp (props, PW_KEY_PORT_MONITOR) == "true"
                        || ! lookUp (props, PW_KEY_FORMAT_DSP).contains ("audio"))
                        return;

                    look.inputs.push_back ({ (uint32_t) lookUp (props, PW_KEY_NODE_ID).getLargeIntValue(),
                                             (uint32_t) lookUp (props, PW_KEY_OBJECT_SERIAL).getLargeIntValue(),
                                             lookUp (props, PW_KEY_AUDIO_CHANNEL) });
                }
                else if (std::strcmp (type, PW_TYPE_INTERFACE_Metadata) == 0 && look.metadata == nullptr
                         && lookUp (props, PW_KEY_METADATA_NAME) == "default")
                {
                    // The session manager keeps the default sink here; its properties arrive after
                    // the bind, so one more round trip follows the first.
                    look.metadata = static_cast<pw_metadata*> (pw_registry_bind (look.registry, id, type, PW_VERSION_METADATA, 0));

                    if (look.metadata != nullptr)
                        pw_metadata_add_listener (look.metadata, &look.metadataListener, &metadataEvents(), &look);
                }
            }

            static int onProperty (void* data, uint32_t subject, const char* key, const char*, const char* value)
            {
                // {"name": "<node.name>"}
                if (subject == PW_ID_CORE && key != nullptr && value != nullptr && std::strcmp (key, "default.audio.sink") == 0)
                    static_cast<GraphLook*> (data)->defaultSink = juce::JSON::parse (juce::String::fromUTF8 (value))["name"].toString();

                return 0;
            }

            static void onDone (void* data, uint32_t id, int seq)
            {
                auto& look = *static_cast<GraphLook*> (data);

                if (id != PW_ID_CORE || seq != look.pending)
                    return;

                if (look.metadata != nullptr && ! look.metadataAsked)
                {
                    look.metadataAsked = true;
                    look.pending = pw_core_sync (look.core, PW_ID_CORE, 0);
                    return;
                }

                look.finished = true;
            }

            static void onError (void* data, uint32_t id, int, int, const char*)
            {
                // An error on the connection itself ends the look; one about an object does not.
                if (id == PW_ID_CORE)
                    static_cast<GraphLook*> (data)->failed = true;
            }

            static const pw_core_events& coreEvents()
            {
                static const pw_core_events events = []
                {
                    pw_core_events e {};
                    e.version = PW_VERSION_CORE_EVENTS;
                    e.done = onDone;
                    e.error = onError;
                    return e;
                }();
                return events;
            }

            static const pw_registry_events& registryEvents()
            {
                static const pw_registry_events events = []
                {
                    pw_registry_events e {};
                    e.version = PW_VERSION_REGISTRY_EVENTS;
                    e.global = onGlobal;
                    return e;
                }();
                return events;
            }

            static const pw_metadata_events& metadataEvents()
            {
                static const pw_metadata_events events = []
                {
                    pw_metadata_events e {};
                    e.version = PW_VERSION_METADATA_EVENTS;
                    e.property = onProperty;
                    return e;
                }();
                return events;
            }

            pw_core* core = nullptr;
            pw_registry* registry = nullptr;
            pw_metadata* metadata = nullptr;
            spa_hook coreListener {}, registryListener {}, metadataListener {};
            int pending = 0;
            bool metadataAsked = false, finished = false, failed = false;
        };
    } // namespace

    std::optional<AudioSinks> listAudioSinks()
    {
        if (! getAudioServer().pipeWire)
            return std::nullopt;

        GraphLook look;

        if (! look.run (3000))
            return std::nullopt;

        const auto& jack = JackLibrary::get();

        if (! jack.canNamePorts())
            return std::nullopt;

        jack_status_t status {};
        auto* client = jack.open ("TideLarkLook", JackNoStartServer, &status);

        if (client == nullptr)
            return std::nullopt;

        // PipeWire's JACK library numbers each port by its object serial, so a sink's ports, and
        // with them the JACK client that the framework's type calls the device, are one call
        // away. Its naming rules (description, nick, a number against a clash) stay its own.
        std::map<juce::String, juce::String> channelOfPort;
        std::map<uint32_t, juce::String> deviceOfSink;

        for (auto& port : look.inputs)
        {
            if (std::none_of (look.sinks.begin(), look.sinks.end(), [&] (auto& sink) { return sink.id == port.node; }))
                continue;

            if (auto* jackPort = jack.portById (client, port.serial))
            {
                if (const char* name = jack.portName (jackPort))
                {
                    const auto fullName = juce::String::fromUTF8 (name);
                    channelOfPort[fullName] = port.channel.isNotEmpty() ? port.channel : fullName.fromFirstOccurrenceOf (":", false, false);
                    deviceOfSink[port.node] = fullName.upToFirstOccurrenceOf (":", false, false);
                }
            }
        }

        AudioSinks result;
        result.defaultNodeName = look.defaultSink;

        for (auto& sink : look.sinks)
            if (auto device = deviceOfSink.find (sink.id); device != deviceOfSink.end())
                result.sinks.push_back ({ sink.name, sink.description, device->second, {} });

        // The channels in the order the framework's type numbers them: the server's list of input
        // ports, as it asks for it.
        if (const char** ports = jack.getPorts (client, nullptr, nullptr, JackPortIsInput))
        {
            for (auto** port = ports; *port != nullptr; ++port)
            {
                const auto name = juce::String::fromUTF8 (*port);
                const auto device = name.upToFirstOccurrenceOf (":", false, false);

                for (auto& sink : result.sinks)
                    if (sink.deviceName == device)
                        sink.channels.add (channelOfPort.count (name) != 0 ? channelOfPort[name] : name.fromFirstOccurrenceOf (":", false, false));
            }

            jack.free (ports);
        }

        jack.close (client);
        return result;
    }

    DeviceThreadScope::DeviceThreadScope() = default;
    DeviceThreadScope::~DeviceThreadScope() = default;

    int answerOutputLook (int argc, char* argv[])
    {
        if (argc != 4 || std::strcmp (argv[1], outputLookArgument) != 0)
            return -1;

        // PipeWire's JACK library, loaded first, is the one the bare name finds afterwards.
        if (std::strcmp (argv[3], "pipewire") == 0 && ::dlopen ("/usr/$LIB/pipewire-0.3/jack/libjack.so.0", RTLD_NOW | RTLD_GLOBAL) == nullptr)
            return 1;

        const bool present = lookForJackDevice (juce::String::fromUTF8 (argv[2]));
        std::fputs (present ? "present\n" : "absent\n", stdout);
        std::fflush (stdout);
        return present ? 0 : 1;
    }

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

        /** A text property of a window, in UTF-8 or in Latin-1 (STRING); empty when it has none. */
        juce::String textProperty (Display* display, Window window, Atom property)
        {
            const Atom utf8 = XInternAtom (display, "UTF8_STRING", False);

            Atom type = None;
            int format = 0;
            unsigned long count = 0, remaining = 0;
            unsigned char* data = nullptr;
            juce::String text;

            if (XGetWindowProperty (display, window, property, 0, 1024, False, AnyPropertyType, &type, &format, &count, &remaining, &data) == Success
                && data != nullptr && format == 8)
            {
                if (type == utf8)
                    text = juce::String::fromUTF8 (reinterpret_cast<const char*> (data), (int) count);
                else if (type == XA_STRING)
                    for (unsigned long i = 0; i < count; ++i)
                        text += (juce::juce_wchar) data[i];
            }

            if (data != nullptr)
                XFree (data);

            return text;
        }

        /** The title a window shows: its _NET_WM_NAME, else its WM_NAME, which may be in UTF-8
            too (JUCE sets it so) where XFetchName only reads Latin-1. */
        juce::String windowTitle (Display* display, Window window)
        {
            const auto title = textProperty (display, window, XInternAtom (display, "_NET_WM_NAME", False));
            return title.isNotEmpty() ? title : textProperty (display, window, XA_WM_NAME);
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
