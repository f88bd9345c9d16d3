#pragma once

#include "link/UdpReceiver.h"
#include "platform/AudioServer.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <functional>

/** Which device the headphones play on, and which channel pair of a multi-channel device.

    Every opening asks JUCE's device manager for 0 inputs and 2 outputs through a "DEVICESETUP"
    element, and every attempt and switch is written to "tidelark_audio_diag.log". The choice is
    kept in "devices.json". On this system the multi-channel type is the platform's pro type
    (JACK), whose devices offer channel pairs. On a PipeWire server that type reaches the server's
    sinks and nothing else, and a sink is saved by its node name, which outlasts the JACK client
    name the type knows it by.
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

    /** What an opening aimed at (the saved output, else a default one; empty when there was
        none) and what it opened (empty for nothing). */
    struct OpenOutcome
    {
        juce::String target, opened;
    };

    /** Opens the saved or a sensible output, falling back as far as the device manager's
        defaults; returns the name of the device opened, or an empty string. Each attempt is
        a line of the audio log's dump; `outcome`, when given, says what was aimed at. */
    juce::String openPreferredOutput (juce::AudioDeviceManager& deviceManager,
                                      const juce::String& preferredType,
                                      const juce::String& preferredDevice,
                                      int bufferSize,
                                      const int& pair,
                                      OpenOutcome* outcome = nullptr);

    /** What the streamer is told after the start's opening: nothing when the output aimed at
        opened (or none was aimed at and one opened), "耳机输出无法打开，已改用：" and the name
        of the one that opened in its place, or "没有可用的耳机输出". */
    juce::String describeStartOutcome (const OpenOutcome& outcome);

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

    //==============================================================================
    /** The pro type on a PipeWire server: its outputs are the server's sinks and nothing else.
        The framework's JACK type lists every client that takes audio in, a plug-in host or a
        recorder as much as a sink; here only nodes of the sink class count. Devices keep the names
        that type gives them (a sink's JACK client name), so the device in use, the log and the
        watcher see what they always saw; a sink's node name, description and channels come from
        the last scan. The default output is the server's default sink. When the server does not
        answer a scan, the framework's own list stands.
    */
    class SinkDeviceType : public juce::AudioIODeviceType,
                           private juce::AudioIODeviceType::Listener
    {
    public:
        /** Asks the server for its sinks; nothing when it does not answer. */
        using Lister = std::function<std::optional<platform::AudioSinks>()>;

        SinkDeviceType (std::unique_ptr<juce::AudioIODeviceType> jackType, Lister lister);
        ~SinkDeviceType() override;

        void scanForDevices() override;
        juce::StringArray getDeviceNames (bool wantInputNames) const override;
        int getDefaultDeviceIndex (bool forInput) const override;
        int getIndexOfDevice (juce::AudioIODevice* device, bool asInput) const override;
        bool hasSeparateInputsAndOutputs() const override { return true; }

        /** Creates only sinks, so that no saved or stale name opens a client that is not one. */
        juce::AudioIODevice* createDevice (const juce::String& outputDeviceName, const juce::String& inputDeviceName) override;

        /** The sink that the device of this name plays into, as of the last scan; nullptr for none. */
        const platform::AudioSink* findByDeviceName (const juce::String& deviceName) const;

        /** The sink with this node name, as of the last scan; nullptr for none. */
        const platform::AudioSink* findByNodeName (const juce::String& nodeName) const;

    private:
        void audioDeviceListChanged() override { callDeviceChangeListeners(); }

        std::unique_ptr<juce::AudioIODeviceType> inner;
        Lister lister;
        std::optional<platform::AudioSinks> sinks;
        juce::StringArray outputNames;
    };

    /** The pro type of a device manager when it plays through a sound server's sinks, else nullptr. */
    SinkDeviceType* findSinkDeviceType (juce::AudioDeviceManager& deviceManager);

    /** The device manager of the headphone output: the platform's device types, guarded. On a
        PipeWire server the pro type comes first and lists the sinks only. */
    class OutputDeviceManager : public juce::AudioDeviceManager
    {
    public:
        void createAudioDeviceTypes (juce::OwnedArray<juce::AudioIODeviceType>& types) override;

        /** The thread that owns the devices, for the work their callbacks bring; set before the
            types are first asked for. Without it the message thread owns them. */
        void setDeviceCallPoster (platform::DeviceCallPoster poster) { post = std::move (poster); }

    private:
        platform::DeviceCallPoster post;
    };

    /** The audio log's line that says which sound server the pro type plays through. */
    juce::String describeAudioServer (const platform::AudioServer& server);

    /** Hears the device list changes of every type of a device manager, guarded or not. The
        calls come on whatever thread the type announces them from. */
    void addDeviceListListener (juce::AudioDeviceManager& deviceManager, juce::AudioIODeviceType::Listener* listener);
    void removeDeviceListListener (juce::AudioDeviceManager& deviceManager, juce::AudioIODeviceType::Listener* listener);

    juce::String stripTrailingDigits (const juce::String& s);

    /** One entry per channel pair of a device; the labels begin with `shownName`, or with the
        device name when that is empty. */
    void appendPairEntries (juce::Array<OutputEntry>& list, const juce::String& deviceName, const juce::StringArray& channelNames,
                            const juce::String& shownName = {});

    //==============================================================================
    /** True when the device in use is `deviceName` of the pro type. */
    bool isProDeviceOpen (juce::AudioDeviceManager& deviceManager, const juce::String& deviceName);

    /** True when the device in use is `deviceName` of the pro type, playing exactly `pair` (its
        one channel, on a device whose last pair has only one). */
    bool isPlaying (juce::AudioDeviceManager& deviceManager, const juce::String& deviceName, int pair);

    /** Waits, on the thread that opened a device, for its ports to be connected: true once
        `isReady` holds, false once `isPending` no longer does or after `timeoutMs`. A sound server
        that links ports on its own time (PipeWire) connects a device's channels a moment after it
        opened, one by one, and the device reports them active only then; a server that links them
        at once (JACK) reports them before the opening returns. `meanwhile` runs between looks: it
        lets the device's own callbacks, queued for this thread, be heard. */
    bool waitForConnection (const std::function<bool()>& isReady, const std::function<bool()>& isPending, int timeoutMs,
                            const std::function<void()>& meanwhile = {});

    /** How long an opened device's ports are given to connect. */
    constexpr int connectionTimeoutMs = 2000;

    //==============================================================================
    /** What a switch that did not bring the chosen device and pair says. */
    juce::String switchFailedMessage();

    /** The entry of `list` for this device and pair, else the device's first, else 0; -1 for an empty list. */
    int findOutputIndex (const juce::Array<OutputEntry>& list, const juce::String& deviceName, int pair);

    /** The switching side. Its calls block on the devices, so they run on the output's device
        thread (OutputControl); the toasts are called there too. */
    class Switcher
    {
    public:
        Switcher (juce::AudioDeviceManager& deviceManager, UdpReceiver& receiver, std::function<void (const juce::String&)> toast);

        /** The pair in use; read on any thread. */
        std::atomic<int> asioOutputPair;

        /** The pro type's devices and pairs; the device in use comes first. The other devices
            are asked for their channels on their own, so the device in use is never reopened. A
            sink of a sound server is shown by its description and its own channel names. */
        juce::Array<OutputEntry> buildOutputList();

        /** The entry in use, or -1 for an empty list. */
        int findCurrentOutputIndex (const juce::Array<OutputEntry>& list) const;

        /** Switches to a device and pair, saves the choice (a sink by its node name), and says how it went. */
        void selectAsioOutputPair (const juce::String& deviceName, int pair);

        /** Runs while a switch waits for the ports to connect (see waitForConnection). */
        std::function<void()> whileWaiting;

    private:
        juce::AudioDeviceManager& deviceManager;
        UdpReceiver& receiver;
        std::function<void (const juce::String&)> showToast;
    };
} // namespace output
