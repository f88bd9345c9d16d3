// Cost of resampling::process for 1 and 64 stereo taps, 128 output frames each, for the drift
// class (48 -> 48 kHz at 1.0002) and for 44.1 -> 48 kHz (with 100 ppm of drift). Each tap keeps
// its own position and, as in the engine, its pointers move on by the whole frames consumed,
// so the phases wander like real taps'. Counters:
//   ns/tap    - nanoseconds per stereo tap per 128-frame block
//   64taps%   - 64 such taps' share of the block's real-time budget at 48 kHz (goal: 10 %)

#include "engine/Resampler.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <random>
#include <vector>

namespace
{
    constexpr int blockFrames = 128;

    struct Tap
    {
        std::vector<float> left, right;
        double pos = 0.0;
        int offset = 0;
    };

    void resampleTaps (benchmark::State& state)
    {
        const bool from44k = state.range (0) != 0;
        const int numTaps = (int) state.range (1);

        const resampling::Kernel kernel (from44k ? 44100.0 : 48000.0, 48000.0);
        const double step = kernel.getNominalStep() * (from44k ? 1.0001 : 1.0002);
        const int H = kernel.getHalfLength();

        // Room for many blocks; when a tap reaches the end it starts over from the beginning.
        constexpr int planeFrames = 4096;
        std::mt19937 random (1);
        std::uniform_real_distribution<float> noise (-0.5f, 0.5f);
        std::vector<Tap> taps ((size_t) numTaps);

        for (auto& t : taps)
        {
            t.left.resize (planeFrames);
            t.right.resize (planeFrames);

            for (int i = 0; i < planeFrames; ++i)
            {
                t.left[(size_t) i] = noise (random);
                t.right[(size_t) i] = noise (random);
            }

            t.pos = std::uniform_real_distribution<double> (0.0, 1.0) (random);
            t.offset = H;
        }

        std::vector<float> out (2 * blockFrames);
        using clock = std::chrono::steady_clock;
        double seconds = 0.0;

        for (auto _ : state)
        {
            const auto t0 = clock::now();

            for (auto& t : taps)
            {
                const float* in[] = { t.left.data() + t.offset, t.right.data() + t.offset };
                t.pos = resampling::process (kernel, in, 2, t.pos, step, out.data(), blockFrames);
                benchmark::DoNotOptimize (out.data());

                const int whole = (int) std::floor (t.pos);
                t.offset += whole;
                t.pos -= whole;
            }

            const auto t1 = clock::now();
            seconds += std::chrono::duration<double> (t1 - t0).count();
            state.SetIterationTime (std::chrono::duration<double> (t1 - t0).count());

            for (auto& t : taps)
                if (t.offset + 2 * blockFrames + 2 * H > planeFrames)
                    t.offset = H;
        }

        const double perTap = seconds / (double) state.iterations() / numTaps;
        state.counters["ns/tap"] = perTap * 1.0e9;
        state.counters["64taps%"] = 100.0 * 64.0 * perTap / (blockFrames / 48000.0);
        state.counters["taps"] = kernel.getNumTaps();
    }
} // namespace

BENCHMARK (resampleTaps)
    ->ArgNames ({ "from44k", "taps" })
    ->ArgsProduct ({ { 0, 1 }, { 1, 64 } })
    ->UseManualTime()
    ->Unit (benchmark::kMicrosecond);
