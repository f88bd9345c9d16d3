// Cost of MixerEngine::getNextAudioBlock for 5, 16 and 64 taps, mono and stereo, at 64, 128
// and 512 frames, in B mode at 48 kHz. Counters:
//   budget%  - the block's share of its real-time budget (frames / 48000 s)
//   vs_bare  - the ratio to a bare loop that reads the same queued samples and sums them into
//              two channels
// The rings are refilled outside the timed region before every block.

#include "engine/MixerEngine.h"

#include <benchmark/benchmark.h>

#include <chrono>

namespace
{
    // Times two pieces of work per iteration on equal input: the engine's block, and a plain read
    // and sum. Only the engine's time is reported to the benchmark; the plain loop's time serves
    // the ratio.
    void engineBlock (benchmark::State& state)
    {
        const int numTaps = (int) state.range (0);
        const int numChannels = (int) state.range (1);
        const int n = (int) state.range (2);

        // The receive thread is never started here. The rings are filled directly by feed, so no
        // socket traffic enters the measurement.
        UdpReceiver receiver ({}, false);
        MixerEngine engine (receiver);
        engine.startupHold = false;

        // A second set of taps for the bare loop, so both read equally warm rings.
        UdpReceiver bareReceiver ({}, false);
        std::vector<ChannelState*> taps, bareTaps;

        for (int i = 0; i < numTaps; ++i)
        {
            wire::TapId id {};
            // The first byte alone tells the taps apart, which holds for up to 256 of them; the
            // largest run uses 64.
            id[0] = (uint8_t) i;

            for (auto* r : { &receiver, &bareReceiver })
            {
                auto* c = r->getOrCreateChannel (id, numChannels, 48000.0);
                c->channels = numChannels;
                // Storage is provided before the channel is marked active and before feed writes
                // to it.
                r->getRegistry().provideStorage (*c, juce::Time::getMillisecondCounter());
                c->active = true;
                c->pan = 0.25f;
                (r == &receiver ? taps : bareTaps).push_back (c);
            }
        }

        // Interleaved samples, so one block holds n * numChannels values: 128 stereo frames are
        // 256 floats.
        const std::vector<float> block ((size_t) (n * numChannels), 0.1f);
        auto feed = [&] (std::vector<ChannelState*>& set)
        {
            for (auto* c : set)
                c->writeFrames (n, numChannels, [&] (int i) { return block[(size_t) i]; });
        };

        juce::AudioBuffer<float> buffer (2, n);
        const juce::AudioSourceChannelInfo info (&buffer, 0, n);
        // Sized for two channels, the most that a run uses; a mono run fills only the first half.
        std::vector<float> scratch ((size_t) (n * 2));
        std::vector<float> left ((size_t) n), right ((size_t) n);

        using clock = std::chrono::steady_clock;
        double engineSeconds = 0.0, bareSeconds = 0.0;

        for (auto _ : state)
        {
            // Both sets get the same amount before the first time stamp, so filling the rings
            // counts for neither side.
            feed (taps);
            feed (bareTaps);

            const auto t0 = clock::now();
            engine.getNextAudioBlock (info);
            const auto t1 = clock::now();

            // Clearing the sums belongs to the bare loop's time, as it falls between t1 and t2.
            std::fill (left.begin(), left.end(), 0.0f);
            std::fill (right.begin(), right.end(), 0.0f);

            for (auto* c : bareTaps)
            {
                c->readSamples (scratch.data(), n * numChannels);

                for (int i = 0; i < n; ++i)
                {
                    left[(size_t) i] += scratch[(size_t) (i * numChannels)];
                    // The last channel of the frame goes to the right. In stereo, frame 3 reads
                    // samples 6 and 7; in mono both sides read sample 3.
                    right[(size_t) i] += scratch[(size_t) (i * numChannels + numChannels - 1)];
                }
            }

            // The sums are not used afterwards, so without these two calls the compiler could
            // remove the bare loop.
            benchmark::DoNotOptimize (left.data());
            benchmark::DoNotOptimize (right.data());
            const auto t2 = clock::now();

            const double e = std::chrono::duration<double> (t1 - t0).count();
            engineSeconds += e;
            bareSeconds += std::chrono::duration<double> (t2 - t1).count();
            state.SetIterationTime (e);
        }

        // The time one block lasts, in seconds: 128 frames give about 2.667 ms, so an engine time
        // of 26.67 µs per block shows as 1 %.
        const double budget = (double) n / 48000.0;
        state.counters["budget%"] = 100.0 * engineSeconds / (double) state.iterations() / budget;
        state.counters["vs_bare"] = bareSeconds > 0.0 ? engineSeconds / bareSeconds : 0.0;
    }
} // namespace

