// The tap plug-in's audio callback at 128 frames, stereo, next to a bare copy of the same block:
// the difference is what the tap costs a host per block (gain glide, levels, one datagram queued).

#include "tap/TapCore.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace
{
    constexpr int frames = 128;

    void tapBareCopy (benchmark::State& state)
    {
        std::vector<float> in (2 * frames, 0.25f), out (2 * frames);

        for (auto _ : state)
        {
            std::memcpy (out.data(), in.data(), sizeof (float) * in.size());
            benchmark::DoNotOptimize (out.data());
            benchmark::ClobberMemory();
        }
    }

    void tapCallback (benchmark::State& state)
    {
        tap::DatagramQueue queue (64);
        tap::TapEngine engine (queue);
        engine.prepare (48000.0, frames);
        std::vector<float> left (frames, 0.25f), right (frames, -0.25f);
        float* channels[] = { left.data(), right.data() };
        int block = 0;

        for (auto _ : state)
        {
            // A gain change now and then keeps the glide in the measurement.
            if (++block % 64 == 0)
                engine.setTargetGainDb ((block / 64) % 2 == 0 ? 0.0f : -6.0f);

            engine.process (channels, 2, frames);
            benchmark::DoNotOptimize (left.data());

            // The sender thread's part is only to make room (a few nanoseconds per block amortised).
            if (queue.getNumReady() > 48)
                queue.popAll ([] (const uint8_t*, size_t) {});
        }
    }
} // namespace

BENCHMARK (tapBareCopy);
BENCHMARK (tapCallback);
