/*
 * Finds, opens, lists and switches headphone outputs through JUCE's device manager, and keeps the
 * choice in a settings file. At a start the device types are scanned, a target is chosen, and a
 * ladder of attempts runs until one opens, with a dump of it all in the audio log. A switch opens
 * exactly the chosen device and pair, falls back to the same ladder, and then polls until the
 * wanted channels are active. A PipeWire sink has two names: its node name is saved, its device
 * name is opened and listed. Sink lookups read the result of the last scan, so a scan has to come
 * first.
 */
#include "output/OutputPicker.h"

#include "files/DiagnosticLog.h"
#include "files/SettingsFile.h"
#include "platform/AudioServer.h"
#include "platform/Utf8.h"

namespace output
{
    namespace
    {
        // Gives the report lines shared by the opening dump and the switch log, for example
        // "buffer=128" and then "available=64,128,". With no device open the text is empty, so it
        // can be appended without a check.
        juce::String deviceReport (juce::AudioDeviceManager& deviceManager)
        {
            juce::String text;

            if (auto* device = deviceManager.getCurrentAudioDevice())
            {
                text << "buffer=" << device->getCurrentBufferSizeSamples() << "\n" << "available=";

                for (auto size : device->getAvailableBufferSizes())
                    text << size << ",";

                text << "\n";
            }

            return text;
        }

        // Pairs count from 0 and channels from 1 for the user, so pair 0 reads "1/2" and pair 1
        // reads "3/4".
        juce::String switchedMessage (int pair)
        {
            return utf8 (u8"耳机输出已切换：通道 ") + juce::String (2 * pair + 1) + "/" + juce::String (2 * pair + 2);
        }
    } // namespace

    //==============================================================================
    bool isProDeviceOpen (juce::AudioDeviceManager& deviceManager, const juce::String& deviceName)
    {
        // The name alone does not decide it: the same device name may be offered by another type,
        // so the current type has to be the pro one as well.
        auto* device = deviceManager.getCurrentAudioDevice();
        return device != nullptr && device->getName() == deviceName && isProType (deviceManager.getCurrentAudioDeviceType());
    }

    bool isPlaying (juce::AudioDeviceManager& deviceManager, const juce::String& deviceName, int pair)
    {
        // Once this has passed, a current device exists, which is why the pointer fetched below is
        // used without a null check.
        if (! isProDeviceOpen (deviceManager, deviceName))
            return false;

        auto* device = deviceManager.getCurrentAudioDevice();
        juce::BigInteger expected;
        // Pair 1 on a device with 4 outputs expects bits 2 and 3. With 3 outputs only bit 2 is
        // left, and with 2 outputs the range is empty. The test for zero then matters: an empty
        // mask would equal that of a device with no active channel, which would pass as playing.
        expected.setRange (2 * pair, juce::jmin (2, device->getOutputChannelNames().size() - 2 * pair), true);
        return ! expected.isZero() && device->getActiveOutputChannels() == expected;
    }

    //==============================================================================
    bool waitForConnection (const std::function<bool()>& isReady, const std::function<bool()>& isPending, int timeoutMs,
                            const std::function<void()>& meanwhile)
    {
        // The millisecond counter is 32 bits wide and wraps, so the test below looks at the sign
        // of the difference instead of comparing the two values. From 4294967000 with a timeout of
        // 500 the deadline is 204; at 4294967290 the difference reads as -210, so the wait goes
        // on.
        const auto deadline = juce::Time::getMillisecondCounter() + (uint32_t) timeoutMs;

        for (;;)
        {
            // Comes ahead of the check, since the work done here may be the very thing that makes
            // the output ready.
            if (meanwhile != nullptr)
                meanwhile();

            if (isReady())
                return true;

            // Looked at only after isReady(), so even a timeout of 0 gets one check. When
            // isPending() turns false there is nothing left to wait for, and the wait ends before
            // its deadline.
            if (! isPending() || (int32_t) (juce::Time::getMillisecondCounter() - deadline) >= 0)
                return false;

            juce::Thread::sleep (20);
        }
    }

