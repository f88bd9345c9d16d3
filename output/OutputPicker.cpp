#include "output/OutputPicker.h"

#include "files/DiagnosticLog.h"
#include "files/SettingsFile.h"
#include "platform/Platform.h"

namespace output
{
    namespace
    {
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

        /** True when the device in use is `deviceName` of the pro type, playing exactly `pair`. */
        bool isPlaying (juce::AudioDeviceManager& deviceManager, const juce::String& deviceName, int pair)
        {
            auto* device = deviceManager.getCurrentAudioDevice();

            if (device == nullptr || device->getName() != deviceName || ! isProType (deviceManager.getCurrentAudioDeviceType()))
                return false;

            juce::BigInteger expected;
            expected.setRange (2 * pair, 2, true);
            return device->getActiveOutputChannels() == expected;
        }

        juce::String switchedMessage (int pair)
        {
            return juce::String::fromUTF8 (u8"耳机输出已切换：通道 ") + juce::String (2 * pair + 1) + "/" + juce::String (2 * pair + 2);
        }
    } // namespace

    //==============================================================================
    juce::String openOutputExactly (juce::AudioDeviceManager& deviceManager,
                                    const juce::String& type,
                                    const juce::String& deviceName,
                                    int bufferSize,
                                    int pair)
    {
        juce::XmlElement setup ("DEVICESETUP");
        setup.setAttribute ("deviceType", type);
        setup.setAttribute ("audioDeviceInChans", "0");

        if (deviceName.isNotEmpty())
        {
            // The device is named as an output only: "audioDeviceName" would name it as an
            // input too, and JACK lists a server without capture ports as no input at all.
            setup.setAttribute ("audioOutputDeviceName", deviceName);

            if (isProType (type) && pair >= 0)
                setup.setAttribute ("audioDeviceOutChans", channelMask (pair));
        }

        if (bufferSize > 0)
            setup.setAttribute ("audioDeviceBufferSize", juce::String (bufferSize));

        const auto error = deviceManager.initialise (0, 2, &setup, false, {}, nullptr);
        auto* device = deviceManager.getCurrentAudioDevice();
        return error.isEmpty() && device != nullptr ? device->getName() : juce::String();
    }

    //==============================================================================
    GuardedDeviceType::GuardedDeviceType (std::unique_ptr<juce::AudioIODeviceType> t)
        : juce::AudioIODeviceType (t->getTypeName()), inner (std::move (t))
    {
    }

    std::unique_ptr<juce::AudioIODeviceType> guardDeviceType (std::unique_ptr<juce::AudioIODeviceType> type)
    {
        if (type == nullptr)
            return {};

        return std::make_unique<GuardedDeviceType> (std::move (type));
    }

    void OutputDeviceManager::createAudioDeviceTypes (juce::OwnedArray<juce::AudioIODeviceType>& types)
    {
        juce::OwnedArray<juce::AudioIODeviceType> plain;
        juce::AudioDeviceManager::createAudioDeviceTypes (plain);

        while (! plain.isEmpty())
            types.add (guardDeviceType (std::unique_ptr<juce::AudioIODeviceType> (plain.removeAndReturn (0))).release());
    }

    namespace
    {
        juce::AudioIODeviceType& announcingType (juce::AudioIODeviceType& type)
        {
            if (auto* guarded = dynamic_cast<GuardedDeviceType*> (&type))
                return guarded->getInner();

            return type;
        }
    } // namespace

    void addDeviceListListener (juce::AudioDeviceManager& deviceManager, juce::AudioIODeviceType::Listener* listener)
    {
        for (auto* type : deviceManager.getAvailableDeviceTypes())
            announcingType (*type).addListener (listener);
    }

    void removeDeviceListListener (juce::AudioDeviceManager& deviceManager, juce::AudioIODeviceType::Listener* listener)
    {
        for (auto* type : deviceManager.getAvailableDeviceTypes())
            announcingType (*type).removeListener (listener);
    }

    //==============================================================================
    DeviceSelection loadDeviceSelection()
    {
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

        return (int) juce::jlimit (0.0, (double) maxPair, settings::getNumber (json, "asioOutputPair", 0.0));
    }

    bool saveDeviceSelection (const juce::String& type, const juce::String& device, int pair)
    {
        auto* object = new juce::DynamicObject();
        object->setProperty ("outputType", type);
        object->setProperty ("outputDevice", device);
        object->setProperty ("asioOutputPair", pair);
        return settings::write (settings::file (settingsFileName), juce::var (object));
    }

    juce::String channelMask (int pair)
    {
        return "11" + juce::String::repeatedString ("0", 2 * juce::jmax (0, pair));
    }

