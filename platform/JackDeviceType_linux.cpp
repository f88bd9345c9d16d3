/*
    The JACK device type of the headphone output, after JUCE 7.0.5's own
    (juce_audio_devices/native/juce_linux_JackAudio.cpp, Copyright (c) 2022 Raw Material Software
    Limited, ISC license: permission to use, copy, modify and distribute this software for any
    purpose with or without fee is granted, provided that the copyright notice and this
    permission notice appear in all copies; the software is provided "as is", without warranty).

    What differs from the framework's: the work that a change of the ports' connections or the
    server's shutdown brings (reading which ports are connected, restarting the callback,
    telling the listeners) is handed to the thread that owns the output's devices, not to the
    message thread. The device is opened, switched and deleted on that thread, so the two can
    never overlap, and no listener list is walked on two threads at once.
*/

#include "platform/AudioServer.h"

#include <dlfcn.h>
#include <jack/jack.h>

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <memory>

#ifndef JUCE_JACK_CLIENT_NAME
 // The name under which the output's client opens; scanForDevices() skips it, so the program's own
 // ports are not offered as a device. A build may define another.
 #define JUCE_JACK_CLIENT_NAME "TideLark"
#endif

namespace platform
{
    namespace
    {
        // The JACK library, loaded on first use rather than linked, so the program also starts
        // where JACK is not installed. The result is kept for the life of the process, a failure
        // included: a library installed later is not found until a restart. The handle is not
        // closed, which keeps the function pointers taken from it valid.
        void* jackLibrary()
        {
            static void* const handle = []
            {
                // The versioned name is the one a runtime installation provides; the plain name
                // usually comes with the development package and serves as the fallback.
                void* h = ::dlopen ("libjack.so.0", RTLD_LAZY);
                return h != nullptr ? h : ::dlopen ("libjack.so", RTLD_LAZY);
            }();

            return handle;
        }

