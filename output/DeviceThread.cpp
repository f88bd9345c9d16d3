#include "output/DeviceThread.h"

#include "files/DiagnosticLog.h"

#include <chrono>

namespace output
{
    namespace
    {
        uint32_t nowMs() { return juce::Time::getMillisecondCounter() | 1u; }
    } // namespace

    DeviceThread::DeviceThread()
    {
        thread = std::thread ([s = shared] { run (s); });
        threadId = thread.get_id();
        startTimer (100);
    }

    DeviceThread::~DeviceThread()
    {
        stop (0);
    }

    void DeviceThread::post (const juce::String& what, std::function<void()> call, int timeLimitMs, std::function<void()> late)
    {
        {
            std::lock_guard<std::mutex> hold (shared->lock);

            if (shared->stopping)
                return;

            shared->calls.push_back ({ what, std::move (call), timeLimitMs, std::move (late) });
        }

        shared->wake.notify_one();
    }

    void DeviceThread::setTick (std::function<void()> tick, int everyMs)
    {
        {
            std::lock_guard<std::mutex> hold (shared->lock);
            shared->tick = std::move (tick);
            shared->tickMs = everyMs;
        }

        shared->wake.notify_one();
    }

    void DeviceThread::toMessageThread (std::function<void()> fn)
    {
        juce::MessageManager::callAsync ([flag = alive, fn = std::move (fn)]
                                         {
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

        if (! thread.joinable())
            return true;

        bool ended = false;
        juce::String busy;

        {
            std::unique_lock<std::mutex> hold (shared->lock);
            shared->calls.clear();

            if (last != nullptr && ! shared->stopping)
                shared->calls.push_back ({ "stop", std::move (last), waitMs, {} });

            shared->stopping = true;
            shared->tick = nullptr;
            shared->wake.notify_one();
            ended = shared->ended.wait_for (hold, std::chrono::milliseconds (waitMs), [this] { return shared->finished; });
            busy = shared->busyWhat;
        }

        if (ended)
        {
            thread.join();
            return true;
        }

        diagnostics::append (diagnostics::audioLogName, "--- output call left running at exit ---\ncall=" + busy + "\n");
        thread.detach();
        return false;
    }

    void DeviceThread::run (std::shared_ptr<Shared> s)
    {
        juce::Thread::setCurrentThreadName ("TideLark output");
        auto nextTick = std::chrono::steady_clock::now();

        for (;;)
        {
            Call call;
            std::function<void()> tick;

            {
                std::unique_lock<std::mutex> hold (s->lock);

                for (;;)
                {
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
                        nextTick = std::chrono::steady_clock::now() + std::chrono::milliseconds (s->tickMs);
                        break;
                    }

                    if (s->tick != nullptr)
                        s->wake.wait_until (hold, nextTick);
                    else
                        s->wake.wait (hold);
                }

                s->busyWhat = call.run != nullptr ? call.what : juce::String ("tick");
                s->busyLate = std::move (call.late);
                s->busyLimitMs = call.run != nullptr ? call.timeLimitMs : defaultTimeLimitMs;
                s->lateReported = false;
                s->busySinceMs = nowMs();
            }

            if (call.run != nullptr)
                call.run();
            else
                tick();

            {
                std::lock_guard<std::mutex> hold (s->lock);
                s->busySinceMs = 0;
                s->busyLate = nullptr;

                if (s->lateReported.exchange (false))
                    diagnostics::append (diagnostics::audioLogName, "--- output call answered late ---\ncall=" + s->busyWhat + "\n");
            }
        }
    }

    void DeviceThread::timerCallback()
    {
        // The watch: a call past its limit is named once, and whoever asked for it is told.
        const auto since = shared->busySinceMs.load();

        if (since == 0 || shared->lateReported.load() || nowMs() - since <= (uint32_t) shared->busyLimitMs.load())
            return;

        juce::String what;
        std::function<void()> late;

        {
            std::lock_guard<std::mutex> hold (shared->lock);

            if (shared->busySinceMs.load() != since || shared->lateReported.load())
                return;

            shared->lateReported = true;
            what = shared->busyWhat;
            late = shared->busyLate;
        }

        diagnostics::append (diagnostics::audioLogName,
                             "--- output call not answering ---\ncall=" + what + "\nlimitMs=" + juce::String (shared->busyLimitMs.load()) + "\n");

        if (late != nullptr)
            late();
    }
} // namespace output
