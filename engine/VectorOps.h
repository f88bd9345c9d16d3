#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
 #include <emmintrin.h>
#endif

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

    namespace detail
    {
        // The mix and the meter in one sweep. Lane k of the accumulators sees the same samples,
        // in the same order, as in sumOfSquares and sumOfSquaresStereo, and each output sample
        // gets the same product (gain · x) · factor, so the results are bit for bit those of the
        // separate loops. SSE2 is written out because the compiler does not vectorise the
        // stereo form on its own (it would have to deinterleave).
        template <bool toLeft, bool toRight>
        inline float mixMono (const float* __restrict x, int n, float* __restrict left, float* __restrict right,
                              float gain, float cosTheta, float sinTheta) noexcept
        {
            float acc[lanes] = {};
            int i = 0;

#if defined(__SSE2__)
            static_assert (lanes == 8, "two SSE registers of lanes");
            const __m128 g = _mm_set1_ps (gain), c = _mm_set1_ps (cosTheta), sn = _mm_set1_ps (sinTheta);
            __m128 acc0 = _mm_setzero_ps(), acc1 = _mm_setzero_ps();

            for (; i + lanes <= n; i += lanes)
            {
                const __m128 v0 = _mm_loadu_ps (x + i), v1 = _mm_loadu_ps (x + i + 4);
                const __m128 gv0 = _mm_mul_ps (g, v0), gv1 = _mm_mul_ps (g, v1);

                if constexpr (toLeft)
                {
                    _mm_storeu_ps (left + i, _mm_add_ps (_mm_loadu_ps (left + i), _mm_mul_ps (gv0, c)));
                    _mm_storeu_ps (left + i + 4, _mm_add_ps (_mm_loadu_ps (left + i + 4), _mm_mul_ps (gv1, c)));
                }

                if constexpr (toRight)
                {
                    _mm_storeu_ps (right + i, _mm_add_ps (_mm_loadu_ps (right + i), _mm_mul_ps (gv0, sn)));
                    _mm_storeu_ps (right + i + 4, _mm_add_ps (_mm_loadu_ps (right + i + 4), _mm_mul_ps (gv1, sn)));
                }

                acc0 = _mm_add_ps (acc0, _mm_mul_ps (v0, v0));
                acc1 = _mm_add_ps (acc1, _mm_mul_ps (v1, v1));
            }

            _mm_storeu_ps (acc, acc0);
            _mm_storeu_ps (acc + 4, acc1);
#else
            for (; i + lanes <= n; i += lanes)
            {
                for (int k = 0; k < lanes; ++k)
                {
                    const float v = x[i + k];

                    if constexpr (toLeft)
                        left[i + k] += gain * v * cosTheta;

                    if constexpr (toRight)
                        right[i + k] += gain * v * sinTheta;

                    acc[k] += v * v;
                }
            }
#endif

            float sum = 0.0f;

            for (; i < n; ++i)
            {
                const float v = x[i];

                if constexpr (toLeft)
                    left[i] += gain * v * cosTheta;

                if constexpr (toRight)
                    right[i] += gain * v * sinTheta;

                sum += v * v;
            }

            for (float a : acc)
                sum += a;

            return sum;
        }

        template <bool toLeft, bool toRight>
        inline void mixStereo (const float* __restrict x, int frames, float* __restrict left, float* __restrict right,
                               float gain, float leftFactor, float rightFactor, float& sumLeft, float& sumRight) noexcept
        {
            static_assert (lanes % 2 == 0, "even lanes collect left, odd ones right");
            constexpr int framesPerStep = lanes / 2;
            float acc[lanes] = {};
            int f = 0;

#if defined(__SSE2__)
            const __m128 g = _mm_set1_ps (gain), lf = _mm_set1_ps (leftFactor), rf = _mm_set1_ps (rightFactor);
            __m128 acc0 = _mm_setzero_ps(), acc1 = _mm_setzero_ps();

            for (; 2 * f + lanes <= 2 * frames; f += framesPerStep)
            {
                const __m128 a = _mm_loadu_ps (x + 2 * f), b = _mm_loadu_ps (x + 2 * f + 4); // L0 R0 L1 R1, L2 R2 L3 R3
                acc0 = _mm_add_ps (acc0, _mm_mul_ps (a, a));
                acc1 = _mm_add_ps (acc1, _mm_mul_ps (b, b));

                if constexpr (toLeft)
                {
                    const __m128 l = _mm_shuffle_ps (a, b, _MM_SHUFFLE (2, 0, 2, 0));
                    _mm_storeu_ps (left + f, _mm_add_ps (_mm_loadu_ps (left + f), _mm_mul_ps (_mm_mul_ps (g, l), lf)));
                }

                if constexpr (toRight)
                {
                    const __m128 r = _mm_shuffle_ps (a, b, _MM_SHUFFLE (3, 1, 3, 1));
                    _mm_storeu_ps (right + f, _mm_add_ps (_mm_loadu_ps (right + f), _mm_mul_ps (_mm_mul_ps (g, r), rf)));
                }
            }

            _mm_storeu_ps (acc, acc0);
            _mm_storeu_ps (acc + 4, acc1);
#else
            for (; 2 * f + lanes <= 2 * frames; f += framesPerStep)
            {
                const float* s = x + 2 * f;

                for (int k = 0; k < lanes; ++k)
                    acc[k] += s[k] * s[k];

                for (int j = 0; j < framesPerStep; ++j)
                {
                    if constexpr (toLeft)
                        left[f + j] += gain * s[2 * j] * leftFactor;

                    if constexpr (toRight)
                        right[f + j] += gain * s[2 * j + 1] * rightFactor;
                }
            }
#endif

            sumLeft = sumRight = 0.0f;

            for (; f < frames; ++f)
            {
                const float l = x[2 * f], r = x[2 * f + 1];

                if constexpr (toLeft)
                    left[f] += gain * l * leftFactor;

                if constexpr (toRight)
                    right[f] += gain * r * rightFactor;

                sumLeft += l * l;
                sumRight += r * r;
            }

            for (int k = 0; k < lanes; k += 2)
            {
                sumLeft += acc[k];
                sumRight += acc[k + 1];
            }
        }
    } // namespace detail

    /** Adds gain·x·cosTheta into `left` and gain·x·sinTheta into `right` (either may be null),
        and returns the sum of the squares of x: the mix and the meter in one sweep, with the
        same arithmetic, in the same order, as the separate loops and sumOfSquares. */
    inline float mixMono (const float* x, int n, float* left, float* right, float gain, float cosTheta, float sinTheta) noexcept
    {
        if (left != nullptr && right != nullptr)
            return detail::mixMono<true, true> (x, n, left, right, gain, cosTheta, sinTheta);

        if (left != nullptr)
            return detail::mixMono<true, false> (x, n, left, nullptr, gain, cosTheta, sinTheta);

        return detail::mixMono<false, false> (x, n, nullptr, nullptr, gain, cosTheta, sinTheta);
    }

    /** Adds gain·L·leftFactor into `left` and gain·R·rightFactor into `right` (either may be
        null) for `frames` interleaved stereo frames, and gives the sums of the squares of L and
        R, as sumOfSquaresStereo does. */
    inline void mixStereo (const float* x, int frames, float* left, float* right, float gain, float leftFactor, float rightFactor,
                           float& sumLeft, float& sumRight) noexcept
    {
        if (left != nullptr && right != nullptr)
            detail::mixStereo<true, true> (x, frames, left, right, gain, leftFactor, rightFactor, sumLeft, sumRight);
        else if (left != nullptr)
            detail::mixStereo<true, false> (x, frames, left, nullptr, gain, leftFactor, rightFactor, sumLeft, sumRight);
        else
            detail::mixStereo<false, false> (x, frames, nullptr, nullptr, gain, leftFactor, rightFactor, sumLeft, sumRight);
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