    //==============================================================================
    juce::String openOutputExactly (juce::AudioDeviceManager& deviceManager,
                                    const juce::String& type,
                                    const juce::String& deviceName,
                                    int bufferSize,
                                    int pair)
    {
        // Builds the same XML state that JUCE's device manager saves and restores, which lets
        // type, device, channels and buffer size be asked for in one call. An attribute left out
        // is a choice left to the device manager.
        juce::XmlElement setup ("DEVICESETUP");
        setup.setAttribute ("deviceType", type);
        setup.setAttribute ("audioDeviceInChans", "0");

        if (deviceName.isNotEmpty())
        {
            // The device is named as an output only: "audioDeviceName" would name it as an
            // input too, and JACK lists a server without capture ports as no input at all.
            setup.setAttribute ("audioOutputDeviceName", deviceName);

            // A negative pair leaves the mask out, and so does a type other than the pro one; the
            // two output channels asked for in initialise() then decide.
            if (isProType (type) && pair >= 0)
                setup.setAttribute ("audioDeviceOutChans", channelMask (pair));
        }

        // A size of 0 means no wish, and the attribute is left out.
        if (bufferSize > 0)
            setup.setAttribute ("audioDeviceBufferSize", juce::String (bufferSize));

        // No inputs, two outputs, and `false` for falling back to a default device on failure: a
        // substitute must not pass for the device asked for. The result is the name of the open
        // device, or an empty string when there was an error or nothing is open.
        const auto error = deviceManager.initialise (0, 2, &setup, false, {}, nullptr);
        auto* device = deviceManager.getCurrentAudioDevice();
        return error.isEmpty() && device != nullptr ? device->getName() : juce::String();
    }

    //==============================================================================
    GuardedDeviceType::GuardedDeviceType (std::unique_ptr<juce::AudioIODeviceType> t)
        : juce::AudioIODeviceType (t->getTypeName()), inner (std::move (t))
    {
    }

    // Null stays null, because the wrapper's constructor asks the type for its name at once. That
    // constructor can read the name and then move the pointer, since a base class is initialised
    // before the members.
    std::unique_ptr<juce::AudioIODeviceType> guardDeviceType (std::unique_ptr<juce::AudioIODeviceType> type)
    {
        if (type == nullptr)
            return {};

        return std::make_unique<GuardedDeviceType> (std::move (type));
    }

    //==============================================================================
    SinkDeviceType::SinkDeviceType (std::unique_ptr<juce::AudioIODeviceType> jackType, Lister listSinks)
        : juce::AudioIODeviceType (jackType->getTypeName()), inner (std::move (jackType)), lister (std::move (listSinks))
    {
        // The wrapped type does the announcing, so this object registers with it to hear of
        // changes.
        inner->addListener (this);
    }

    SinkDeviceType::~SinkDeviceType()
    {
        // The body of a destructor runs before the members are destroyed, so `inner` is still
        // there to be told.
        inner->removeListener (this);
    }

    // Refreshes both sides, the wrapped type's device names and the server's sinks, and keeps the
    // outputs known to both. The other methods answer from this result until the next scan.
    void SinkDeviceType::scanForDevices()
    {
        inner->scanForDevices();
        sinks = lister != nullptr ? lister() : std::nullopt;

        const auto all = inner->getDeviceNames (false);

        // No list from the server, or no lister, is not the same as an empty list: here every
        // output of the wrapped type is offered unfiltered, while an empty list offers none.
        if (! sinks.has_value())
        {
            outputNames = all;
            return;
        }

        outputNames.clear();

        // The order is the server's and a repeated name is kept once. With sinks A and B, and
        // devices B and C from the wrapped type, only B is offered.
        for (auto& sink : sinks->sinks)
            if (all.contains (sink.deviceName))
                outputNames.addIfNotAlreadyThere (sink.deviceName);
    }

    juce::StringArray SinkDeviceType::getDeviceNames (bool wantInputNames) const
    {
        // Inputs are passed on as the wrapped type lists them; the filter is for outputs alone.
        return wantInputNames ? inner->getDeviceNames (true) : outputNames;
    }

    int SinkDeviceType::getDefaultDeviceIndex (bool forInput) const
    {
        if (forInput)
            return inner->getDefaultDeviceIndex (true);

        // The default sink may have been filtered out, in which case indexOf gives -1 and jmax
        // turns it into 0, the first output.
        if (sinks.has_value())
            if (auto* sink = findByNodeName (sinks->defaultNodeName))
                return juce::jmax (0, outputNames.indexOf (sink->deviceName));

        // Also returned when there are no outputs at all, so a caller has to check the index
        // against the number of names, as scanOfferedOutputs does.
        return 0;
    }

