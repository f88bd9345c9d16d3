// Cost of the headphone correction cascade: 10 sections on a stereo output, per sample.

#include "engine/HeadphoneEq.h"

#include <benchmark/benchmark.h>
#include <juce_audio_basics/juce_audio_basics.h>

namespace
{
    // The curve is parsed and the filters are built once, before the timed loop, so the time
    // covers the sections' processing alone. The argument is the block length in frames.
    void cascadeBlock (benchmark::State& state)
    {
        const int n = (int) state.range (0);
        CurveSpec curve;
        // One low shelf, eight peaks and one high shelf make up the ten sections.
        parseCurveText ("Preamp: -6.2 dB\n"
                        "Filter 1: ON LSC Fc 105 Hz Gain 5.5 dB Q 0.70\n"
                        "Filter 2: ON PK Fc 200 Hz Gain -2.0 dB Q 1.2\n"
                        "Filter 3: ON PK Fc 480 Hz Gain 1.5 dB Q 0.9\n"
                        "Filter 4: ON PK Fc 1000 Hz Gain -1.0 dB Q 2.0\n"
                        "Filter 5: ON PK Fc 2200 Hz Gain 3.0 dB Q 3.1\n"
                        "Filter 6: ON PK Fc 3400 Hz Gain -4.1 dB Q 2.2\n"
                        "Filter 7: ON PK Fc 5200 Hz Gain 2.4 dB Q 4.0\n"
                        "Filter 8: ON PK Fc 7000 Hz Gain -3.3 dB Q 5.0\n"
                        "Filter 9: ON PK Fc 9800 Hz Gain 1.8 dB Q 2.5\n"
                        "Filter 10: ON HSC Fc 10000 Hz Gain -2.0 dB Q 0.70\n",
                        curve);

        HeadphoneEq eq;
        eq.rebuildFilters (curve);
        auto* set = eq.acquireForAudio();

        juce::AudioBuffer<float> buffer (2, n);
        // The fixed seed gives every run the same starting noise, between -0.25 and 0.25.
        juce::Random random (1);

        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < n; ++i)
                buffer.setSample (c, i, random.nextFloat() * 0.5f - 0.25f);

        for (auto _ : state)
        {
            // A channel passes through the whole cascade before the next one starts. Sections work
            // in place, so each reads what the one before it wrote.
            for (int c = 0; c < 2; ++c)
                for (auto& biquad : set->cascade)
                    biquad.processBlock (buffer.getWritePointer (c), n, c);

            // Makes the compiler treat the filtered samples as used, so their stores are not
            // dropped.
            benchmark::ClobberMemory();
        }

        // Items are stereo frames, as sox counts them.
        state.SetItemsProcessed (state.iterations() * n);
    }
} // namespace

BENCHMARK (cascadeBlock)->Arg (128)->Arg (512);
