#pragma once

#include "output/DeviceThread.h"
#include "output/OutputPicker.h"
#include "output/OutputWatcher.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace output
{
    /** The headphone output as the device thread last saw it. */
    struct OutputState
    {
        juce::String type, device; ///< empty: nothing open
        int pair = 0;              ///< the pair chosen on the pro type
        int bufferSize = 0;
        double sampleRate = 0.0;
        bool waiting = false;      ///< lost, and looked for
    };

    /** How long each kind of output call may take before it is named as not answering. */
    struct CallLimits
    {
        int startMs = 10000; ///< scanning every type and opening, with fallbacks
        int switchMs = 6000; ///< opening one device and waiting for its ports
        int listMs = 5000;   ///< asking every device for its channels
    };

    /** The headphone output as the message thread sees it: every call that may block on a device
        (opening, switching, listing, watching, closing) is handed to the output's DeviceThread,
        and what comes back (the list, toasts, the state) is delivered on the message thread. The
        message thread never waits for a device.

        The methods are for the message thread, except where they say otherwise.
    */
    class OutputControl : private juce::AudioIODeviceType::Listener
    {
    public:
        OutputControl (juce::AudioDeviceManager& deviceManager, UdpReceiver& receiver, MixerEngine& engine,
                       OutputWatcher::Probe probe, OutputWatcher::Timings timings = {}, CallLimits limits = {});
        ~OutputControl() override;

        /** Where toasts go (the main component's). */
        void setToastHandler (std::function<void (const juce::String&)> handler);

        /** Shows a toast through the handler, on the message thread; any thread. */
        void toast (const juce::String& text);

        /** Opens the output on the device thread with `open`, then keeps it: from then on the
            watch runs there. `open` may block; past its limit it is named in the audio log and a toast
            says that the output does not answer. */
        void start (std::function<void()> open);

        /** Hands any other call to the device thread. */
        void post (const juce::String& what, std::function<void()> call, int timeLimitMs = DeviceThread::defaultTimeLimitMs);

        //==============================================================================
        /** Asks for the list of outputs to be built again; `onNewList` hears when it is there. */
        void requestOutputList();

        /** The last list built (empty before the first). */
        juce::Array<OutputEntry> getOutputList() const;

        /** Called on the message thread whenever a new list is there, also after devices came or
            went once a list has been asked for; nullptr to stop. */
        void followOutputList (std::function<void()> onNewList);

        /** The entry of `list` that plays now, or -1 for an empty list. */
        int findCurrentOutputIndex (const juce::Array<OutputEntry>& list) const;

        /** Switches on the device thread; the outcome comes as a toast. */
        void selectAsioOutputPair (const juce::String& deviceName, int pair);

        int getAsioOutputPair() const { return switcher.asioOutputPair.load(); }

        /** True from a switch asked for until it has been carried out. */
        bool isSwitching() const noexcept { return switchesPending.load() > 0; }

        OutputState getState() const;

        /** Closes the output on the device thread (after `beforeClosing`, run there) and ends that
            thread, waiting at most `waitMs`. False when a call still hangs: the device manager is
            then in its hands and must not be destroyed; the process is to end instead. */
        bool stop (int waitMs, std::function<void()> beforeClosing = {});

        DeviceThread& getDeviceThread() noexcept { return thread; }

        /** Runs the work the devices' callbacks have handed over meanwhile; for a call on the
            device thread that waits for a device (see waitForConnection). */
        void runDeviceCallbacks() { thread.runQueued (deviceCallbackName); }

        /** The watch, once started; device thread only. */
        OutputWatcher* getWatcher() const noexcept { return watcher.get(); }

        /** What a call that hangs at start or in a switch says. */
        static juce::String notAnsweringMessage();

    private:
        static constexpr const char* deviceCallbackName = "device callback";

        void audioDeviceListChanged() override;
        void queueListing();
        void publish();

        juce::AudioDeviceManager& deviceManager;
        UdpReceiver& receiver;
        MixerEngine& engine;
        OutputWatcher::Probe probe;
        OutputWatcher::Timings timings;
        CallLimits limits;

        Switcher switcher;                      // device thread
        std::unique_ptr<OutputWatcher> watcher; // device thread
        bool listening = false;                 // device thread

        mutable std::mutex stateLock; // held only to copy
        OutputState state;
        juce::Array<OutputEntry> outputList;

        std::function<void()> onNewList;                  // message thread
        std::function<void (const juce::String&)> onToast; // message thread
        std::atomic<bool> listWanted { false }, listQueued { false };
        std::atomic<int> switchesPending { 0 };

        DeviceThread thread; // last, so that it ends before what its calls use

        JUCE_DECLARE_NON_COPYABLE (OutputControl)
    };
} // namespace output
