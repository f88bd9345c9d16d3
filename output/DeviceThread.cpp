/*
 * Runs calls one at a time, in the order they were posted, on a thread of their own, and runs a
 * periodic tick when no call is waiting. Callers queue work through post() or a poster; run()
 * takes it out, notes in the shared state what is busy and since when, and runs it without the
 * lock. A timer compares those notes and the waiting calls with their time limits and reports the
 * ones overdue. The thread holds its own reference to the shared state, so it can outlast the
 * object when stop() gives up waiting for it.
 */
#include "output/DeviceThread.h"

#include "files/DiagnosticLog.h"
#include "platform/AudioServer.h"

#include <algorithm>
#include <chrono>
#include <vector>

namespace output
{
    namespace
    {
        // The lowest bit is forced on so that the result is never 0, the value that means "nothing
        // is running" in busySinceMs. The cost is at most one millisecond.
        uint32_t nowMs() { return juce::Time::getMillisecondCounter() | 1u; }
    } // namespace

    DeviceThread::DeviceThread()
    {
        thread = std::thread ([s = shared] { run (s); });
        // The id is stored because thread.get_id() no longer names the thread once it has been
        // joined or detached.
        threadId = thread.get_id();
        startTimer (100);
    }

    DeviceThread::~DeviceThread()
    {
        stop (0);
    }

    void DeviceThread::post (const juce::String& what, std::function<void()> call, int timeLimitMs, std::function<void()> late)
    {
        push (*shared, { what, std::move (call), timeLimitMs, std::move (late), nowMs(), false });
    }

    void DeviceThread::push (Shared& s, Call call)
    {
        // run() takes a call without a function to mean a tick, so such a call must not get into
        // the queue.
        if (call.run == nullptr)
            return;

        {
            std::lock_guard<std::mutex> hold (s.lock);

            // Once stop() has begun, new calls are dropped silently; neither the call nor its late
            // handler will run.
            if (s.stopping)
                return;

            s.calls.push_back (std::move (call));
        }

        s.wake.notify_one();
    }

    std::function<void (std::function<void()>)> DeviceThread::makePoster (const juce::String& what)
    {
        // The poster captures the shared state and not this, so it may be kept and used after the
        // object is gone. The posting time is taken at each use, not when the poster is made.
        return [s = shared, what] (std::function<void()> call) { push (*s, { what, std::move (call), defaultTimeLimitMs, {}, nowMs(), false }); };
    }

    void DeviceThread::runQueued (const juce::String& what)
    {
        jassert (isThisThread());

        // The search starts again from the front each time, so matching calls run in posting
        // order, ahead of others in the queue, and one added meanwhile by a running call is
        // included. The lock is released before each call, as the mutex is not recursive and the
        // call may want to post.
        for (;;)
        {
            std::function<void()> call;

            {
                std::lock_guard<std::mutex> hold (shared->lock);
                auto it = std::find_if (shared->calls.begin(), shared->calls.end(), [&] (const Call& c) { return c.what == what; });

                if (it == shared->calls.end())
                    return;

                call = std::move (it->run);
                shared->calls.erase (it);
            }

            call();
        }
    }

    void DeviceThread::setTick (std::function<void()> tick, int everyMs)
    {
        {
            std::lock_guard<std::mutex> hold (shared->lock);
            shared->tick = std::move (tick);
            shared->tickMs = everyMs;
        }

        // Waking the thread makes it look at the new tick, but the due time already set stays: a
        // shorter interval takes effect only after the next tick.
        shared->wake.notify_one();
    }

    void DeviceThread::toMessageThread (std::function<void()> fn)
    {
        juce::MessageManager::callAsync ([flag = alive, fn = std::move (fn)]
                                         {
                                             // The flag is read when the message thread gets here,
                                             // not when fn was handed over, so callbacks still
                                             // pending when stop() clears it are dropped.
                                             if (*flag)
                                                 fn();
                                         });
    }

    bool DeviceThread::isThisThread() const noexcept
    {
        return std::this_thread::get_id() == threadId;
    }

    bool DeviceThread::stop (int waitMs, std::function<void()> last)
    {
        stopTimer();
        *alive = false;

        // After an earlier stop() there is nothing left to join, so the destructor's own call ends
        // here.
        if (! thread.joinable())
            return true;

        bool ended = false;
        juce::String busy;

        {
            std::unique_lock<std::mutex> hold (shared->lock);
            // Waiting calls are discarded, and only the last one is queued in their place. It has
            // to go in before the thread sees stopping, which holding the lock ensures.
            shared->calls.clear();

            if (last != nullptr && ! shared->stopping)
                shared->calls.push_back ({ "stop", std::move (last), waitMs, {}, nowMs(), false });

            shared->stopping = true;
            shared->tick = nullptr;
            shared->wake.notify_one();
            // The wait releases the lock, without which run() could not finish its work and set
            // finished.
            ended = shared->ended.wait_for (hold, std::chrono::milliseconds (waitMs), [this] { return shared->finished; });
            busy = shared->busyWhat;
        }

        if (ended)
        {
            thread.join();
            return true;
        }

        diagnostics::append (diagnostics::audioLogName, "--- output call left running at exit ---\ncall=" + busy + "\n");
        // A joinable std::thread terminates the program when destroyed, so one that is still stuck
        // in a call is detached.
        thread.detach();
        return false;
    }

