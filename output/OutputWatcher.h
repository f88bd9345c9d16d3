#pragma once

#include "engine/MixerEngine.h"
#include "link/UdpReceiver.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <functional>
#include <memory>

namespace output
{
    /** Keeps the headphone output: notices when it is lost and brings the same output back.

        Aims:
        - The output that plays is the one wanted. When it stops (a server that shut down, a
          device that vanished or reports an error), the watcher says so once (a toast and a
          line in the audio log), closes what is left of it and plays nothing: no other device
          is opened in its place, since the monitor mix on the wrong speakers is worse than
          silence.
        - While it is lost, a worker thread looks for it every second without opening it
          (the probe). When it is back, it is reopened on the message thread with the same type,
          device, channel pair and block size; the taps hear SET_BLOCK, the rings are emptied
          and the output fades in.
        - An output the user picks meanwhile ends the wait: that choice stands.
        - While it plays, a change of its block size or sample rate is announced to the taps.

        Everything here runs on the output's device thread (OutputControl ticks check()), since
        every step may block on a device; the toast handler is called there too. The probe runs
        on a detached worker of its own that shares only its small result record. A probe that
        hangs is abandoned after a time limit and the looking goes on with a new one; a few that
        hang at once are the most that are left running.
    */
    class OutputWatcher
    {
    public:
        /** Tells whether a device of a type can be seen now; called on a worker thread. */
        using Probe = std::function<bool (const juce::String& typeName, const juce::String& deviceName)>;

        struct Timings
        {
            int checkMs = 250;          ///< how often the output's state is checked
            int lookMs = 1000;          ///< how often a lost output is looked for
            int probeTimeoutMs = 5000;  ///< after this, a probe that has not come back is abandoned
        };

        /** The most probes left hanging at once; no other starts while that many hang. */
        static constexpr int maxHangingLooks = 3;

        OutputWatcher (juce::AudioDeviceManager& deviceManager, UdpReceiver& receiver, MixerEngine& engine,
                       Probe probe, Timings timings);
        ~OutputWatcher();

        /** Where the watcher's messages go (the main component's toasts). */
        void setToastHandler (std::function<void (const juce::String&)> handler);

        /** True while the wanted output is lost and looked for; any thread. */
        bool isWaiting() const noexcept { return waiting.load(); }

        /** How often check() is to be called. */
        int getCheckIntervalMs() const noexcept { return timings.checkMs; }

        /** The output wanted: what played last, or what the user chose since. */
        juce::String getWantedType() const { return wanted.type; }
        juce::String getWantedDevice() const { return wanted.device; }

        /** Looks at the output: follows it while it plays, notices its loss, looks for it and
            brings it back. Called every getCheckIntervalMs() on the device thread. */
        void check();

        static juce::String lostMessage();
        static juce::String restoredMessage();

    private:
        struct Wanted
        {
            juce::String type, device;
            int pair = -1, bufferSize = 0;
            double sampleRate = 0.0;
        };

        struct ProbeRun
        {
            enum Stage { running, answered, abandoned };
            std::atomic<int> stage { running };
            std::atomic<bool> present { false };
            uint32_t startedMs = 0;
        };

        bool isRunning (juce::AudioIODevice* device) const;
        void follow (juce::AudioIODevice& device);
        void lose (const juce::String& reason);
        void look();
        void reopen();
        void toast (const juce::String& text);

        juce::AudioDeviceManager& deviceManager;
        UdpReceiver& receiver;
        MixerEngine& engine;
        Probe probe;
        Timings timings;
        std::function<void (const juce::String&)> onToast;

        Wanted wanted;
        std::atomic<bool> waiting { false };
        uint32_t lastLookMs = 0;
        std::shared_ptr<ProbeRun> probeRun;
        std::shared_ptr<std::atomic<int>> hangingLooks = std::make_shared<std::atomic<int>> (0);

        JUCE_DECLARE_NON_COPYABLE (OutputWatcher)
    };
} // namespace output