    int SinkDeviceType::getIndexOfDevice (juce::AudioIODevice* device, bool asInput) const
    {
        if (asInput || device == nullptr)
            return inner->getIndexOfDevice (device, asInput);

        // The index counts in the filtered list, not in the wrapped type's. If that type lists A,
        // B, C and only C is offered, C is 0 here and 2 there.
        return outputNames.indexOf (device->getName());
    }

    juce::AudioIODevice* SinkDeviceType::createDevice (const juce::String& outputDeviceName, const juce::String& inputDeviceName)
    {
        // What the filter left out cannot be opened by name either. An empty output name is let
        // through, as it names no output to check.
        if (outputDeviceName.isNotEmpty() && ! outputNames.contains (outputDeviceName))
            return nullptr;

        return inner->createDevice (outputDeviceName, inputDeviceName);
    }

    // The pointer leads into `sinks`, which the next scan replaces, so it is for use at once and
    // not for keeping. Null means no sink list, an empty name or no match.
    const platform::AudioSink* SinkDeviceType::findByDeviceName (const juce::String& deviceName) const
    {
        if (sinks.has_value() && deviceName.isNotEmpty())
            for (auto& sink : sinks->sinks)
                if (sink.deviceName == deviceName)
                    return &sink;

        return nullptr;
    }

    // The counterpart for saved choices, with the same limit on how long the pointer may be used.
    // The empty name is turned away first, so that it cannot match a sink without a node name.
    const platform::AudioSink* SinkDeviceType::findByNodeName (const juce::String& nodeName) const
    {
        if (sinks.has_value() && nodeName.isNotEmpty())
            for (auto& sink : sinks->sinks)
                if (sink.nodeName == nodeName)
                    return &sink;

        return nullptr;
    }

    void OutputDeviceManager::createAudioDeviceTypes (juce::OwnedArray<juce::AudioIODeviceType>& types)
    {
        // JUCE's own types are built into a separate array, so that each can be replaced, wrapped
        // and placed before it reaches `types`.
        juce::OwnedArray<juce::AudioIODeviceType> plain;
        juce::AudioDeviceManager::createAudioDeviceTypes (plain);
        const bool onPipeWire = platform::getAudioServer().pipeWire;

        while (! plain.isEmpty())
        {
            // Taking from the front keeps JUCE's order for the types that are appended. Ownership
            // passes to the unique_ptr, and from there to `types` through release().
            std::unique_ptr<juce::AudioIODeviceType> type (plain.removeAndReturn (0));

            // The platform's own pro type, where it has one, hands its callbacks' work to the
            // thread that owns the devices.
            if (isProType (type->getTypeName()))
                if (auto own = platform::createProDeviceType (post))
                    type = std::move (own);

            if (onPipeWire && isProType (type->getTypeName()))
            {
                // The one way to the server's sinks at their own channels and rate, and at the
                // block size asked for: it comes first, so that a first start opens the default
                // sink through it rather than the system's audio with its mixing pseudo-devices.
                types.insert (0, guardDeviceType (std::make_unique<SinkDeviceType> (std::move (type), platform::listAudioSinks)).release());
            }
            else
            {
                // Every type goes in behind the guard, this one without the sink filter. Code that
                // needs the type inside has to unwrap it, as announcingType does.
                types.add (guardDeviceType (std::move (type)).release());
            }
        }
    }

    // Gives one line for the log, ending in a newline. On a JACK server the socket and its note
    // are added together, and only when there is a socket.
    juce::String describeAudioServer (const platform::AudioServer& server)
    {
        if (server.pipeWire)
            return "SERVER name=PipeWire socket=" + server.socket + " library=" + server.library + " latency=" + server.latency + "\n";

        juce::String line ("SERVER name=JACK library=" + server.library);

        if (server.socket.isNotEmpty())
            line << " socket=" << server.socket << " note=" << server.note;

        return line + "\n";
    }

    namespace
    {
        // The guard is an object of its own, so a cast to SinkDeviceType fails on it and a
        // listener added to it is not added to the type within. Looking up, adding and removing
        // all come through here and so reach the same object.
        juce::AudioIODeviceType& announcingType (juce::AudioIODeviceType& type)
        {
            if (auto* guarded = dynamic_cast<GuardedDeviceType*> (&type))
                return guarded->getInner();

            return type;
        }
    } // namespace