    bool isProType (const juce::String& typeName)
    {
        return typeName.containsIgnoreCase (platform::getOutputTypes().pro);
    }

    //==============================================================================
    juce::String openPreferredOutput (juce::AudioDeviceManager& deviceManager,
                                      const juce::String& preferredType,
                                      const juce::String& preferredDevice,
                                      int bufferSize,
                                      const int& pair)
    {
        const auto types = platform::getOutputTypes();

        // 1. What the device types offer.
        juce::StringArray defaultOutputs;
        juce::Array<std::pair<juce::String, juce::String>> allOutputs;

        for (auto* type : deviceManager.getAvailableDeviceTypes())
        {
            type->scanForDevices();
            const auto names = type->getDeviceNames (false);

            for (auto& name : names)
                if (! allOutputs.contains ({ type->getTypeName(), name }))
                    allOutputs.add ({ type->getTypeName(), name });

            const int index = type->getDefaultDeviceIndex (false);

            if (juce::isPositiveAndBelow (index, names.size()))
                defaultOutputs.addIfNotAlreadyThere (names[index]);
        }

        // 2 - 4. The target: the saved choice, else a default output, else a preferred interface.
        auto targetDevice = preferredDevice;
        auto targetType = preferredType;

        if (targetDevice.isEmpty())
        {
            for (auto& name : defaultOutputs)
            {
                if (name.isNotEmpty())
                {
                    targetDevice = name;
                    break;
                }
            }

            targetType = {};
        }

        if (targetDevice.isEmpty())
        {
            const auto fragments = platform::getPreferredDeviceFragments();

            for (auto& [type, name] : allOutputs)
            {
                const auto lower = name.toLowerCase();

                if (std::any_of (fragments.begin(), fragments.end(), [&] (auto& f) { return lower.contains (f); }))
                {
                    targetDevice = name;
                    targetType = type;
                    break;
                }
            }
        }

        // 5 - 8. The attempts, each skipped once one has succeeded.
        juce::String result;
        const int effectiveBuffer = bufferSize < 1 ? 128 : bufferSize;

        auto tryOpenOutput = [&] (const juce::String& type, const juce::String& device, int buffer)
        {
            if (result.isEmpty())
                result = openOutputExactly (deviceManager, type, device, buffer, pair);
        };

        if (targetDevice.isNotEmpty())
        {
            if (targetType.isNotEmpty() && isProType (targetType))
            {
                tryOpenOutput (types.pro, targetDevice, 0);
            }
            else
            {
                if (targetType.isNotEmpty())
                    tryOpenOutput (targetType, targetDevice, effectiveBuffer);

                tryOpenOutput (types.lowLatency, targetDevice, effectiveBuffer);
                tryOpenOutput (types.shared, targetDevice, 0);
            }
        }

        tryOpenOutput (types.lowLatency, {}, effectiveBuffer);
        tryOpenOutput (types.shared, {}, 0);

        if (result.isEmpty())
        {
            deviceManager.initialise (0, 2, nullptr, true);

            if (auto* device = deviceManager.getCurrentAudioDevice())
                result = device->getName();
        }

        // 9. The dump, afresh.
        juce::String dump ("default outputs:\n");

        for (auto& name : defaultOutputs)
            dump << "  " << name << "\n";

        dump << "all outputs:\n";

        for (auto& [type, name] : allOutputs)
            dump << "  [" << type << "] " << name << "\n";

        dump << "target=" << targetDevice << "\n"
             << "targetType=" << targetType << "\n"
             << "opened=" << result << "\n"
             << "type=" << deviceManager.getCurrentAudioDeviceType() << "\n";

        if (auto* device = deviceManager.getCurrentAudioDevice())
        {
            dump << deviceReport (deviceManager);
            const auto channels = device->getOutputChannelNames();
            dump << "outChannels=" << channels.size() << "\n";

            for (auto& name : channels)
                dump << "  " << name << "\n";
        }

        diagnostics::replace (diagnostics::audioLogName, dump);
        return result;
    }

    //==============================================================================
    juce::String stripTrailingDigits (const juce::String& s)
    {
        auto rest = s.trimCharactersAtEnd ("0123456789");

        if (rest.isEmpty())
            return {};

        return rest.trimCharactersAtEnd (" ");
    }