    void DeviceThread::run (std::shared_ptr<Shared> s)
    {
        juce::Thread::setCurrentThreadName ("TideLark output");
        const platform::DeviceThreadScope scope;
        auto nextTick = std::chrono::steady_clock::now();

        for (;;)
        {
            Call call;
            std::function<void()> tick;

            {
                std::unique_lock<std::mutex> hold (s->lock);

                for (;;)
                {
                    // The order of these checks matters: calls come before stopping, so the last
                    // call of stop() still runs, and before the tick, so a due tick waits until
                    // the queue is empty.
                    if (! s->calls.empty())
                    {
                        call = std::move (s->calls.front());
                        s->calls.pop_front();
                        break;
                    }

                    if (s->stopping)
                    {
                        s->finished = true;
                        s->ended.notify_all();
                        return;
                    }

                    if (s->tick != nullptr && std::chrono::steady_clock::now() >= nextTick)
                    {
                        tick = s->tick;
                        // The next tick is counted from now and not from the missed due time, so
                        // ticks delayed by a long call are not made up in a burst.
                        nextTick = std::chrono::steady_clock::now() + std::chrono::milliseconds (s->tickMs);
                        break;
                    }

                    if (s->tick != nullptr)
                        s->wake.wait_until (hold, nextTick);
                    else
                        s->wake.wait (hold);
                }

                // A call's limit runs from when it was queued; a tick's from when it starts.
                s->busyWhat = call.run != nullptr ? call.what : juce::String ("tick");
                s->busyLate = std::move (call.late);
                s->busyLimitMs = call.run != nullptr ? call.timeLimitMs : defaultTimeLimitMs;
                // A call already reported while it waited keeps its mark, so the watch does not
                // name it twice, yet its late answer is still logged.
                s->lateReported = call.lateReported;
                s->busySinceMs = call.run != nullptr ? call.postedMs : nowMs();
            }

            if (call.run != nullptr)
                call.run();
            else
                tick();

            bool answeredLate = false;
            juce::String what;

            {
                std::lock_guard<std::mutex> hold (s->lock);
                // Zero tells the watch that nothing is running; busyWhat is left in place for the
                // log entry below.
                s->busySinceMs = 0;
                s->busyLate = nullptr;
                answeredLate = s->lateReported.exchange (false);
                what = s->busyWhat;
            }

            if (answeredLate)
                diagnostics::append (diagnostics::audioLogName, "--- output call answered late ---\ncall=" + what + "\n");
        }
    }

    void DeviceThread::timerCallback()
    {
        // The watch: a call past its limit, whether it runs or still waits behind one that does,
        // is named once, and whoever asked for it is told.
        struct Overdue
        {
            juce::String what;
            int limitMs;
            std::function<void()> late;
        };

        std::vector<Overdue> overdue;
        const auto now = nowMs();

        {
            std::lock_guard<std::mutex> hold (shared->lock);

            if (const auto since = shared->busySinceMs.load();
                since != 0 && ! shared->lateReported.load() && now - since > (uint32_t) shared->busyLimitMs.load())
            {
                shared->lateReported = true;
                overdue.push_back ({ shared->busyWhat, shared->busyLimitMs.load(), shared->busyLate });
            }

            for (auto& call : shared->calls)
            {
                // With a limit of 2000 ms, a call stuck behind one that takes 5 seconds is
                // reported about 2 seconds after it was posted, though it has not started. It
                // stays in the queue and still runs in its turn.
                if (! call.lateReported && now - call.postedMs > (uint32_t) call.timeLimitMs)
                {
                    call.lateReported = true;
                    overdue.push_back ({ call.what, call.timeLimitMs, call.late });
                }
            }
        }

        // Logging and the late handlers come after the lock is released, so a handler may post a
        // new call without deadlocking.
        for (auto& call : overdue)
        {
            diagnostics::append (diagnostics::audioLogName,
                                 "--- output call not answering ---\ncall=" + call.what + "\nlimitMs=" + juce::String (call.limitMs) + "\n");

            if (call.late != nullptr)
                call.late();
        }
    }
} // namespace output
