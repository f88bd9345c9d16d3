// The tap's audio callback under the allocation and lock watch, with its sender thread running
// and a stream gain arriving in the middle.

#include "support/AllocationWatch.h"
#include "tap/TapLink.h"

#include <gtest/gtest.h>

TEST (TapRealTime, TheCallbackNeitherAllocatesNorLocks)
{
    tap::TapSettings settings;
    settings.id = tap::TapSettings::makeRandomId();
    TapLink link (settings, { 9, 9 }); // the discard port: nobody listens
    link.getEngine().prepare (48000.0, 4096);
    link.start();

    std::vector<float> left (4096, 0.25f), right (4096, -0.25f);
    float* channels[] = { left.data(), right.data() };

    watch::allocations = 0;
    watch::frees = 0;
    watch::locks = 0;

    for (int block = 0; block < 400; ++block)
    {
        if (block == 200)
            link.getEngine().setTargetGainDb (-6.0f);

        const int frames = block % 3 == 0 ? 4096 : 128; // split into datagrams too
        watch::Scope scope;
        link.getEngine().process (channels, 2, frames);
    }

    EXPECT_EQ (watch::allocations.load(), 0);
    EXPECT_EQ (watch::frees.load(), 0);
#if ! defined(__SANITIZE_THREAD__)
    EXPECT_EQ (watch::locks.load(), 0);
#endif
}