// The product gives 3 x 2 x 3 = 18 runs. UseManualTime makes the benchmark take the times passed
// to SetIterationTime, which leave out the refill and the bare loop.
BENCHMARK (engineBlock)
    ->ArgNames ({ "taps", "ch", "frames" })
    ->ArgsProduct ({ { 5, 16, 64 }, { 1, 2 }, { 64, 128, 512 } })
    ->UseManualTime()
    ->Unit (benchmark::kMicrosecond);

//==============================================================================
// The same engine with taps that arrive as real ones do: stamped datagrams, on a simulated clock.
//   in step  - the taps' clock is the output's: they pass through bit for bit
//   drift    - the taps run 300 ppm fast: every one of them goes through the resampler
// Counters as above; vs_bare against the same bare loop.
namespace
{
    std::atomic<int64_t> benchNs { 0 };
    // A plain function, since the engine is handed its address; the time it returns therefore
    // lives at namespace scope. Relaxed order is enough because no other data is published through
    // the value.
    int64_t benchClock() noexcept { return benchNs.load (std::memory_order_relaxed); }

    // Runs the engine on simulated time: feed queues what the taps have made by now, advance moves
    // the clock one block on, then the engine renders. The order must be the same in the settling
    // loop and in the timed loop, or the arrival stamps would shift against the engine's clock.
    void engineBlockPaced (benchmark::State& state)
    {
        const int numTaps = (int) state.range (0);
        const double ppm = (double) state.range (1);
        constexpr int numChannels = 2, n = 128, datagram = 128;
        constexpr double rate = 48000.0;

        UdpReceiver receiver ({}, false), bareReceiver ({}, false);
        MixerEngine engine (receiver);
        engine.startupHold = false;
        engine.clockNs = &benchClock;
        // Simulated time starts at one second; feed subtracts the same 1.0e9 to get the elapsed
        // time.
        benchNs = 1'000'000'000;

        std::vector<ChannelState*> taps, bareTaps;

        for (int i = 0; i < numTaps; ++i)
        {
            wire::TapId id {};
            id[0] = (uint8_t) i;

            for (auto* r : { &receiver, &bareReceiver })
            {
                auto* c = r->getOrCreateChannel (id, numChannels, rate);
                c->channels = numChannels;
                r->getRegistry().provideStorage (*c, juce::Time::getMillisecondCounter());
                c->active = true;
                c->pan = 0.25f;
                (r == &receiver ? taps : bareTaps).push_back (c);
            }
        }

        const std::vector<float> samples ((size_t) (datagram * numChannels), 0.1f);
        int64_t written = 0;
        // Kept as a double because a block lasts 2,666,666.67 ns; adding whole nanoseconds would
        // lose the fraction at each step and build up a drift of its own.
        double timeNs = 1.0e9;

        // Datagrams due by the simulated time, as the taps' own clock makes them.
        auto feed = [&]
        {
            // Frames the taps have made so far at their own rate. At 300 ppm that is 48,014.4 per
            // second, or 128.0384 per block, so the surplus adds up to one extra datagram after
            // about 3,333 blocks, some 8.9 simulated seconds.
            const auto due = (int64_t) ((timeNs - 1.0e9) * 1e-9 * rate * (1.0 + ppm * 1e-6));

            // Amounts to written <= due, which keeps the taps up to one datagram ahead: at the
            // start both are 0, so one datagram goes out and written becomes 128.
            while (written + datagram <= due + datagram)
            {
                // The stamp follows from the frame count and the tap's rate, not from the moment
                // feed runs. The second datagram, at written = 128, is stamped about 2,666,667 ns
                // after the start in step, and about 2,665,867 ns at 300 ppm.
                const auto at = (int64_t) (1.0e9 + (double) written / (rate * (1.0 + ppm * 1e-6)) * 1e9);

                for (auto* c : taps)
                {
                    auto* s = c->getStorage();
                    const int q = s->writeFrames (datagram, numChannels, [&] (int i) { return samples[(size_t) i]; });
                    // The queued count is in samples and is divided down to frames, so the stamp
                    // covers what the ring took.
                    s->stampArrival (at, q / numChannels, numChannels, (int) rate);
                }

                written += datagram;
            }

            // The bare taps get exactly one block without stamps, whatever the drift, because
            // their loop reads exactly one block.
            for (auto* c : bareTaps)
                c->writeFrames (n, numChannels, [&] (int i) { return samples[(size_t) i]; });
        };

        juce::AudioBuffer<float> buffer (2, n);
        const juce::AudioSourceChannelInfo info (&buffer, 0, n);
        std::vector<float> scratch ((size_t) (n * 2));
        std::vector<float> left ((size_t) n), right ((size_t) n);

        auto advance = [&]
        {
            timeNs += n / rate * 1e9;
            benchNs = (int64_t) timeNs;
        };

        // Settle: the loops lock and, with drift, every tap moves to the resampler.
        for (int block = 0; block < (int) (15.0 * rate / n); ++block)
        {
            feed();
            advance();
            engine.getNextAudioBlock (info);

            for (auto* c : bareTaps)
                c->readSamples (scratch.data(), n * numChannels);
        }

        // Counted once, after settling, and reported as a counter, so the result shows how many
        // taps really took the resampler's path.
        int resampling = 0;

        for (auto* c : taps)
            resampling += c->getStorage()->clock.report.resampling ? 1 : 0;

        using clock = std::chrono::steady_clock;
        double engineSeconds = 0.0, bareSeconds = 0.0;

        for (auto _ : state)
        {
            feed();
            advance();

            const auto t0 = clock::now();
            engine.getNextAudioBlock (info);
            const auto t1 = clock::now();

            std::fill (left.begin(), left.end(), 0.0f);
            std::fill (right.begin(), right.end(), 0.0f);

            for (auto* c : bareTaps)
            {
                c->readSamples (scratch.data(), n * numChannels);

                for (int i = 0; i < n; ++i)
                {
                    left[(size_t) i] += scratch[(size_t) (i * numChannels)];
                    right[(size_t) i] += scratch[(size_t) (i * numChannels + numChannels - 1)];
                }
            }

            benchmark::DoNotOptimize (left.data());
            benchmark::DoNotOptimize (right.data());
            const auto t2 = clock::now();

            const double e = std::chrono::duration<double> (t1 - t0).count();
            engineSeconds += e;
            bareSeconds += std::chrono::duration<double> (t2 - t1).count();
            state.SetIterationTime (e);
        }

        // The budget is n / rate, the same 2.667 ms for every run here, as the block is fixed at
        // 128 frames.
        state.counters["budget%"] = 100.0 * engineSeconds / (double) state.iterations() / (n / rate);
        state.counters["vs_bare"] = bareSeconds > 0.0 ? engineSeconds / bareSeconds : 0.0;
        state.counters["resampling"] = resampling;
    }
} // namespace

BENCHMARK (engineBlockPaced)
    ->ArgNames ({ "taps", "ppm" })
    ->ArgsProduct ({ { 64 }, { 0, 300 } })
    ->UseManualTime()
    ->Unit (benchmark::kMicrosecond);
