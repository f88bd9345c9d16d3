#pragma once

#include <atomic>
#include <cstdint>

/** Counts the allocations, frees and locks made by the thread that is being watched. The
    counters are kept by replacements of the global allocation functions and of
    pthread_mutex_lock, which exist only in the binary that links tests/engine/RealTimeTests.cpp. */
namespace watch
{
    // Defined here with a constant initialiser, so that no file reaches it through a
    // thread-local wrapper call (which the sanitizer builds saw return null).
    inline thread_local bool active = false;
    extern std::atomic<int> allocations, frees, locks;
    extern std::atomic<int64_t> bytes;

    struct Scope
    {
        Scope() { active = true; }
        ~Scope() { active = false; }
    };
} // namespace watch
