// The tap plug-in's audio callback at 128 frames, stereo, next to a bare copy of the same block
// (which the callback's measurement makes too, to hand it a fresh block): the difference is what
// the tap costs a host per block (gain glide, levels, one datagram queued).

#include "tap/TapCore.h"

#include <benchmark/benchmark.h>
#include <juce_audio_basics/juce_audio_basics.h>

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
        // As the plug-in's processBlock does.
        juce::ScopedNoDenormals noDenormals;
        tap::DatagramQueue queue (64);
        tap::TapEngine engine (queue);
        engine.prepare (48000.0, frames);

        // A fresh host block each time, as a host hands over: the tap works in place, so its own
        // output fed back in would fade through the gain changes into denormals and zeros, and
        // the figure would depend on how far it had faded.
        const std::vector<float> hostLeft (frames, 0.25f), hostRight (frames, -0.25f);
        std::vector<float> left (frames), right (frames);
        float* channels[] = { left.data(), right.data() };
        int block = 0;

        for (auto _ : state)
        {
            std::memcpy (left.data(), hostLeft.data(), sizeof (float) * frames);
            std::memcpy (right.data(), hostRight.data(), sizeof (float) * frames);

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
