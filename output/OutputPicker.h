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

        /** The pro type's devices and pairs; the device in use comes first. */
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
