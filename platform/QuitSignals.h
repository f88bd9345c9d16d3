#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <thread>

/** Quit requests from outside (signals on POSIX), taken on a thread of their own. */
namespace platform
{
    /** Keeps the signals that ask the process to quit (SIGTERM and SIGHUP on POSIX) from
        ending it at once. Call it first thing in main, before any thread starts, so that every
        thread inherits it; a QuitRequestWatcher then receives them. Programs started later as
        child processes get the usual behaviour back. */
    void holdQuitRequests();

    /** Receives the held quit signals on a thread of its own and calls `onQuitRequest` there,
        once per signal, until it is destroyed.

        A quit must not depend on a thread that may be stuck: when the watcher still exists
        `deadlineMs` after the first signal, it calls `onDeadline` on its own thread and ends the
        process with exit code 1, within half a second more even if `onDeadline` hangs. So
        destroy it once the normal quit has done its work, and let `onDeadline` do only what may
        run beside whatever the other threads are doing. */
    class QuitRequestWatcher
    {
    public:
        QuitRequestWatcher (std::function<void()> onQuitRequest, std::function<void()> onDeadline, int deadlineMs);
        ~QuitRequestWatcher();

    private:
        std::function<void()> callback, deadlineCallback;
        const int deadline;
        std::atomic<bool> stopping { false };
        std::thread thread;

        JUCE_DECLARE_NON_COPYABLE (QuitRequestWatcher)
    };
} // namespace platform
