// A fault put into the app from outside, so that a soak run can show that its judge catches it
// (tools/soak preloads this library when TIDELARK_SOAK_BREAK names one of these). The app
// itself is left as it is; without the variable the library does nothing.
//
//   TIDELARK_SOAK_BREAK=leak     from TIDELARK_SOAK_BREAK_AT seconds on, 1.25 MB a second is
//                                taken and never given back
//   TIDELARK_SOAK_BREAK=stall    the message thread sleeps 7 s once, at that time
//   TIDELARK_SOAK_BREAK=sigterm  SIGTERM is never taken, so the app does not answer it
//   TIDELARK_SOAK_BREAK=layout   every layout file the app writes gets 70,000 blanks more
//   TIDELARK_SOAK_BREAK=crash    the app ends by SIGSEGV at that time

#include <dlfcn.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace
{
    enum class Fault
    {
        none,
        leak,
        stall,
        sigterm,
        layout,
        crash
    };

    Fault fault = Fault::none;
    std::chrono::steady_clock::time_point faultAt;
    std::atomic<bool> stalled { false };

    template <typename Fn>
    Fn next (const char* name)
    {
        return reinterpret_cast<Fn> (dlsym (RTLD_NEXT, name));
    }

    bool endsWith (const char* text, const char* tail)
    {
        const size_t n = std::strlen (text), m = std::strlen (tail);
        return n >= m && std::strcmp (text + n - m, tail) == 0;
    }

    __attribute__ ((constructor)) void chooseFault()
    {
        const char* name = std::getenv ("TIDELARK_SOAK_BREAK");
        const char* at = std::getenv ("TIDELARK_SOAK_BREAK_AT");

        if (name == nullptr)
            return;

        if (std::strcmp (name, "leak") == 0)
            fault = Fault::leak;
        else if (std::strcmp (name, "stall") == 0)
            fault = Fault::stall;
        else if (std::strcmp (name, "sigterm") == 0)
            fault = Fault::sigterm;
        else if (std::strcmp (name, "layout") == 0)
            fault = Fault::layout;
        else if (std::strcmp (name, "crash") == 0)
            fault = Fault::crash;

        faultAt = std::chrono::steady_clock::now() + std::chrono::milliseconds ((long) (1000.0 * (at != nullptr ? std::atof (at) : 0.0)));

        // The threads started here run before the app's main blocks its quit signals: they take
        // none, so that SIGTERM still reaches the app's own watcher.
        sigset_t all, previous;
        sigfillset (&all);
        sigdelset (&all, SIGSEGV);
        pthread_sigmask (SIG_BLOCK, &all, &previous);

        if (fault == Fault::crash)
        {
            std::thread ([]
                         {
                             std::this_thread::sleep_until (faultAt);
                             raise (SIGSEGV);
                         })
                .detach();
        }

        if (fault == Fault::leak)
        {
            std::thread ([]
                         {
                             std::this_thread::sleep_until (faultAt);

                             for (;;)
                             {
                                 // Touched, so that it counts as resident.
                                 constexpr size_t size = 128 * 1024;
                                 auto* lost = static_cast<char*> (std::malloc (size));

                                 if (lost != nullptr)
                                     std::memset (lost, 0x5a, size);

                                 std::this_thread::sleep_for (std::chrono::milliseconds (100));
                             }
                         })
                .detach();
        }

        pthread_sigmask (SIG_SETMASK, &previous, nullptr);
    }
} // namespace

extern "C"
{
    // The message thread (the process's first thread) waits in poll between its events.
    int poll (struct pollfd* fds, nfds_t n, int timeoutMs)
    {
        static const auto real = next<int (*) (struct pollfd*, nfds_t, int)> ("poll");

        if (fault == Fault::stall && ! stalled.load() && syscall (SYS_gettid) == getpid()
            && std::chrono::steady_clock::now() >= faultAt && ! stalled.exchange (true))
            std::this_thread::sleep_for (std::chrono::seconds (7));

        return real (fds, n, timeoutMs);
    }

    // The app's quit-signal thread waits for SIGTERM and SIGHUP here.
    int sigtimedwait (const sigset_t* set, siginfo_t* info, const struct timespec* timeout)
    {
        static const auto real = next<int (*) (const sigset_t*, siginfo_t*, const struct timespec*)> ("sigtimedwait");

        if (fault != Fault::sigterm)
            return real (set, info, timeout);

        sigset_t withoutTerm = *set;
        sigdelset (&withoutTerm, SIGTERM);
        return real (&withoutTerm, info, timeout);
    }

    // Settings are written to a temporary file, then renamed over the old one.
    int rename (const char* from, const char* to)
    {
        static const auto real = next<int (*) (const char*, const char*)> ("rename");

        if (fault == Fault::layout && to != nullptr && endsWith (to, "Layout.json"))
        {
            if (auto* f = std::fopen (from, "ab"))
            {
                char blanks[1000];
                std::memset (blanks, ' ', sizeof (blanks));

                for (int i = 0; i < 70; ++i)
                    std::fwrite (blanks, 1, sizeof (blanks), f);

                std::fclose (f);
            }
        }

        return real (from, to);
    }
}
