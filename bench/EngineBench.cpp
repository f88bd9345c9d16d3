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
    void engineBlock (benchmark::State& state)
    {
        const int numTaps = (int) state.range (0);
        const int numChannels = (int) state.range (1);
        const int n = (int) state.range (2);

        UdpReceiver receiver ({}, false);
        MixerEngine engine (receiver);
        engine.startupHold = false;

        // A second set of taps for the bare loop, so both read equally warm rings.
        UdpReceiver bareReceiver ({}, false);
        std::vector<ChannelState*> taps, bareTaps;

        for (int i = 0; i < numTaps; ++i)
        {
            wire::TapId id {};
            id[0] = (uint8_t) i;

            for (auto* r : { &receiver, &bareReceiver })
            {
                auto* c = r->getOrCreateChannel (id, numChannels, 48000.0);
                c->channels = numChannels;
                r->getRegistry().provideStorage (*c, juce::Time::getMillisecondCounter());
                c->active = true;
                c->pan = 0.25f;
                (r == &receiver ? taps : bareTaps).push_back (c);
            }
        }

        const std::vector<float> block ((size_t) (n * numChannels), 0.1f);
        auto feed = [&] (std::vector<ChannelState*>& set)
        {
            for (auto* c : set)
                c->writeFrames (n, numChannels, [&] (int i) { return block[(size_t) i]; });
        };

        juce::AudioBuffer<float> buffer (2, n);
        const juce::AudioSourceChannelInfo info (&buffer, 0, n);
        std::vector<float> scratch ((size_t) (n * 2));
        std::vector<float> left ((size_t) n), right ((size_t) n);

        using clock = std::chrono::steady_clock;
        double engineSeconds = 0.0, bareSeconds = 0.0;

        for (auto _ : state)
        {
            feed (taps);
            feed (bareTaps);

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

        const double budget = (double) n / 48000.0;
        state.counters["budget%"] = 100.0 * engineSeconds / (double) state.iterations() / budget;
        state.counters["vs_bare"] = bareSeconds > 0.0 ? engineSeconds / bareSeconds : 0.0;
    }
} // namespace

BENCHMARK (engineBlock)
    ->ArgNames ({ "taps", "ch", "frames" })
    ->ArgsProduct ({ { 5, 16, 64 }, { 1, 2 }, { 64, 128, 512 } })
    ->UseManualTime()
    ->Unit (benchmark::kMicrosecond);