    // The filtering type is created only on PipeWire, so null is a normal answer and callers then
    // treat names as plain device names. The pointer belongs to the device manager.
    SinkDeviceType* findSinkDeviceType (juce::AudioDeviceManager& deviceManager)
    {
        for (auto* type : deviceManager.getAvailableDeviceTypes())
            if (auto* sinks = dynamic_cast<SinkDeviceType*> (&announcingType (*type)))
                return sinks;

        return nullptr;
    }

    void addDeviceListListener (juce::AudioDeviceManager& deviceManager, juce::AudioIODeviceType::Listener* listener)
    {
        for (auto* type : deviceManager.getAvailableDeviceTypes())
            announcingType (*type).addListener (listener);
    }

    // Has to unwrap each type just as adding does, or the listener would stay registered with the
    // inner one.
    void removeDeviceListListener (juce::AudioDeviceManager& deviceManager, juce::AudioIODeviceType::Listener* listener)
    {
        for (auto* type : deviceManager.getAvailableDeviceTypes())
            announcingType (*type).removeListener (listener);
    }

    //==============================================================================
    DeviceSelection loadDeviceSelection()
    {
        // A file that holds no object gives two empty names, and a value that is not a string
        // counts as empty. The device name may be a sink's node name; chooseTarget turns it into
        // the name to open.
        const auto json = settings::read (settings::file (settingsFileName));

        if (! settings::isObject (json))
            return {};

        return { json["outputType"].isString() ? json["outputType"].toString() : juce::String(),
                 json["outputDevice"].isString() ? json["outputDevice"].toString() : juce::String() };
    }

    int loadAsioOutputPair()
    {
        const auto json = settings::read (settings::file (settingsFileName));

        if (! settings::isObject (json))
            return 0;

        // The limit is applied while the value is still a double, since converting a number too
        // large for an int is undefined. A saved -3 becomes 0, and a fraction is cut off.
        return (int) juce::jlimit (0.0, (double) maxPair, settings::getNumber (json, "asioOutputPair", 0.0));
    }

    bool saveDeviceSelection (const juce::String& type, const juce::String& device, int pair)
    {
        // The object is reference counted, and the var built around it below takes over its
        // release.
        auto* object = new juce::DynamicObject();
        object->setProperty ("outputType", type);
        object->setProperty ("outputDevice", device);
        object->setProperty ("asioOutputPair", pair);
        return settings::write (settings::file (settingsFileName), juce::var (object));
    }

    // A binary number as text, with the first channel at the right: pair 0 gives "11" and pair 1
    // gives "1100", which is channels 3 and 4. These are the bits that isPlaying expects. A
    // negative pair is treated as 0.
    juce::String channelMask (int pair)
    {
        return "11" + juce::String::repeatedString ("0", 2 * juce::jmax (0, pair));
    }

    bool isProType (const juce::String& typeName)
    {
        // The pro type's name only has to occur somewhere in the given one, in upper or lower
        // case.
        return typeName.containsIgnoreCase (platform::getOutputTypes().pro);
    }

    //==============================================================================
    namespace
    {
        /** What the device types offer: every output by type, and each type's default output. */
        struct OfferedOutputs
        {
            // The two arrays run in parallel: defaultTypes[i] is the type that offers
            // defaultOutputs[i], so they must grow together.
            juce::StringArray defaultOutputs, defaultTypes;
            juce::Array<std::pair<juce::String, juce::String>> allOutputs;
        };

        /** What an opening aims at: a device, and the type it is known by (empty for any). */
        struct OutputTarget
        {
            juce::String device, type;
        };

        /** The attempts to open an output, each skipped once one has succeeded, and their lines
            for the dump. */
        struct OpeningAttempts
        {
            juce::AudioDeviceManager& deviceManager;
            // A reference, so each attempt reads the caller's value as it is at that moment; the
            // variable has to outlive the attempts.
            const int& pair;
            juce::String result, tries;

