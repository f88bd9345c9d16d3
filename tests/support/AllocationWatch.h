#pragma once

#include <atomic>
#include <cstdint>

/** Counts the allocations, frees and locks made by the thread that is being watched. The
    counters are kept by replacements of the global allocation functions and of
    pthread_mutex_lock, which exist only in the binary that links tests/engine/RealTimeTests.cpp. */
namespace watch
{
    extern thread_local bool active;
    extern std::atomic<int> allocations, frees, locks;
    extern std::atomic<int64_t> bytes;

    struct Scope
    {
        Scope() { active = true; }
        ~Scope() { active = false; }
    };
} // namespace watch
