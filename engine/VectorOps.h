#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

/** Block reductions for the audio thread. They keep eight partial sums, which breaks the
    dependency chain of a plain loop and lets the compiler vectorise without fast-math. */
namespace vectorops
{
    constexpr int lanes = 8;

    /** Sum of the squares of `n` samples (single precision; for meters). */
    inline float sumOfSquares (const float* x, int n) noexcept
    {
        float acc[lanes] = {};
        int i = 0;

        for (; i + lanes <= n; i += lanes)
            for (int k = 0; k < lanes; ++k)
                acc[k] += x[i + k] * x[i + k];

        float sum = 0.0f;

        for (; i < n; ++i)
            sum += x[i] * x[i];

        for (float a : acc)
            sum += a;

        return sum;
    }

    /** Sums of the squares of the left and right samples of `frames` interleaved stereo frames.
        With an even number of lanes, the even lanes collect left and the odd ones right. */
    inline void sumOfSquaresStereo (const float* x, int frames, float& left, float& right) noexcept
    {
        float acc[lanes] = {};
        const int n = 2 * frames;
        int i = 0;

        for (; i + lanes <= n; i += lanes)
            for (int k = 0; k < lanes; ++k)
                acc[k] += x[i + k] * x[i + k];

        left = right = 0.0f;

        for (; i < n; i += 2)
        {
            left += x[i] * x[i];
            right += x[i + 1] * x[i + 1];
        }

        for (int k = 0; k < lanes; k += 2)
        {
            left += acc[k];
            right += acc[k + 1];
        }
    }

    /** True when no sample is infinite or NaN: x·0 is 0 for every finite x and NaN otherwise. */
    inline bool allFinite (const float* x, int n) noexcept
    {
        float acc[lanes] = {};
        int i = 0;

        for (; i + lanes <= n; i += lanes)
            for (int k = 0; k < lanes; ++k)
                acc[k] += x[i + k] * 0.0f;

        float sum = 0.0f;

        for (; i < n; ++i)
            sum += x[i] * 0.0f;

        for (float a : acc)
            sum += a;

        return sum == 0.0f;
    }

    /** Holds every sample within ±ceiling. The samples must be finite: a NaN would pass through. */
    inline void clampToCeiling (float* x, int n, float ceiling) noexcept
    {
        for (int i = 0; i < n; ++i)
            x[i] = std::min (std::max (x[i], -ceiling), ceiling); // compiles to maxps/minps
    }

    /** 20·log10 (sqrt (sumOfSquares / count) + 1e-9): the level in dB of a block's RMS.
        log2 comes from the float's exponent and a polynomial for the mantissa; the result is
        within 0.001 dB of the exact value, at a fraction of the cost of log10. */
    inline float levelDb (float sumOfSquares, int count) noexcept
    {
        const float rms = (count > 0 ? std::sqrt (sumOfSquares / (float) count) : 0.0f) + 1e-9f;

        if (! (rms < 3.0e38f))
            return rms > 0.0f ? 20.0f * std::log10 (rms) : rms; // infinity or NaN pass through

        // rms = m · 2^e with m in [1, 2); it is at least 1e-9, so never denormal.
        uint32_t bits;
        std::memcpy (&bits, &rms, sizeof (bits));
        const int exponent = (int) ((bits >> 23) & 0xff) - 127;
        bits = (bits & 0x007fffffu) | 0x3f800000u;
        float m;
        std::memcpy (&m, &bits, sizeof (m));

        const float t = (m - 1.0f) / (m + 1.0f); // log2 m = 2/ln2 · atanh t, |t| < 1/3
        const float t2 = t * t;
        const float log2m = t * (2.8853900817779268f + t2 * (0.9617966939259756f + t2 * (0.5770780163555854f + t2 * 0.4121985831253205f)));
        const float log2 = (float) exponent + log2m;
        return 6.0205999132796239f * log2; // 20·log10 2
    }
} // namespace vectorops