            void tryOpen (const juce::String& type, const juce::String& device, int buffer)
            {
                // The first success ends the ladder. Without this a later attempt would close the
                // device just opened and open another.
                if (result.isNotEmpty())
                    return;

                result = openOutputExactly (deviceManager, type, device, buffer, pair);
                // A line is written only for an attempt that was really made, so the last one in
                // the dump tells where the ladder stopped.
                tries << "  [" << type << "] " << (device.isNotEmpty() ? device : juce::String ("(default)")) << " buffer=" << buffer
                      << (result.isNotEmpty() ? ": opened " + result : juce::String (": failed")) << "\n";
            }
        };

        // 1. What the device types offer.
        OfferedOutputs scanOfferedOutputs (juce::AudioDeviceManager& deviceManager)
        {
            OfferedOutputs offered;

            for (auto* type : deviceManager.getAvailableDeviceTypes())
            {
                // JUCE requires a scan before a type is asked for names or a default. For the sink
                // type it also fills the list that chooseTarget searches.
                type->scanForDevices();
                const auto names = type->getDeviceNames (false);

                for (auto& name : names)
                    if (! offered.allOutputs.contains ({ type->getTypeName(), name }))
                        offered.allOutputs.add ({ type->getTypeName(), name });

                const int index = type->getDefaultDeviceIndex (false);

                // The index may lie outside the list: the sink type answers 0 even with no
                // outputs. A default name shared by several types is kept once, under the first
                // type that has it.
                if (juce::isPositiveAndBelow (index, names.size()) && ! offered.defaultOutputs.contains (names[index]))
                {
                    offered.defaultOutputs.add (names[index]);
                    offered.defaultTypes.add (type->getTypeName());
                }
            }

            return offered;
        }

        // 2 - 4. The target: the saved choice, else a default output, else a preferred interface.
        OutputTarget chooseTarget (juce::AudioDeviceManager& deviceManager, const juce::String& preferredType,
                                   const juce::String& preferredDevice, const OfferedOutputs& offered)
        {
            // Starts from the saved choice and looks further only while no device name is known. A
            // saved device that is absent now stays the target, so the start can report that it
            // was replaced.
            OutputTarget target { preferredDevice, preferredType };
            auto* sinkType = findSinkDeviceType (deviceManager);

            // A sink is saved by its node name; the pro type knows it by its client name.
            if (sinkType != nullptr && isProType (target.type))
                if (auto* sink = sinkType->findByNodeName (target.device))
                    target.device = sink->deviceName;

            if (target.device.isEmpty())
            {
                // A saved type without a device is dropped, so that it does not steer how the
                // default found below is opened.
                target.type = {};

                for (int i = 0; i < offered.defaultOutputs.size(); ++i)
                {
                    if (offered.defaultOutputs[i].isNotEmpty())
                    {
                        target.device = offered.defaultOutputs[i];

                        // The sound server's default sink is reached through the pro type alone.
                        if (sinkType != nullptr && offered.defaultTypes[i] == sinkType->getTypeName())
                            target.type = offered.defaultTypes[i];

                        break;
                    }
                }
            }

            if (target.device.isEmpty())
            {
                // Reached only when no type named a default. The device name is put in lower case
                // and the fragments are not, so they match only if they are lower case themselves.
                const auto fragments = platform::getPreferredDeviceFragments();

                for (auto& [type, name] : offered.allOutputs)
                {
                    const auto lower = name.toLowerCase();

                    if (std::any_of (fragments.begin(), fragments.end(), [&] (auto& f) { return lower.contains (f); }))
                    {
                        target.device = name;
                        target.type = type;
                        break;
                    }
                }
            }

            return target;
        }