        // Looks up one symbol and casts it to the function type the caller names. Nothing checks
        // that type against the library, so `Fn` must match JACK's own declaration exactly. Null
        // when the library or the symbol is missing.
        template <typename Fn>
        Fn jackFunction (const char* name)
        {
            auto* handle = jackLibrary();
            return handle != nullptr ? reinterpret_cast<Fn> (::dlsym (handle, name)) : nullptr;
        }

// Defines a wrapper that finds its JACK function on the first call and keeps the pointer in a
// static. The name is built from the wrapper's own: client_close looks up "jack_client_close". If
// the function is missing, the wrapper returns a zero value of its type, which is 0 for a number
// and null for a pointer, so callers need no separate check for the library.
#define TIDELARK_JACK_FUNCTION(returnType, fnName, parameters, arguments)               \
        returnType fnName parameters                                                    \
        {                                                                               \
            using Result = returnType;                                                  \
            using Impl = Result (*) parameters;                                         \
            static const Impl impl = jackFunction<Impl> ("jack_" #fnName);              \
            return impl != nullptr ? impl arguments : Result {};                        \
        }

// The same for functions without a result, where a missing function makes the call do nothing.
#define TIDELARK_JACK_VOID_FUNCTION(fnName, parameters, arguments)                      \
        void fnName parameters                                                          \
        {                                                                               \
            using Impl = void (*) parameters;                                           \
            static const Impl impl = jackFunction<Impl> ("jack_" #fnName);              \
            if (impl != nullptr)                                                        \
                impl arguments;                                                         \
        }

        namespace jack
        {
            // Written out by hand because jack_client_open takes variable arguments: the pointer
            // type needs the trailing "..." to match the real function, which the macro's
            // parameter list cannot also forward as arguments.
            jack_client_t* client_open (const char* name, jack_options_t options, jack_status_t* status)
            {
                using Impl = jack_client_t* (*) (const char*, jack_options_t, jack_status_t*, ...);
                static const Impl impl = jackFunction<Impl> ("jack_client_open");
                return impl != nullptr ? impl (name, options, status) : nullptr;
            }

            TIDELARK_JACK_FUNCTION (int, client_close, (jack_client_t* client), (client))
            TIDELARK_JACK_FUNCTION (int, activate, (jack_client_t* client), (client))
            TIDELARK_JACK_FUNCTION (int, deactivate, (jack_client_t* client), (client))
            TIDELARK_JACK_FUNCTION (jack_nframes_t, get_buffer_size, (jack_client_t* client), (client))
            TIDELARK_JACK_FUNCTION (jack_nframes_t, get_sample_rate, (jack_client_t* client), (client))
            TIDELARK_JACK_VOID_FUNCTION (on_shutdown, (jack_client_t* client, JackShutdownCallback callback, void* arg), (client, callback, arg))
            TIDELARK_JACK_VOID_FUNCTION (on_info_shutdown, (jack_client_t* client, JackInfoShutdownCallback callback, void* arg), (client, callback, arg))
            TIDELARK_JACK_FUNCTION (void*, port_get_buffer, (jack_port_t* port, jack_nframes_t frames), (port, frames))
            TIDELARK_JACK_FUNCTION (jack_nframes_t, port_get_total_latency, (jack_client_t* client, jack_port_t* port), (client, port))
            TIDELARK_JACK_FUNCTION (jack_port_t*, port_register, (jack_client_t* client, const char* name, const char* type, unsigned long flags, unsigned long size), (client, name, type, flags, size))
            TIDELARK_JACK_FUNCTION (int, set_process_callback, (jack_client_t* client, JackProcessCallback callback, void* arg), (client, callback, arg))
            TIDELARK_JACK_FUNCTION (const char**, get_ports, (jack_client_t* client, const char* name, const char* type, unsigned long flags), (client, name, type, flags))
            TIDELARK_JACK_FUNCTION (int, connect, (jack_client_t* client, const char* source, const char* destination), (client, source, destination))
            TIDELARK_JACK_FUNCTION (const char*, port_name, (const jack_port_t* port), (port))
            TIDELARK_JACK_FUNCTION (int, set_port_connect_callback, (jack_client_t* client, JackPortConnectCallback callback, void* arg), (client, callback, arg))
            TIDELARK_JACK_FUNCTION (int, set_port_registration_callback, (jack_client_t* client, JackPortRegistrationCallback callback, void* arg), (client, callback, arg))
            TIDELARK_JACK_FUNCTION (int, port_connected, (const jack_port_t* port), (port))
            TIDELARK_JACK_FUNCTION (int, set_xrun_callback, (jack_client_t* client, JackXRunCallback callback, void* arg), (client, callback, arg))
            TIDELARK_JACK_VOID_FUNCTION (free, (void* pointer), (pointer))
        } // namespace jack

#undef TIDELARK_JACK_FUNCTION
#undef TIDELARK_JACK_VOID_FUNCTION

        /** The server's ports of one direction, one by one. */
        struct PortIterator
        {
            // `forInput` is the direction as the server sees it. A playback device takes sound in,
            // so its ports are JACK inputs: the channels of an output device are found with
            // `forInput` true, those of an input device with false. Without a client the list
            // stays null and next() returns false at once.
            PortIterator (jack_client_t* client, bool forInput)
            {
                if (client != nullptr)
                    ports.reset (jack::get_ports (client, nullptr, nullptr, forInput ? JackPortIsInput : JackPortIsOutput));
            }

            // Moves to the next port and must be called once before the first is read, since
            // `index` starts at -1.
            bool next()
            {
                // JACK ends the list with a null pointer, and returns no list at all when nothing
                // matches. Looking one entry ahead leaves `index` on the last port at the end, so
                // further calls return false again.
                if (ports == nullptr || ports.get()[index + 1] == nullptr)
                    return false;

                name = juce::CharPointer_UTF8 (ports.get()[++index]);
                return true;
            }

            // Full port names have the form "client:port": "system:playback_1" gives the client
            // "system" and the channel "playback_1". Splitting at the first colon keeps later
            // colons in the channel name.
            juce::String getClientName() const { return name.upToFirstOccurrenceOf (":", false, false); }
            juce::String getChannelName() const { return name.fromFirstOccurrenceOf (":", false, false); }

            struct Free
            {
                // The list was allocated inside the JACK library, so it must go back through
                // jack_free and not through delete.
                void operator() (const char** p) const noexcept { jack::free (p); }
            };

            std::unique_ptr<const char*, Free> ports;
            int index = -1;
            juce::String name;
        };

        //==============================================================================
        class JackDevice : public juce::AudioIODevice
        {
        public:
            // Opens the client and registers one port of its own for each channel that the chosen
            // devices have at this moment. The names are those of JACK clients, and either may be
            // empty, in which case that side gets no ports. If no client can be opened, the object
            // still exists, and open() reports the error.
            JackDevice (const juce::String& inName, const juce::String& outName, std::function<void()> notify, DeviceCallPoster poster)
                : juce::AudioIODevice (outName.isEmpty() ? inName : outName, "JACK"),
                  inputName (inName),
                  outputName (outName),
                  notifyChannelsChanged (std::move (notify)),
                  post (std::move (poster))
            {
                jack_status_t status {};
                // JackNoStartServer makes this fail when no server is running, instead of
                // launching one.
                client = jack::client_open (JUCE_JACK_CLIENT_NAME, JackNoStartServer, &status);

                if (client == nullptr)
                    return;

                const auto inputs = getInputChannelNames();

                // The pre-increment numbers the ports from 1: two input channels give "in_1" and
                // "in_2", while their indexes in `inputPorts` are 0 and 1.
                for (int i = 0; i < inputs.size(); ++i)
                    inputPorts.add (jack::port_register (client, ("in_" + juce::String (++totalInputs)).toUTF8(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0));

                const auto outputs = getOutputChannelNames();

                for (int i = 0; i < outputs.size(); ++i)
                    outputPorts.add (jack::port_register (client, ("out_" + juce::String (++totalOutputs)).toUTF8(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0));

                // Zeroed pointer arrays with room for every port, so process() can fill them on
                // the audio thread without allocating.
                inChans.calloc (totalInputs + 2);
                outChans.calloc (totalOutputs + 2);
            }

            ~JackDevice() override
            {
                // Calls handed over for this device and not yet run find nobody.
                self->store (nullptr);
                // Needs the client, so it comes before client_close. It also tells a callback that
                // is still installed that the device has stopped.
                close();

                if (client != nullptr)
                {
                    jack::client_close (client);
                    client = nullptr;
                }
            }

            // Asks the server afresh on each call, so the result follows ports that come and go,
            // whereas the device's own ports stay those of the constructor. Empty when the client
            // is gone or the name is no longer on the server.
            juce::StringArray getChannelNames (const juce::String& clientName, bool forInput) const
            {
                juce::StringArray names;

                for (PortIterator i (client, forInput); i.next();)
                    if (i.getClientName() == clientName)
                        names.add (i.getChannelName());

                return names;
            }

            juce::StringArray getOutputChannelNames() override { return getChannelNames (outputName, true); }
            juce::StringArray getInputChannelNames() override { return getChannelNames (inputName, false); }

            // The server fixes one rate for all its clients, so that rate is the only choice; the
            // list is empty without a client. The buffer size below works the same way.
            juce::Array<double> getAvailableSampleRates() override
            {
                juce::Array<double> rates;

                if (client != nullptr)
                    rates.add (jack::get_sample_rate (client));

                return rates;
            }

            juce::Array<int> getAvailableBufferSizes() override
            {
                juce::Array<int> sizes;

                if (client != nullptr)
                    sizes.add ((int) jack::get_buffer_size (client));

                return sizes;
            }

            int getDefaultBufferSize() override { return getCurrentBufferSizeSamples(); }
            int getCurrentBufferSizeSamples() override { return client != nullptr ? (int) jack::get_buffer_size (client) : 0; }
            double getCurrentSampleRate() override { return client != nullptr ? (int) jack::get_sample_rate (client) : 0; }

            // Calls `fn` with the full port name and the channel index of each port of
            // `clientName`. The index counts that client's ports alone: with "a:1", "b:1" and
            // "b:2" on the server and the name "b", it passes 0 for "b:1" and 1 for "b:2". This is
            // the order in which getChannelNames() lists them, and so the order in which the
            // constructor registered the device's own ports.
            template <typename Fn>
            void forEachClientChannel (const juce::String& clientName, bool isInput, Fn&& fn)
            {
                int index = 0;

                for (PortIterator i (client, isInput); i.next();)
                {
                    if (i.getClientName() != clientName)
                        continue;

                    // Passes the pointer from JACK's list, which is valid only while the iterator
                    // lives; `fn` must not keep it.
                    fn (i.ports.get()[i.index], index);
                    ++index;
                }
            }

            // Connects the requested channels and starts the client's processing. The sample rate
            // and buffer size arguments are ignored, since the server decides both. No audio
            // callback is installed yet: start() does that, and until then process() writes
            // silence.
            juce::String open (const juce::BigInteger& inputChannels, const juce::BigInteger& outputChannels, double, int) override
            {
                if (client == nullptr)
                {
                    lastError = "No JACK client running";
                    return lastError;
                }

                lastError.clear();
                // Leaves any earlier session first. JACK wants its callbacks set while the client
                // is inactive, and close() deactivates it.
                close();

                xruns.store (0, std::memory_order_relaxed);
                // The audio and xrun callbacks receive the device itself; the port and shutdown
                // callbacks receive the token `self`, because their work runs later on another
                // thread, when the device may be gone.
                jack::set_process_callback (client, processCallback, this);
                jack::set_port_connect_callback (client, portConnectCallback, self.get());
                jack::set_port_registration_callback (client, portRegistrationCallback, self.get());
                jack::on_shutdown (client, shutdownCallback, self.get());
                jack::on_info_shutdown (client, infoShutdownCallback, self.get());
                jack::set_xrun_callback (client, xrunCallback, this);
                // Must come before the connections below: JACK connects the ports of active
                // clients only.
                jack::activate (client);
                deviceIsOpen = true;

                if (! inputChannels.isZero())
                    forEachClientChannel (inputName, false, [&] (const char* portName, int index)
                                          {
                                              // The server may show more channels now than when
                                              // the ports were registered, so an index beyond the
                                              // device's own ports is passed over.
                                              if (inputChannels[index] && index < inputPorts.size())
                                                  jack::connect (client, portName, jack::port_name (inputPorts[index]));
                                          });

                if (! outputChannels.isZero())
                    forEachClientChannel (outputName, true, [&] (const char* portName, int index)
                                          {
                                              // JACK connects from source to destination, so here
                                              // the device's own port comes first and the server's
                                              // second, the reverse of the inputs above.
                                              if (outputChannels[index] && index < outputPorts.size())
                                                  jack::connect (client, jack::port_name (outputPorts[index]), portName);
                                          });

                // Set before updateActivePorts(), which uses it to decide whether an output
                // without channels means that the device is lost. A device opened for input alone
                // is not closed for that reason.
                wantsOutputs = ! outputChannels.isZero();
                // The results of the connect calls are not looked at; this reads back which ports
                // really are connected and takes those as the active channels.
                updateActivePorts();
                return lastError;
            }

            void close() override
            {
                // Comes first, because start() ignores the call once `deviceIsOpen` is false, and
                // the callback would then not hear that the device has stopped.
                stop();

                if (client != nullptr)
                {
                    // Ends the calls to process() before the callbacks are changed. Their argument
                    // then becomes null, which processCallback(), xrunCallback() and handOver()
                    // each take as a sign to do nothing. After a server shutdown `client` is
                    // already null and this whole block is skipped.
                    jack::deactivate (client);
                    jack::set_xrun_callback (client, xrunCallback, nullptr);
                    jack::set_process_callback (client, processCallback, nullptr);
                    jack::set_port_connect_callback (client, portConnectCallback, nullptr);
                    jack::set_port_registration_callback (client, portRegistrationCallback, nullptr);
                    jack::on_shutdown (client, shutdownCallback, nullptr);
                    jack::on_info_shutdown (client, infoShutdownCallback, nullptr);
                }

                deviceIsOpen = false;
            }

            // Swaps the audio callback; null removes it. Nothing happens when the device is closed
            // or the callback is the one already installed. The new callback is prepared before
            // process() can reach it, and the old one hears of its stop after process() can no
            // longer reach it.
            void start (juce::AudioIODeviceCallback* newCallback) override
            {
                if (deviceIsOpen && newCallback != callback)
                {
                    if (newCallback != nullptr)
                        newCallback->audioDeviceAboutToStart (this);

                    auto* const oldCallback = callback;

                    {
                        // process() holds this lock while it calls the callback, so the swap waits
                        // for a block in progress, and the next block uses the new pointer. The
                        // about-to-start and stopped calls stay outside, so that slow work there
                        // does not hold up the audio thread.
                        const juce::ScopedLock sl (callbackLock);
                        callback = newCallback;
                    }

                    if (oldCallback != nullptr)
                        oldCallback->audioDeviceStopped();
                }
            }

            void stop() override { start (nullptr); }

            bool isOpen() override { return deviceIsOpen; }
            // True from start() to stop(), even while no port is connected and the callback
            // therefore gets no blocks.
            bool isPlaying() override { return callback != nullptr; }
            int getCurrentBitDepth() override { return 32; }
            juce::String getLastError() override { return lastError; }
            int getXRunCount() const noexcept override { return xruns.load (std::memory_order_relaxed); }

            juce::BigInteger getActiveOutputChannels() const override { return activeOutputChannels; }
            juce::BigInteger getActiveInputChannels() const override { return activeInputChannels; }

            // Ports can differ in latency, so the largest counts: 256 and 512 samples give 512.
            // Without ports it is 0.
            int getOutputLatencyInSamples() override
            {
                int latency = 0;

                for (auto* port : outputPorts)
                    latency = juce::jmax (latency, (int) jack::port_get_total_latency (client, port));

                return latency;
            }

            int getInputLatencyInSamples() override
            {
                int latency = 0;

                for (auto* port : inputPorts)
                    latency = juce::jmax (latency, (int) jack::port_get_total_latency (client, port));

                return latency;
            }

            // JACK client names, not port names; JackDeviceType::getIndexOfDevice() compares them
            // with the scanned lists.
            juce::String inputName, outputName;

        private:
            /** Where the device's callbacks from the server find it; emptied when it goes. */
            using Self = std::atomic<JackDevice*>;

            /** Runs `call` on the device's own thread, for this device if it is still there. */
            static void handOver (void* arg, void (*call) (JackDevice&))
            {
                // `arg` is the address of the token, or null once close() has cleared the
                // callbacks.
                auto* self = static_cast<Self*> (arg);
                auto* device = self != nullptr ? self->load() : nullptr;

                if (device == nullptr)
                    return;

                // The lambda holds a share of the token, not the device, so the token outlives the
                // device for as long as a call is waiting. The pointer is read again when the call
                // runs, and a device deleted in between is found as null.
                std::function<void()> run = [token = device->self, call]
                {
                    if (auto* d = token->load())
                        call (*d);
                };

                // Without an owning thread, the message thread is the one that owns the devices.
                if (device->post != nullptr)
                    device->post (std::move (run));
                else
                    juce::MessageManager::callAsync (std::move (run));
            }

            // Brings the active channels in line with the ports' real connections. It runs at the
            // end of open() and, through handOver(), after each change of ports or connections. It
            // takes no details of the change but reads the whole state anew, so several notices
            // for one change do no more than the first.
            void updateActivePorts()
            {
                // The output is a client of the server, such as a sound server's sink, which can go
                // while the server stays: unplugged, or taken away by the session manager. The
                // device then stops as it does when the server goes, so that its loss is noticed.
                if (deviceIsOpen && wantsOutputs && getOutputChannelNames().isEmpty())
                {
                    // Gives the callback its audioDeviceStopped() and leaves without calling
                    // `notifyChannelsChanged`.
                    close();
                    return;
                }

                juce::BigInteger newOutputs, newInputs;

                // Bit i stands for the device's own port i: with ports 0 and 2 connected, bits 0
                // and 2 are set.
                for (int i = 0; i < outputPorts.size(); ++i)
                    if (jack::port_connected (outputPorts.getUnchecked (i)))
                        newOutputs.setBit (i);

                for (int i = 0; i < inputPorts.size(); ++i)
                    if (jack::port_connected (inputPorts.getUnchecked (i)))
                        newInputs.setBit (i);

                // Without this check each notice would interrupt the sound, even one about ports
                // that have nothing to do with this device.
                if (newOutputs == activeOutputChannels && newInputs == activeInputChannels)
                    return;

                // Kept here because stop() sets `callback` to null.
                auto* const oldCallback = callback;
                stop();

                // Changed between stop and start, so that the callback reads the new channels when
                // audioDeviceAboutToStart() is called again.
                activeOutputChannels = newOutputs;
                activeInputChannels = newInputs;

                if (oldCallback != nullptr)
                    start (oldCallback);

                // Comes last, when the device already reports its new channels and plays again.
                if (notifyChannelsChanged != nullptr)
                    notifyChannelsChanged();
            }

            // One audio block, on JACK's own thread. The active channels are packed together
            // without gaps: with outputs 0 and 2 active, outChans[0] is the buffer of port 0 and
            // outChans[1] that of port 2, and numOuts is 2. The buffers are fetched anew for each
            // block, as JACK does not keep them at one address.
            void process (int numSamples)
            {
                int numIns = 0, numOuts = 0;

                for (int i = 0; i < totalInputs; ++i)
                    if (activeInputChannels[i])
                        if (auto* in = (float*) jack::port_get_buffer (inputPorts.getUnchecked (i), (jack_nframes_t) numSamples))
                            inChans[numIns++] = in;

                for (int i = 0; i < totalOutputs; ++i)
                    if (activeOutputChannels[i])
                        if (auto* out = (float*) jack::port_get_buffer (outputPorts.getUnchecked (i), (jack_nframes_t) numSamples))
                            outChans[numOuts++] = out;

                const juce::ScopedLock sl (callbackLock);

                if (callback != nullptr)
                {
                    // With no channel connected the callback is left out altogether, so it must
                    // not count on being called for each block.
                    if (numIns + numOuts > 0)
                        callback->audioDeviceIOCallbackWithContext (inChans.getData(), numIns, outChans, numOuts, numSamples, {});
                }
                else
                {
                    // JACK does not clear output buffers, so without this, old or random samples
                    // would be heard while no callback is installed.
                    for (int i = 0; i < numOuts; ++i)
                        juce::zeromem (outChans[i], (size_t) numSamples * sizeof (float));
                }
            }

            static int processCallback (jack_nframes_t frames, void* arg)
            {
                if (arg != nullptr)
                    static_cast<JackDevice*> (arg)->process ((int) frames);

                // Anything but 0 would tell JACK that the client has failed and should be taken
                // out of processing.
                return 0;
            }

            static int xrunCallback (void* arg)
            {
                // The increment is atomic, as getXRunCount() may read the number from another
                // thread.
                if (arg != nullptr)
                    static_cast<JackDevice*> (arg)->xruns++;

                return 0;
            }

            // Called on a thread of JACK's, where the client must not make requests of the server
            // and wait for them; so even reading the connections is left to the device's thread.
            static void portConnectCallback (jack_port_id_t, jack_port_id_t, int, void* arg)
            {
                handOver (arg, [] (JackDevice& d) { d.updateActivePorts(); });
            }

            // A port that appears or vanishes matters even if no connection changes: this is how
            // updateActivePorts() notices that the output's client has gone.
            static void portRegistrationCallback (jack_port_id_t, int, void* arg)
            {
                handOver (arg, [] (JackDevice& d) { d.updateActivePorts(); });
            }

            static void shutdownCallback (void* arg)
            {
                // The server has gone, and the client with it: no JACK call may be made on it again.
                handOver (arg, [] (JackDevice& d)
                          {
                              // Cleared before close(), which then skips its JACK calls but still
                              // stops the callback and marks the device as closed. The destructor
                              // skips client_close for the same reason.
                              d.client = nullptr;
                              d.close();
                          });
            }

            // JACK has two forms of the shutdown notice, and open() registers both. Should both
            // arrive, the second finds the device closed and without a callback, and changes
            // nothing.
            static void infoShutdownCallback (jack_status_t, const char*, void* arg) { shutdownCallback (arg); }

            bool deviceIsOpen = false, wantsOutputs = false;
            // Null when no server answered in the constructor, and again after a shutdown.
            jack_client_t* client = nullptr;
            juce::String lastError;
            // Replaced under `callbackLock`, which process() holds while using it.
            juce::AudioIODeviceCallback* callback = nullptr;
            juce::CriticalSection callbackLock;

            juce::HeapBlock<float*> inChans, outChans;
            // Fixed by the constructor and equal to the sizes of the port arrays, so process() may
            // use them as bounds for unchecked access.
            int totalInputs = 0, totalOutputs = 0;
            juce::Array<jack_port_t*> inputPorts, outputPorts;
            juce::BigInteger activeInputChannels, activeOutputChannels;
            std::atomic<int> xruns { 0 };

            std::function<void()> notifyChannelsChanged;
            DeviceCallPoster post;
            // Shared with the calls waiting in handOver(), while JACK gets its bare address. The
            // destructor empties it before anything else.
            std::shared_ptr<Self> self = std::make_shared<Self> (this);
        };

        //==============================================================================
        class JackDeviceType : public juce::AudioIODeviceType
        {
        public:
            explicit JackDeviceType (DeviceCallPoster poster) : juce::AudioIODeviceType ("JACK"), post (std::move (poster)) {}

            // Lists the clients that have ports, each once however many ports it has. Both lists
            // are cleared first, so they end up empty when the library or the server is missing.
            void scanForDevices() override
            {
                inputNames.clear();
                outputNames.clear();

                if (jackLibrary() == nullptr)
                    return;

                jack_status_t status {};

                // A short-lived client just for asking; it is closed again below, after both
                // iterators have released their lists.
                if (auto* const client = jack::client_open ("JuceJackDummy", JackNoStartServer, &status))
                {
                    // JACK output ports are sources of sound, so their clients are the input
                    // devices; the JACK inputs in the second loop give the output devices.
                    for (PortIterator i (client, false); i.next();)
                        if (i.getClientName() != (JUCE_JACK_CLIENT_NAME) && ! inputNames.contains (i.getClientName()))
                            inputNames.add (i.getClientName());

                    for (PortIterator i (client, true); i.next();)
                        if (i.getClientName() != (JUCE_JACK_CLIENT_NAME) && ! outputNames.contains (i.getClientName()))
                            outputNames.add (i.getClientName());

                    jack::client_close (client);
                }
            }

            juce::StringArray getDeviceNames (bool wantInputNames) const override { return wantInputNames ? inputNames : outputNames; }
            int getDefaultDeviceIndex (bool) const override { return 0; }
            bool hasSeparateInputsAndOutputs() const override { return true; }

            // Also -1 when the device's name is no longer in the last scan, or when that side of
            // the device has no name.
            int getIndexOfDevice (juce::AudioIODevice* device, bool asInput) const override
            {
                if (auto* d = dynamic_cast<JackDevice*> (device))
                    return asInput ? inputNames.indexOf (d->inputName) : outputNames.indexOf (d->outputName);

                return -1;
            }

            juce::AudioIODevice* createDevice (const juce::String& outputDeviceName, const juce::String& inputDeviceName) override
            {
                // One known name is enough, so a device may have outputs alone. The names are
                // checked against the last scan; with no scan before, this returns null.
                if (inputNames.contains (inputDeviceName) || outputNames.contains (outputDeviceName))
                    return new JackDevice (inputDeviceName, outputDeviceName, [this] { callDeviceChangeListeners(); }, post);

                // The lambda above keeps a bare pointer to this type, so the type must outlive the
                // devices it creates. The caller owns the returned device.
                return nullptr;
            }

        private:
            // Copied into each device, which uses it to reach the thread that owns the devices;
            // when empty, the message thread is used.
            DeviceCallPoster post;
            juce::StringArray inputNames, outputNames;
        };
    } // namespace

    // Makes the type without touching JACK: the library is first loaded by a scan or a device.
    std::unique_ptr<juce::AudioIODeviceType> createProDeviceType (DeviceCallPoster post)
    {
        return std::make_unique<JackDeviceType> (std::move (post));
    }
} // namespace platform
