/*
 * Keeps calls that can block on a sound device away from the message thread. Opening, switching,
 * listing and closing are posted as closures to the device thread, which does the work through the
 * device manager, the switcher and the watcher. Results come back two ways: a state and a list
 * copied under one mutex, and handlers run on the message thread. A start installs the watcher and
 * its periodic check; a stop removes the listener and the watcher before it closes the device.
 */
#include "output/OutputControl.h"

#include "platform/Utf8.h"

#include <cstdio>
#include <cstdlib>

namespace output
{
    // The toast lambda uses `thread`, which is declared last and so not built yet at this point.
    // The switcher only stores the lambda here; it may be called once construction has ended.
    OutputControl::OutputControl (juce::AudioDeviceManager& dm, UdpReceiver& r, MixerEngine& e, OutputWatcher::Probe p,
                                  OutputWatcher::Timings t, CallLimits l)
        : deviceManager (dm),
          receiver (r),
          engine (e),
          probe (std::move (p)),
          timings (t),
          limits (l),
          switcher (dm, r, [this] (const juce::String& text) { toast (text); })
    {
        // What a device's callbacks bring (its ports connected, its server gone) is done on the
        // device thread too, never beside a call there.
        if (auto* manager = dynamic_cast<OutputDeviceManager*> (&deviceManager))
            manager->setDeviceCallPoster (thread.makePoster (deviceCallbackName));

        // The switcher's wait for ports occupies the device thread, so callbacks queued there
        // could not run until it gave up. Running them between its polls lets the wait see what
        // they change.
        switcher.whileWaiting = [this] { runDeviceCallbacks(); };
    }

    OutputControl::~OutputControl()
    {
        // A call that still hangs holds the devices and this object: nothing may be taken apart
        // under it. The program's quit never gets here in that case (it ends the process).
        if (! stop (2000))
        {
            std::fputs ("TideLark: the output's device thread does not answer; ending the process\n", stderr);
            std::abort();
        }
    }

    juce::String OutputControl::notAnsweringMessage()
    {
        return utf8 (u8"耳机输出没有响应，请检查音频服务");
    }

    void OutputControl::setToastHandler (std::function<void (const juce::String&)> handler)
    {
        onToast = std::move (handler);
    }

    void OutputControl::toast (const juce::String& text)
    {
        // `onToast` is read inside the posted lambda, so it is touched on the message thread only
        // and needs no lock. The text is captured by value because the caller's string may be gone
        // by then.
        thread.toMessageThread ([this, text]
                                {
                                    if (onToast != nullptr)
                                        onToast (text);
                                });
    }

    //==============================================================================
    void OutputControl::start (std::function<void()> open)
    {
        thread.post ("open output", [this, open = std::move (open)]
                     {
                         if (open != nullptr)
                             open();

                         // From here on the output that plays is kept: lost, it is waited for, not replaced.
                         watcher = std::make_unique<OutputWatcher> (deviceManager, receiver, engine, probe, timings);
                         watcher->setToastHandler ([this] (const juce::String& text) { toast (text); });

                         publish();

                         // Set from inside the call, once the watcher exists, because the tick
                         // uses it without a null check.
                         thread.setTick ([this]
                                         {
                                             watcher->check();
                                             publish();
                                         },
                                         watcher->getCheckIntervalMs());
                     },
                     limits.startMs,
                     [this] { toast (notAnsweringMessage()); });
    }

    void OutputControl::post (const juce::String& what, std::function<void()> call, int timeLimitMs)
    {
        thread.post (what, std::move (call), timeLimitMs);
    }

    void OutputControl::publish()
    {
        // Gathered into a local first, so that the lock covers one assignment and getState() does
        // not wait while a device is asked. With no device open the names stay empty and the size
        // and rate 0.
        OutputState now;

        if (auto* device = deviceManager.getCurrentAudioDevice())
        {
            now.type = deviceManager.getCurrentAudioDeviceType();
            now.device = device->getName();
            now.bufferSize = device->getCurrentBufferSizeSamples();
            now.sampleRate = device->getCurrentSampleRate();
        }

        now.pair = switcher.asioOutputPair.load();
        now.waiting = watcher != nullptr && watcher->isWaiting();

        std::lock_guard<std::mutex> hold (stateLock);
        state = now;
    }

    OutputState OutputControl::getState() const
    {
        std::lock_guard<std::mutex> hold (stateLock);
        return state;
    }

    //==============================================================================
    void OutputControl::requestOutputList()
    {
        listWanted = true;
        queueListing();
    }

    void OutputControl::followOutputList (std::function<void()> handler)
    {
        onNewList = std::move (handler);
    }

    juce::Array<OutputEntry> OutputControl::getOutputList() const
    {
        std::lock_guard<std::mutex> hold (stateLock);
        return outputList;
    }

    void OutputControl::audioDeviceListChanged()
    {
        // Any thread. Devices came or went: a list already asked for is built again.
        if (listWanted.load())
            queueListing();
    }

    void OutputControl::queueListing()
    {
        // Changes that come in a burst make one listing.
        if (listQueued.exchange (true))
            return;

        thread.post ("list outputs", [this]
                     {
                         // Cleared before the scan rather than after it, so that a change arriving
                         // while the list is built queues one more listing instead of being lost.
                         listQueued = false;

                         // Devices that come and go are heard from the first list on.
                         if (! listening)
                             addDeviceListListener (deviceManager, this);

                         listening = true;
                         auto list = switcher.buildOutputList();

                         {
                             std::lock_guard<std::mutex> hold (stateLock);
                             outputList = std::move (list);
                         }

                         publish();
                         // Comes after the list is stored, so that a handler calling
                         // getOutputList() gets the new one.
                         thread.toMessageThread ([this]
                                                 {
                                                     if (onNewList != nullptr)
                                                         onNewList();
                                                 });
                     },
                     limits.listMs);
    }

    int OutputControl::findCurrentOutputIndex (const juce::Array<OutputEntry>& list) const
    {
        const auto now = getState();
        return findOutputIndex (list, now.device, now.pair);
    }

    void OutputControl::selectAsioOutputPair (const juce::String& deviceName, int pair)
    {
        // Counted before the call is posted, so isSwitching() is true at once. A counter keeps it
        // true through two quick switches: 2, then 1 after the first, 0 after the second.
        ++switchesPending;

        thread.post ("switch output", [this, deviceName, pair]
                     {
                         switcher.selectAsioOutputPair (deviceName, pair);
                         // Published before the count drops, so that whoever sees the switch ended
                         // also finds its state.
                         publish();
                         --switchesPending;
                     },
                     limits.switchMs,
                     [this] { toast (switchFailedMessage()); });
    }

    //==============================================================================
    bool OutputControl::stop (int waitMs, std::function<void()> beforeClosing)
    {
        // What listens to and watches the devices goes first, then the caller's own step, and the
        // close comes last. The watcher is then gone before the device is closed on purpose.
        return thread.stop (waitMs, [this, before = std::move (beforeClosing)]
                            {
                                if (listening)
                                    removeDeviceListListener (deviceManager, this);

                                listening = false;
                                watcher = nullptr;

                                if (before != nullptr)
                                    before();

                                deviceManager.closeAudioDevice();
                            });
    }
} // namespace output