        // 5 - 8. The attempts, each skipped once one has succeeded: the target, the system's
        // own audio, the default output of each other type, and the device manager's default.
        void openFirstThatOpens (OpeningAttempts& attempts, const platform::OutputTypes& types, const OfferedOutputs& offered,
                                 const OutputTarget& target, int bufferSize)
        {
            // Without a wish of the caller's, the attempts that take a buffer size ask for 128.
            // Those given 0 leave the size to the device manager.
            const int effectiveBuffer = bufferSize < 1 ? 128 : bufferSize;

            if (target.device.isNotEmpty())
            {
                if (target.type.isNotEmpty() && isProType (target.type))
                {
                    // A pro target gets this one attempt, at the device's own buffer size; the
                    // low-latency and shared types are not tried under its name.
                    attempts.tryOpen (types.pro, target.device, 0);
                }
                else
                {
                    // A known type is tried first. The low-latency type then comes before the
                    // shared one, which is given no buffer size.
                    if (target.type.isNotEmpty())
                        attempts.tryOpen (target.type, target.device, effectiveBuffer);

                    attempts.tryOpen (types.lowLatency, target.device, effectiveBuffer);
                    attempts.tryOpen (types.shared, target.device, 0);
                }
            }

            // An empty name stands for the type's default device. The channel pair is not applied
            // here, since openOutputExactly sets the mask only for a named device.
            attempts.tryOpen (types.lowLatency, {}, effectiveBuffer);
            attempts.tryOpen (types.shared, {}, 0);

            // What could not open falls through to the default output of each other type there
            // is, in the order of the default list: a sound server that is down leaves the
            // system's default device unusable, while a JACK server may well run.
            for (int i = 0; i < offered.defaultOutputs.size(); ++i)
                if (offered.defaultOutputs[i] != target.device)
                    attempts.tryOpen (offered.defaultTypes[i], offered.defaultOutputs[i], isProType (offered.defaultTypes[i]) ? 0 : effectiveBuffer);

            // The last resort lets JUCE choose, with `true` for falling back to any default
            // device. If this opens nothing either, the result stays empty and the caller sees the
            // failure.
            if (attempts.result.isEmpty())
            {
                auto& deviceManager = attempts.deviceManager;
                deviceManager.initialise (0, 2, nullptr, true);

                if (auto* device = deviceManager.getCurrentAudioDevice())
                    attempts.result = device->getName();

                attempts.tries << "  the device manager's default: "
                               << (attempts.result.isNotEmpty() ? "opened " + attempts.result : juce::String ("failed")) << "\n";
            }
        }

        // 9. The dump, afresh.
        void writeOpeningDump (juce::AudioDeviceManager& deviceManager, const OfferedOutputs& offered,
                               const OutputTarget& target, const OpeningAttempts& attempts)
        {
            juce::String dump ("default outputs:\n");

            for (auto& name : offered.defaultOutputs)
                dump << "  " << name << "\n";

            dump << "all outputs:\n";

            for (auto& [type, name] : offered.allOutputs)
                dump << "  [" << type << "] " << name << "\n";

            dump << "tries:\n" << attempts.tries
                 << "target=" << target.device << "\n"
                 << "targetType=" << target.type << "\n"
                 << "opened=" << attempts.result << "\n"
                 << "type=" << deviceManager.getCurrentAudioDeviceType() << "\n";

            if (auto* device = deviceManager.getCurrentAudioDevice())
            {
                dump << deviceReport (deviceManager);
                const auto channels = device->getOutputChannelNames();
                dump << "outChannels=" << channels.size() << "\n";

                for (auto& name : channels)
                    dump << "  " << name << "\n";
            }

            // Replaces the log, so it describes the latest run of the ladder; a switch that opens
            // directly appends to it instead.
            diagnostics::replace (diagnostics::audioLogName, dump);
        }
    } // namespace

    juce::String openPreferredOutput (juce::AudioDeviceManager& deviceManager,
                                      const juce::String& preferredType,
                                      const juce::String& preferredDevice,
                                      int bufferSize,
                                      const int& pair,
                                      OpenOutcome* outcome)
    {
        const auto types = platform::getOutputTypes();
        // The scan has to come before the target is chosen, as the translation from node name to
        // device name reads the sinks it found.
        const auto offered = scanOfferedOutputs (deviceManager);
        const auto target = chooseTarget (deviceManager, preferredType, preferredDevice, offered);

        OpeningAttempts attempts { deviceManager, pair, {}, {} };
        openFirstThatOpens (attempts, types, offered, target, bufferSize);

        // The target is given by its device name, after the translation from a node name, so that
        // it can be compared with the name of what opened.
        if (outcome != nullptr)
            *outcome = { target.device, attempts.result };

        writeOpeningDump (deviceManager, offered, target, attempts);
        return attempts.result;
    }

    // An empty answer means there is nothing to tell: the target opened, or there was no target.
    // With target "Phones" and opened "Speakers" the message ends in "Speakers".
    juce::String describeStartOutcome (const OpenOutcome& outcome)
    {
        if (outcome.opened.isEmpty())
            return utf8 (u8"没有可用的耳机输出");

        if (outcome.target.isEmpty() || outcome.opened == outcome.target)
            return {};

        return utf8 (u8"耳机输出无法打开，已改用：") + outcome.opened;
    }

