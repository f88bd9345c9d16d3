#include "platform/AudioServer.h"

#include "platform/ChildProcess.h"

#include <dlfcn.h>
#include <jack/jack.h>
#include <link.h>
#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_events/juce_events.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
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
} // namespace platform