    void appendPairEntries (juce::Array<OutputEntry>& list, const juce::String& deviceName, const juce::StringArray& channelNames)
    {
        const auto separator = juce::String::fromUTF8 (u8" · ");
        const auto channelWord = juce::String::fromUTF8 (u8"通道 ");

        if (channelNames.size() < 2)
        {
            list.add ({ deviceName, 0, deviceName + separator + channelWord + "1/2" });
            return;
        }

        for (int i = 0; i + 1 < channelNames.size(); i += 2)
        {
            const auto a = channelNames[i].trim(), b = channelNames[i + 1].trim();
            const auto numbers = juce::String (i + 1) + "/" + juce::String (i + 2);
            juce::String label;

            if (a.isNotEmpty() && b.isNotEmpty())
            {
                const auto sa = stripTrailingDigits (a), sb = stripTrailingDigits (b);

                if (sa == sb && sa.isNotEmpty())
                    label = deviceName + separator + sa + " " + numbers;
                else
                    label = deviceName + separator + a + " / " + b;
            }
            else
            {
                label = deviceName + separator + channelWord + numbers;
            }

            list.add ({ deviceName, i / 2, label });
        }
    }

    //==============================================================================
    Switcher::Switcher (juce::AudioDeviceManager& dm, UdpReceiver& r, std::function<void (const juce::String&)> toast)
        : asioOutputPair (loadAsioOutputPair()), deviceManager (dm), receiver (r), showToast (std::move (toast))
    {
    }

    juce::Array<OutputEntry> Switcher::buildOutputList()
    {
        juce::Array<OutputEntry> list;
        const auto currentType = deviceManager.getCurrentAudioDeviceType();
        auto* device = deviceManager.getCurrentAudioDevice();
        const auto currentName = device != nullptr ? device->getName() : juce::String();
        const bool usingPro = isProType (currentType);

        if (usingPro && currentName.isNotEmpty() && device != nullptr)
            appendPairEntries (list, currentName, device->getOutputChannelNames());

        for (auto* type : deviceManager.getAvailableDeviceTypes())
        {
            if (! isProType (type->getTypeName()))
                continue;

            type->scanForDevices();

            for (auto& name : type->getDeviceNames (false))
            {
                if (usingPro && name == currentName)
                    continue;

                // A device of its own, never opened and never given to the device manager: the
                // one in use plays on undisturbed.
                juce::StringArray channels;

                if (std::unique_ptr<juce::AudioIODevice> probe { type->createDevice (name, {}) })
                    channels = probe->getOutputChannelNames();

                appendPairEntries (list, name, channels);
            }
        }

        return list;
    }

    int Switcher::findCurrentOutputIndex (const juce::Array<OutputEntry>& list) const
    {
        if (list.isEmpty())
            return -1;

        auto* device = deviceManager.getCurrentAudioDevice();
        const auto currentName = device != nullptr ? device->getName() : juce::String();

        for (int i = 0; i < list.size(); ++i)
            if (list[i].deviceName == currentName && list[i].pairIndex == asioOutputPair)
                return i;

        for (int i = 0; i < list.size(); ++i)
            if (list[i].deviceName == currentName)
                return i;

        return 0;
    }

    void Switcher::selectAsioOutputPair (const juce::String& deviceName, int pair)
    {
        if (deviceName.isEmpty())
            return;

        pair = juce::jlimit (0, maxPair, pair);
        auto* device = deviceManager.getCurrentAudioDevice();

        if (device != nullptr && device->getName() == deviceName && pair == asioOutputPair
            && isProType (deviceManager.getCurrentAudioDeviceType()))
            return;

        const auto proType = platform::getOutputTypes().pro;
        asioOutputPair = pair;
        saveDeviceSelection (proType, deviceName, pair);

        const auto opened = openOutputExactly (deviceManager, proType, deviceName, 0, pair);

        if (opened.isNotEmpty())
        {
            receiver.resetAllBuffers();
            auto* now = deviceManager.getCurrentAudioDevice();

            if (now != nullptr)
                receiver.setBlockSize (now->getCurrentBufferSizeSamples());

            diagnostics::append (diagnostics::audioLogName,
                                 "--- switch channel ---\ntype=" + deviceManager.getCurrentAudioDeviceType() + "\nname=" + opened + "\n"
                                     + deviceReport (deviceManager));
        }
        else if (openPreferredOutput (deviceManager, proType, deviceName, 0, asioOutputPair).isNotEmpty())
        {
            if (auto* now = deviceManager.getCurrentAudioDevice())
                receiver.setBlockSize (now->getCurrentBufferSizeSamples());
        }

        // Success only when the chosen device and pair are what now plays.
        if (isPlaying (deviceManager, deviceName, pair))
            showToast (switchedMessage (pair));
        else
            showToast (juce::String::fromUTF8 (u8"无法打开所选通道，已保持当前设置"));
    }
} // namespace output