    //==============================================================================
    juce::String stripTrailingDigits (const juce::String& s)
    {
        // "Out 12" becomes "Out" and "Phones L" stays whole. A name of digits alone gives an empty
        // string, which callers take as having no common word.
        auto rest = s.trimCharactersAtEnd ("0123456789");

        if (rest.isEmpty())
            return {};

        return rest.trimCharactersAtEnd (" ");
    }

    // Adds one entry for each stereo pair. The entry keeps the real device name for opening, while
    // the label may carry a friendlier one.
    void appendPairEntries (juce::Array<OutputEntry>& list, const juce::String& deviceName, const juce::StringArray& channelNames,
                            const juce::String& shownName)
    {
        const auto separator = utf8 (u8" · ");
        const auto channelWord = utf8 (u8"通道 ");
        const auto& shown = shownName.isNotEmpty() ? shownName : deviceName;

        // A device whose channels are unknown, or that has just one, still gets an entry for pair
        // 0, so that it can be chosen.
        if (channelNames.size() < 2)
        {
            list.add ({ deviceName, 0, shown + separator + channelWord + "1/2" });
            return;
        }

        // With 5 channels this gives pairs 0 and 1; the fifth has no partner and is left out.
        for (int i = 0; i + 1 < channelNames.size(); i += 2)
        {
            const auto a = channelNames[i].trim(), b = channelNames[i + 1].trim();
            const auto numbers = juce::String (i + 1) + "/" + juce::String (i + 2);
            juce::String label;

            if (a.isNotEmpty() && b.isNotEmpty())
            {
                const auto sa = stripTrailingDigits (a), sb = stripTrailingDigits (b);

                // "Out 3" and "Out 4" share the word "Out" and become "Out 3/4". "Left" and
                // "Right" differ and are shown as "Left / Right". Names that are only numbers,
                // such as "1" and "2", leave no word and also take the second form.
                if (sa == sb && sa.isNotEmpty())
                    label = shown + separator + sa + " " + numbers;
                else
                    label = shown + separator + a + " / " + b;
            }
            else
            {
                label = shown + separator + channelWord + numbers;
            }

            list.add ({ deviceName, i / 2, label });
        }
    }

    //==============================================================================
    Switcher::Switcher (juce::AudioDeviceManager& dm, UdpReceiver& r, std::function<void (const juce::String&)> toast)
        : asioOutputPair (loadAsioOutputPair()), deviceManager (dm), receiver (r), showToast (std::move (toast))
    {
    }

    // Puts the playing pro device first, then the other outputs of the pro types. It scans and may
    // create devices to ask them, so it can block and belongs on the device thread.
    juce::Array<OutputEntry> Switcher::buildOutputList()
    {
        juce::Array<OutputEntry> list;
        const auto currentType = deviceManager.getCurrentAudioDeviceType();
        auto* device = deviceManager.getCurrentAudioDevice();
        const auto currentName = device != nullptr ? device->getName() : juce::String();
        const bool usingPro = isProType (currentType);

        juce::Array<juce::AudioIODeviceType*> proTypes;

        for (auto* type : deviceManager.getAvailableDeviceTypes())
        {
            if (isProType (type->getTypeName()))
            {
                // Scanned before any sink is looked up, since the lookups return pointers into the
                // scan's result.
                type->scanForDevices();
                proTypes.add (type);
            }
        }

        // A sink is shown by its description, with the server's names for its channels.
        const auto* sinkType = findSinkDeviceType (deviceManager);

        auto append = [&] (const juce::String& name, const juce::StringArray& channels)
        {
            if (auto* sink = sinkType != nullptr ? sinkType->findByDeviceName (name) : nullptr)
                appendPairEntries (list, name, sink->channels, sink->description);
            else
                appendPairEntries (list, name, channels);
        };

        // The open device answers for itself, so it is listed even if the scan no longer names it.
        // The loop below skips its name to avoid a second set of entries.
        if (usingPro && currentName.isNotEmpty() && device != nullptr)
            append (currentName, device->getOutputChannelNames());

        for (auto* type : proTypes)
        {
            for (auto& name : type->getDeviceNames (false))
            {
                if (usingPro && name == currentName)
                    continue;

                // A sink's channels are known from the server. Any other device is asked on its
                // own, never opened and never given to the device manager: the one in use plays
                // on undisturbed.
                juce::StringArray channels;

                // The probe lives only for this statement. If none can be created, `channels`
                // stays empty and the device gets the single entry for channels 1/2.
                if (sinkType == nullptr || sinkType->findByDeviceName (name) == nullptr)
                    if (std::unique_ptr<juce::AudioIODevice> probe { type->createDevice (name, {}) })
                        channels = probe->getOutputChannelNames();

                append (name, channels);
            }
        }

        return list;
    }

