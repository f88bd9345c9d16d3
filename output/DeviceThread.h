#pragma once

#include <juce_events/juce_events.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace output
{
    /** The one thread that makes the output's blocking calls: opening, closing and scanning
        devices, and with JACK the clients each of those opens. A sound server that does not
        answer holds this thread and nothing else; the message thread hands calls over and is
        told the outcome, and never waits for one.

        Calls run one after another, in the order given. Between them the thread runs its tick
        (the output's watch). Each call has a time limit: one that overruns it is named in the
        audio log and its `late` handler runs on the message thread, once. The calls after it
        wait, since the devices are in its hands.

        A call still running when the thread stops is left to itself (stop() says so), and the
        thread's own records stay alive with it.
    */
    class DeviceThread : private juce::Timer
    {
    public:
        static constexpr int defaultTimeLimitMs = 5000;

        DeviceThread();
        ~DeviceThread() override;

        /** Queues a call. `late` (optional) runs on the message thread, once, if the call has not
            returned `timeLimitMs` after it was queued, whether it runs or still waits its turn. */
        void post (const juce::String& what, std::function<void()> call, int timeLimitMs = defaultTimeLimitMs,
                   std::function<void()> late = {});

        /** A way to queue calls that stays safe to use after this object has gone (the calls are
            then dropped): for device callbacks that may outlive it. Any thread. */
        std::function<void (std::function<void()>)> makePoster (const juce::String& what);

        /** Runs, at once and in order, the queued calls handed over through makePoster (what) —
            the work a device's callbacks bring — from inside a call that waits for them (a device
            whose ports connect a moment after it opened). Device thread only. */
        void runQueued (const juce::String& what);

        /** Sets what the thread runs every `everyMs` while no call is queued (nullptr: nothing). */
        void setTick (std::function<void()> tick, int everyMs);

        /** Runs `fn` on the message thread later, unless this object is gone by then. Any thread. */
        void toMessageThread (std::function<void()> fn);

        /** True on the device thread itself. */
        bool isThisThread() const noexcept;

        /** True while a call runs past its time limit. */
        bool isLate() const noexcept { return shared->lateReported.load(); }

        /** Ends the thread: drops the calls still queued, runs `last` (optional) after the call in
            hand, and waits at most `waitMs` for the end; false when a call still runs (the thread
            is then left to it). Message thread. */
        bool stop (int waitMs, std::function<void()> last = {});

    private:
        struct Call
        {
            juce::String what;
            std::function<void()> run;
            int timeLimitMs = defaultTimeLimitMs;
            std::function<void()> late;
            uint32_t postedMs = 0;
            bool lateReported = false; // already named while it waited its turn
        };

        /** What the thread shares with its owner; it outlives the owner when a call hangs. */
        struct Shared
        {
            std::mutex lock;
            std::condition_variable wake;
            std::deque<Call> calls;
            std::function<void()> tick;
            int tickMs = 0;
            bool stopping = false, finished = false;
            std::condition_variable ended;

            // The call in hand, for the watch on the message thread.
            std::atomic<uint32_t> busySinceMs { 0 };
            std::atomic<int> busyLimitMs { 0 };
            std::atomic<bool> lateReported { false };
            juce::String busyWhat;
            std::function<void()> busyLate;
        };

        static void run (std::shared_ptr<Shared> shared);
        static void push (Shared& shared, Call call);
        void timerCallback() override;

        std::shared_ptr<Shared> shared = std::make_shared<Shared>();
        std::shared_ptr<bool> alive = std::make_shared<bool> (true);
        std::thread thread;
        std::thread::id threadId;

        JUCE_DECLARE_NON_COPYABLE (DeviceThread)
    };
} // namespace output
