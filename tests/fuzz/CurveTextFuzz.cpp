#include "engine/HeadphoneEq.h"

#include "FuzzSupport.h"

#include <array>
#include <cmath>

// A curve file as the user loads it: decoded like any text file, parsed, designed at two device
// rates, and a stereo block run through the cascade the way the audio callback runs it.
extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    const auto text = juce::String::createStringFromData (data, (int) size);

    CurveSpec curve;
    const bool parsed = parseCurveText (text, curve);
    fuzzing::require (parsed == ! curve.filters.empty());

    HeadphoneEq eq;
    eq.rebuildFilters (curve);

    constexpr int frames = 256;
    std::array<std::array<float, frames>, 2> block {};

    for (const double rate : { 48000.0, 22050.0 })
    {
        eq.setSampleRate (rate);

        auto* set = eq.acquireForAudio();
        fuzzing::require (set != nullptr && std::isfinite (set->preampGain) && set->preampGain > 0.0f);

        for (size_t c = 0; c < block.size(); ++c)
        {
            // An impulse, then a little deterministic noise.
            uint32_t seed = 12345u + (uint32_t) c;
            block[c][0] = 1.0f;

            for (int i = 1; i < frames; ++i)
            {
                seed = seed * 1664525u + 1013904223u;
                block[c][(size_t) i] = (float) (seed >> 8) / (float) (1u << 24) - 0.5f;
            }

            for (auto& s : block[c])
                s *= set->preampGain;

            for (auto& biquad : set->cascade)
            {
                fuzzing::require (biquad.isFinite());
                biquad.processBlock (block[c].data(), frames, (int) c);
            }
        }

        eq.collectGarbage();
    }

    return 0;
}