    juce::String switchFailedMessage()
    {
        return utf8 (u8"无法打开所选通道，已保持当前设置");
    }

    // Looks for device and pair, then for the device with whatever pair comes first, and then
    // settles for entry 0. With A pair 0, A pair 1 and B pair 0 listed, B with pair 3 gives 2 and
    // an unknown device gives 0.
    int findOutputIndex (const juce::Array<OutputEntry>& list, const juce::String& deviceName, int pair)
    {
        if (list.isEmpty())
            return -1;

        for (int i = 0; i < list.size(); ++i)
            if (list[i].deviceName == deviceName && list[i].pairIndex == pair)
                return i;

        for (int i = 0; i < list.size(); ++i)
            if (list[i].deviceName == deviceName)
                return i;

        return 0;
    }

    int Switcher::findCurrentOutputIndex (const juce::Array<OutputEntry>& list) const
    {
        // Asks the device manager directly, so it is for the device thread; OutputControl answers
        // the same question from its published state.
        auto* device = deviceManager.getCurrentAudioDevice();
        return findOutputIndex (list, device != nullptr ? device->getName() : juce::String(), asioOutputPair);
    }

    void Switcher::selectAsioOutputPair (const juce::String& deviceName, int pair)
    {
        if (deviceName.isEmpty())
            return;

        pair = juce::jlimit (0, maxPair, pair);
        auto* device = deviceManager.getCurrentAudioDevice();

        // What is already open with the same pair is not opened again, which would interrupt the
        // sound. No toast is shown in this case.
        if (device != nullptr && device->getName() == deviceName && pair == asioOutputPair
            && isProType (deviceManager.getCurrentAudioDeviceType()))
            return;

        const auto proType = platform::getOutputTypes().pro;
        asioOutputPair = pair;

        // A sink is saved by its node name: its client name may change when it comes back.
        auto savedName = deviceName;

        if (auto* sinkType = findSinkDeviceType (deviceManager))
            if (auto* sink = sinkType->findByDeviceName (deviceName))
                savedName = sink->nodeName;

        saveDeviceSelection (proType, savedName, pair);

        const auto opened = openOutputExactly (deviceManager, proType, deviceName, 0, pair);

        if (opened.isNotEmpty())
        {
            receiver.resetAllBuffers();
            auto* now = deviceManager.getCurrentAudioDevice();

            // The block size is taken from the device after opening, because the one it runs at
            // need not be the one it had before.
            if (now != nullptr)
                receiver.setBlockSize (now->getCurrentBufferSizeSamples());

            diagnostics::append (diagnostics::audioLogName,
                                 "--- switch channel ---\ntype=" + deviceManager.getCurrentAudioDeviceType() + "\nname=" + opened + "\n"
                                     + deviceReport (deviceManager));
        }
        else if (openPreferredOutput (deviceManager, proType, deviceName, 0, pair).isNotEmpty())
        {
            // The ladder may have ended at a different device. It plays all the same, so the
            // receiver needs its block size; whether the switch succeeded is decided below.
            if (auto* now = deviceManager.getCurrentAudioDevice())
                receiver.setBlockSize (now->getCurrentBufferSizeSamples());
        }

        // Success only when the chosen device and pair are what now plays. A server that links
        // ports on its own time is given a moment to connect the chosen device's.
        const bool playing = waitForConnection ([this, deviceName, pair] { return isPlaying (deviceManager, deviceName, pair); },
                                                [this, deviceName] { return isProDeviceOpen (deviceManager, deviceName); },
                                                connectionTimeoutMs, whileWaiting);

        // Judged by what plays, not by whether something opened. If the ladder ended at another
        // device, isProDeviceOpen is false, the wait ends at its first check and the failure
        // message is shown.
        showToast (playing ? switchedMessage (pair) : switchFailedMessage());
    }
} // namespace output
