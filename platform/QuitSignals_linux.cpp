/*
 * Turns SIGTERM and SIGHUP into calls on a dedicated thread, and ends the process when the quit
 * they ask for takes too long. Blocking comes first: a blocked signal stays pending until the
 * watcher's thread collects it with sigtimedwait. The first signal fixes the deadline, and
 * destroying the watcher sets `stopping`, which keeps the thread from forcing the exit.
 */
#include "platform/QuitSignals.h"

#include <csignal>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace platform
{
    namespace
    {
        sigset_t quitSignals()
        {
            sigset_t set;
            sigemptyset (&set);
            sigaddset (&set, SIGTERM);
            sigaddset (&set, SIGHUP);
            return set;
        }

        // Runs in the child right after fork, so the unblocked mask is what a following exec
        // passes on; the parent's mask is untouched.
        void releaseQuitSignalsInChild()
        {
            const auto set = quitSignals();
            pthread_sigmask (SIG_UNBLOCK, &set, nullptr);
        }
    } // namespace

    void holdQuitRequests()
    {
        const auto set = quitSignals();
        // The mask belongs to the calling thread and is copied to threads it creates later. A
        // thread started earlier could still take the signal, and its default action ends the
        // process.
        pthread_sigmask (SIG_BLOCK, &set, nullptr);

        // A blocked mask survives exec; the programs this one starts (curl) must stay killable.
        static const bool childrenReleased = (pthread_atfork (nullptr, nullptr, releaseQuitSignalsInChild) == 0);
        juce::ignoreUnused (childrenReleased);
    }

    QuitRequestWatcher::QuitRequestWatcher (std::function<void()> onQuitRequest, std::function<void()> onDeadline, int deadlineMs)
        : callback (std::move (onQuitRequest)), deadlineCallback (std::move (onDeadline)), deadline (deadlineMs)
    {
        thread = std::thread ([this]
                              {
                                  using namespace std::chrono;
                                  pthread_setname_np (pthread_self(), "Quit requests");
                                  const auto set = quitSignals();
                                  pthread_sigmask (SIG_BLOCK, &set, nullptr);

                                  std::optional<steady_clock::time_point> quitBy;

                                  // Woken every 100 ms to see whether it should end, and at the
                                  // deadline once a quit was asked for.
                                  while (! stopping)
                                  {
                                      nanoseconds wait = milliseconds (100);

                                      // With 30 ms left the wait is 30 ms, with 5 s left it stays
                                      // 100 ms, and past the deadline it is zero. It never reaches
                                      // a second, so tv_sec can stay 0.
                                      if (quitBy)
                                          wait = std::clamp<nanoseconds> (*quitBy - steady_clock::now(), nanoseconds::zero(), wait);

                                      const timespec timeout { 0, (long) wait.count() };

                                      if (::sigtimedwait (&set, nullptr, &timeout) > 0 && ! stopping)
                                      {
                                          // Later signals call back again but do not extend the
                                          // deadline.
                                          if (! quitBy)
                                              quitBy = steady_clock::now() + milliseconds (deadline);

                                          // Runs on this thread, so the deadline is not checked
                                          // until it returns.
                                          callback();
                                      }

                                      if (quitBy && steady_clock::now() >= *quitBy && ! stopping)
                                      {
                                          // The normal quit has not ended in time: the thread it
                                          // runs on is stuck or far behind. Should the gains hang
                                          // as well, the process still ends.
                                          std::thread ([] { std::this_thread::sleep_for (milliseconds (500)); std::_Exit (1); }).detach();

                                          if (deadlineCallback)
                                              deadlineCallback();

                                          // _Exit skips static destructors and atexit handlers,
                                          // which could wait for the stuck thread.
                                          std::_Exit (1);
                                      }
                                  }
                              });
    }

    QuitRequestWatcher::~QuitRequestWatcher()
    {
        // Must precede the join, which waits for the current wait or callback to finish;
        // destroying the watcher from its own callback would make the thread join itself.
        stopping = true;
        thread.join();
    }
} // namespace platform
