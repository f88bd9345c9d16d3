#pragma once

#include "link/UdpReceiver.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <functional>

/** Which device the headphones play on, and which channel pair of a multi-channel device.

    Every opening asks JUCE's device manager for 0 inputs and 2 outputs through a "DEVICESETUP"
    element, and every attempt and switch is written to "tidelark_audio_diag.log". The choice is
    kept in "devices.json". On this system the multi-channel type is the platform's pro type
    (JACK), whose devices offer channel pairs.
*/
namespace output
{
    constexpr const char* settingsFileName = "devices.json";
    constexpr int maxPair = 63;

    struct DeviceSelection
    {
        juce::String outputType, outputDevice;
    };

    struct OutputEntry
    {
        juce::String deviceName;
        int pairIndex = 0;
        juce::String label;

        bool operator== (const OutputEntry& other) const
        {
            return deviceName == other.deviceName && pairIndex == other.pairIndex && label == other.label;
        }
    };

    DeviceSelection loadDeviceSelection();

    /** The saved pair, 0 … 63. */
    int loadAsioOutputPair();

    /** Writes the choice; false if the file could not be written. */
    bool saveDeviceSelection (const juce::String& type, const juce::String& device, int pair);

    /** "11" followed by 2·pair zeros: the channel mask of a pair, highest channel first. */
    juce::String channelMask (int pair);

    /** True when a type name is the platform's multi-channel type. */
    bool isProType (const juce::String& typeName);

    /** Opens the saved or a sensible output, falling back as far as the device manager's
        defaults; returns the name of the device opened, or an empty string. */
    juce::String openPreferredOutput (juce::AudioDeviceManager& deviceManager,
                                      const juce::String& preferredType,
                                      const juce::String& preferredDevice,
                                      int bufferSize,
                                      const int& pair);

    /** One attempt to open exactly this device of this type, with the pair's channels on the
        pro type and a buffer size (0: the device's own); opens nothing else. Returns the name
        of the device opened, or an empty string. Does not write the diagnostic dump. */
    juce::String openOutputExactly (juce::AudioDeviceManager& deviceManager,
                                    const juce::String& type,
                                    const juce::String& deviceName,
                                    int bufferSize,
                                    int pair);

    //==============================================================================
    /** A device type as the device manager is given it: the type inside does the work, but its
        list changes never reach the manager. The framework's manager answers a device that left
        the list by opening a default one, and a lost output here waits in silence instead
        (OutputWatcher). Others hear the list changes through addDeviceListListener. */
    class GuardedDeviceType : public juce::AudioIODeviceType
    {
    public:
        explicit GuardedDeviceType (std::unique_ptr<juce::AudioIODeviceType> inner);

        void scanForDevices() override { inner->scanForDevices(); }
        juce::StringArray getDeviceNames (bool wantInputNames) const override { return inner->getDeviceNames (wantInputNames); }
        int getDefaultDeviceIndex (bool forInput) const override { return inner->getDefaultDeviceIndex (forInput); }
        int getIndexOfDevice (juce::AudioIODevice* device, bool asInput) const override { return inner->getIndexOfDevice (device, asInput); }
        bool hasSeparateInputsAndOutputs() const override { return inner->hasSeparateInputsAndOutputs(); }

        juce::AudioIODevice* createDevice (const juce::String& outputDeviceName, const juce::String& inputDeviceName) override
        {
            return inner->createDevice (outputDeviceName, inputDeviceName);
        }

        /** The type that does the work, and whose list changes are announced. */
        juce::AudioIODeviceType& getInner() const noexcept { return *inner; }

    private:
        std::unique_ptr<juce::AudioIODeviceType> inner;
    };

    /** Wraps a device type for the device manager (see GuardedDeviceType). */
    std::unique_ptr<juce::AudioIODeviceType> guardDeviceType (std::unique_ptr<juce::AudioIODeviceType> type);

    /** The device manager of the headphone output: the platform's device types, guarded. */
    class OutputDeviceManager : public juce::AudioDeviceManager
    {
    public:
        void createAudioDeviceTypes (juce::OwnedArray<juce::AudioIODeviceType>& types) override;
    };

    /** Hears the device list changes of every type of a device manager, guarded or not. The
        calls come on whatever thread the type announces them from. */
    void addDeviceListListener (juce::AudioDeviceManager& deviceManager, juce::AudioIODeviceType::Listener* listener);
    void removeDeviceListListener (juce::AudioDeviceManager& deviceManager, juce::AudioIODeviceType::Listener* listener);

    juce::String stripTrailingDigits (const juce::String& s);
    void appendPairEntries (juce::Array<OutputEntry>& list, const juce::String& deviceName, const juce::StringArray& channelNames);

    //==============================================================================
    /** The switching side, used by the settings panel through the main component. */
    class Switcher
    {
    public:
        Switcher (juce::AudioDeviceManager& deviceManager, UdpReceiver& receiver, std::function<void (const juce::String&)> toast);

        /** The pair in use. */
        int asioOutputPair;

        /** The pro type's devices and pairs; the device in use comes first. The other devices
            are asked for their channels on their own, so the device in use is never reopened. */
        juce::Array<OutputEntry> buildOutputList();

        /** The entry in use, or -1 for an empty list. */
        int findCurrentOutputIndex (const juce::Array<OutputEntry>& list) const;

        /** Switches to a device and pair, saves the choice, and says how it went. */
        void selectAsioOutputPair (const juce::String& deviceName, int pair);

    private:
        juce::AudioDeviceManager& deviceManager;
        UdpReceiver& receiver;
        std::function<void (const juce::String&)> showToast;
    };
} // namespace output
