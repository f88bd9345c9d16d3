// Proof that the audio callback neither allocates nor locks. This file replaces the global
// allocation functions and pthread_mutex_lock for its whole test binary, and counts calls
// made from the thread that is being watched.

#include "EngineFixture.h"
#include "support/AllocationWatch.h"

#include <atomic>
#include <cstdlib>
#include <dlfcn.h>
#include <new>
#include <pthread.h>

namespace watch
{
    std::atomic<int> allocations { 0 }, frees { 0 }, locks { 0 };
    std::atomic<int64_t> bytes { 0 };
} // namespace watch

void* operator new (std::size_t size)
{
    if (watch::active)
    {
        ++watch::allocations;
        watch::bytes += (int64_t) size;
    }

    if (auto* p = std::malloc (size == 0 ? 1 : size))
        return p;

    throw std::bad_alloc();
}

void* operator new[] (std::size_t size) { return operator new (size); }

void operator delete (void* p) noexcept
{
    if (watch::active && p != nullptr)
        ++watch::frees;

    std::free (p);
}

void operator delete[] (void* p) noexcept { operator delete (p); }
void operator delete (void* p, std::size_t) noexcept { operator delete (p); }
void operator delete[] (void* p, std::size_t) noexcept { operator delete (p); }

#if ! defined(__SANITIZE_THREAD__)
extern "C" int pthread_mutex_lock (pthread_mutex_t* mutex)
{
    using Lock = int (*) (pthread_mutex_t*);
    static const auto real = reinterpret_cast<Lock> (dlsym (RTLD_NEXT, "pthread_mutex_lock"));

    if (watch::active)
        ++watch::locks;

    return real (mutex);
}
#endif

//==============================================================================
TEST (RealTime, TheCallbackNeitherAllocatesNorLocks)
{
    EngineFixture f;
    std::vector<ChannelState*> taps;

    for (int i = 0; i < 16; ++i)
    {
        taps.push_back (f.addTap (i + 1, i % 2 + 1, i == 15 ? 6 : 1 + i % 5));
        taps.back()->delayMs = 2.5f * (float) i;
        taps.back()->pan = -0.5f;
    }

    taps[3]->solo = true;
    taps[4]->muted = true;

    auto set = std::make_unique<FilterSet>();
    set->preampGain = 0.7f;
    set->cascade.resize (10);
    f.engine.correction.install (std::move (set));
    f.engine.setCorrectionMaster (true);
    f.engine.setCorrectionEnabledA (true);
    f.engine.setCorrectionEnabledB (true);

    constexpr int n = 128;
    juce::AudioBuffer<float> buffer (2, n);
    const juce::AudioSourceChannelInfo info (&buffer, 0, n);

    auto feed = [&]
    {
        for (auto* tap : taps)
            f.pushConstant (tap, n, 0.01f);
    };

    // Warm-up: one block per tap, so every tap has been seen once.
    feed();
    f.engine.getNextAudioBlock (info);

    // Release the hold path and post a reset, so those requests are exercised too.
    f.engine.releaseStartupHold();

    for (bool live : { false, true })
    {
        f.engine.liveMode = live;

        for (int block = 0; block < 1000; ++block)
        {
            feed();
            watch::Scope scope;
            f.engine.getNextAudioBlock (info);
        }
    }

    EXPECT_EQ (watch::allocations.load(), 0);
    EXPECT_EQ (watch::frees.load(), 0);
#if ! defined(__SANITIZE_THREAD__)
    EXPECT_EQ (watch::locks.load(), 0);
#endif
    EXPECT_GT (taps[15]->meterDb.load(), -100.0f) << "the mix ran";
}

TEST (RealTime, TheWatchSeesAllocationsAndLocks)
{
    // The instruments themselves must work, or the test above proves nothing.
    std::mutex m;
    {
        watch::Scope scope;
        auto p = std::make_unique<int> (1);
        std::lock_guard<std::mutex> lock (m);
    }

    EXPECT_GE (watch::allocations.load(), 1);
#if ! defined(__SANITIZE_THREAD__)
    EXPECT_GE (watch::locks.load(), 1);
#endif
}
