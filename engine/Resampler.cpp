#include "engine/Resampler.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

// On x86-64 Linux (GCC or clang) the inner loops exist twice: for the SSE2 baseline and for
// AVX2 with FMA, chosen once at start-up from what the processor offers. Other builds (the
// mingw cross-build among them) get the baseline loops only.
#if defined(__linux__) && defined(__x86_64__) && defined(__GNUC__)
 #define RESAMPLING_AVX2 1
#else
 #define RESAMPLING_AVX2 0
#endif

// GCC 12 and clang have vector types of any width and __builtin_shufflevector; other
// compilers get arrays that the optimiser may or may not vectorise.
#if defined(__clang__) || (defined(__GNUC__) && __GNUC__ >= 12)
 #define RESAMPLING_VECTORS 1
 #define RESAMPLING_INLINE inline __attribute__ ((always_inline))
 // The helpers below return vectors by value. They are always inlined, also without
 // optimisation, so the warning that AVX changes how such values are passed does not apply.
 #pragma GCC diagnostic ignored "-Wpsabi"
#else
 #define RESAMPLING_VECTORS 0
 #define RESAMPLING_INLINE inline
#endif

namespace resampling
{
    namespace
    {
        constexpr double pi = 3.14159265358979323846;

        // The passband's share of the lower rate (20 kHz at 48 kHz), and its cap above 48 kHz.
        constexpr double passbandFraction = 20000.0 / 48000.0;
        constexpr double maxPassbandHz = 20000.0;

        // The window's attenuation at the stopband edge, before rounding H up. The 90 dB goal
        // leaves 10 dB for the row interpolation and single-precision sums.
        constexpr double minAttenuationDb = 100.0;

        // The spur that interpolating linearly between rows may add to a tone at the passband
        // edge (fp, in cycles per input frame) is at most about 2·fp²/L² for L rows per frame;
        // this bound sets L (256 at 48 kHz, where the spurs measure near -110 dB).
        constexpr double interpolationSpur = 5.6e-6; // -105 dB

        // Positions and steps run in 32.32 fixed point, so that a call that starts where the
        // last one ended, or at a position moved by whole frames, repeats the same arithmetic.
        constexpr double fixedOne = 4294967296.0;

        int64_t toFixed (double x) noexcept { return (int64_t) std::llround (x * fixedOne); }
        double fromFixed (int64_t x) noexcept { return (double) x / fixedOne; }
        int64_t wholeFrames (int64_t x) noexcept { return x >> 32; } // floor, also below zero

        double besselI0 (double x) noexcept
        {
            const double q = 0.25 * x * x;
            double term = 1.0, sum = 1.0;

            for (int k = 1; k < 500 && term > 1.0e-17 * sum; ++k)
            {
                term *= q / ((double) k * (double) k);
                sum += term;
            }

            return sum;
        }

        int roundUp (int value, int multiple) noexcept { return (value + multiple - 1) / multiple * multiple; }

        /** The sub-frame part of a fixed-point position as a table row and the fraction of the
            way to the next row. */
        struct Phase
        {
            int row;
            float fraction;
        };

        inline Phase phaseOf (int64_t pos, int numPhases) noexcept
        {
            const uint64_t scaled = (uint64_t) (uint32_t) pos * (uint64_t) numPhases;
            return { (int) (scaled >> 32), (float) (int64_t) (uint32_t) scaled * (float) (1.0 / fixedOne) };
        }

        // W partial sums at a time: 8 (one AVX register) in the AVX2 loops, 4 (one SSE register)
        // in the baseline ones.
#if RESAMPLING_VECTORS
        template <int W>
        struct VectorOf
        {
            typedef float Type __attribute__ ((vector_size (W * sizeof (float))));
        };
#else
        template <int W>
        struct VectorOf
        {
            struct Type
            {
                float v[W] = {};

                float operator[] (int k) const noexcept { return v[k]; }

                friend Type operator+ (Type a, const Type& b) noexcept { for (int k = 0; k < W; ++k) a.v[k] += b.v[k]; return a; }
                friend Type operator* (Type a, const Type& b) noexcept { for (int k = 0; k < W; ++k) a.v[k] *= b.v[k]; return a; }
                friend Type operator* (float s, Type a) noexcept { for (int k = 0; k < W; ++k) a.v[k] *= s; return a; }
                Type& operator+= (const Type& b) noexcept { return *this = *this + b; }
            };
        };
#endif

        template <int W>
        using Vector = typename VectorOf<W>::Type;

        template <int W>
        RESAMPLING_INLINE Vector<W> load (const float* p) noexcept
        {
            Vector<W> v;
            std::memcpy (&v, p, sizeof (v));
            return v;
        }

        // The sums of the lanes as trees, (0+2) + (1+3) after folding 8 lanes onto 4. The stereo
        // form reduces both channels together and stores the pair.
#if RESAMPLING_VECTORS
        RESAMPLING_INLINE Vector<4> fold (const Vector<4>& a) noexcept { return a; }

        RESAMPLING_INLINE Vector<4> fold (const Vector<8>& a) noexcept
        {
            return __builtin_shufflevector (a, a, 0, 1, 2, 3) + __builtin_shufflevector (a, a, 4, 5, 6, 7);
        }

        template <int W>
        RESAMPLING_INLINE float sum (const Vector<W>& a) noexcept
        {
            const Vector<4> q = fold (a);
            return (q[0] + q[2]) + (q[1] + q[3]);
        }

        template <int W>
        RESAMPLING_INLINE void storeSums (const Vector<W>& a, const Vector<W>& b, float* out) noexcept
        {
            const Vector<4> qa = fold (a), qb = fold (b);
            const Vector<4> pairs = __builtin_shufflevector (qa, qb, 0, 4, 1, 5) + __builtin_shufflevector (qa, qb, 2, 6, 3, 7);
            const Vector<4> total = pairs + __builtin_shufflevector (pairs, pairs, 2, 3, 0, 1);
            std::memcpy (out, &total, 2 * sizeof (float));
        }
#else
        template <int W>
        float sum (const Vector<W>& a) noexcept
        {
            float s = 0.0f;

            for (int k = 0; k < W; ++k)
                s += a[k];

            return s;
        }

        template <int W>
        void storeSums (const Vector<W>& a, const Vector<W>& b, float* out) noexcept
        {
            out[0] = sum<W> (a);
            out[1] = sum<W> (b);
        }
#endif

        // Each output frame: one interpolated coefficient per tap, shared by both channels, and
        // two sets of partial sums per channel, so that consecutive additions do not wait for
        // each other. The number of taps is a multiple of 8, so of 2·W for W = 4 and of W for
        // W = 8.

        template <int W>
        RESAMPLING_INLINE void stereoFrames (const Kernel& kernel, const float* left, const float* right,
                                             int64_t pos, int64_t step, float* out, int numOut) noexcept
        {
            const int taps = kernel.getNumTaps();
            const int numPhases = kernel.getNumPhases();
            const int64_t offset = 1 - kernel.getHalfLength();

            for (int j = 0; j < numOut; ++j, pos += step)
            {
                const Phase phase = phaseOf (pos, numPhases);
                const float* const c = kernel.getRow (phase.row);
                const float* const d = c + taps;
                const float f = phase.fraction;
                const int64_t first = wholeFrames (pos) + offset;
                const float* const x = left + first;
                const float* const y = right + first;

                Vector<W> xa {}, xb {}, ya {}, yb {};
                int m = 0;

                for (; m + 2 * W <= taps; m += 2 * W)
                {
                    const Vector<W> ha = load<W> (c + m) + f * load<W> (d + m);
                    const Vector<W> hb = load<W> (c + m + W) + f * load<W> (d + m + W);
                    xa += ha * load<W> (x + m);
                    ya += ha * load<W> (y + m);
                    xb += hb * load<W> (x + m + W);
                    yb += hb * load<W> (y + m + W);
                }

                if (m < taps)
                {
                    const Vector<W> ha = load<W> (c + m) + f * load<W> (d + m);
                    xa += ha * load<W> (x + m);
                    ya += ha * load<W> (y + m);
                }

                storeSums<W> (xa + xb, ya + yb, out + 2 * j);
            }
        }

        template <int W>
        RESAMPLING_INLINE void monoFrames (const Kernel& kernel, const float* in, int64_t pos, int64_t step,
                                           float* out, int stride, int numOut) noexcept
        {
            const int taps = kernel.getNumTaps();
            const int numPhases = kernel.getNumPhases();
            const int64_t offset = 1 - kernel.getHalfLength();

            for (int j = 0; j < numOut; ++j, pos += step)
            {
                const Phase phase = phaseOf (pos, numPhases);
                const float* const c = kernel.getRow (phase.row);
                const float* const d = c + taps;
                const float f = phase.fraction;
                const float* const x = in + (wholeFrames (pos) + offset);

                Vector<W> xa {}, xb {};
                int m = 0;

                for (; m + 2 * W <= taps; m += 2 * W)
                {
                    xa += (load<W> (c + m) + f * load<W> (d + m)) * load<W> (x + m);
                    xb += (load<W> (c + m + W) + f * load<W> (d + m + W)) * load<W> (x + m + W);
                }

                if (m < taps)
                    xa += (load<W> (c + m) + f * load<W> (d + m)) * load<W> (x + m);

                out[(size_t) j * (size_t) stride] = sum<W> (xa + xb);
            }
        }

        void processStereo (const Kernel& kernel, const float* left, const float* right,
                            int64_t pos, int64_t step, float* out, int numOut) noexcept
        {
            stereoFrames<4> (kernel, left, right, pos, step, out, numOut);
        }

        void processMono (const Kernel& kernel, const float* in, int64_t pos, int64_t step,
                          float* out, int stride, int numOut) noexcept
        {
            monoFrames<4> (kernel, in, pos, step, out, stride, numOut);
        }

#if RESAMPLING_AVX2
        __attribute__ ((target ("avx2,fma")))
        void processStereoAvx2 (const Kernel& kernel, const float* left, const float* right,
                                int64_t pos, int64_t step, float* out, int numOut) noexcept
        {
            stereoFrames<8> (kernel, left, right, pos, step, out, numOut);
        }

        __attribute__ ((target ("avx2,fma")))
        void processMonoAvx2 (const Kernel& kernel, const float* in, int64_t pos, int64_t step,
                              float* out, int stride, int numOut) noexcept
        {
            monoFrames<8> (kernel, in, pos, step, out, stride, numOut);
        }

        // Decided while the program starts, before any audio thread runs.
        const bool useAvx2 = []
        {
            __builtin_cpu_init();
            return __builtin_cpu_supports ("avx2") && __builtin_cpu_supports ("fma");
        }();
#endif
    } // namespace

    //==============================================================================
    Kernel::Kernel (double inRate, double outRate, double driftPpm)
        : inputRate (inRate), outputRate (outRate), maxDriftPpm (driftPpm)
    {
        const double lowerRate = std::min (inputRate, outputRate);
        passbandHz = std::min (maxPassbandHz, passbandFraction * lowerRate);
        stopbandHz = 0.5 * lowerRate;

        // In cycles per input frame. Downsampling scales the band edges down, which lengthens
        // the kernel in input frames by the ratio.
        const double passband = passbandHz / inputRate;
        const double transition = (stopbandHz - passbandHz) / inputRate;
        cutoff = 0.5 * (passbandHz + stopbandHz) / inputRate;

        // Kaiser's estimate of the window's span for the attenuation, rounded up to whole
        // multiples of 8 taps for the vector loops; the surplus length raises the attenuation.
        // At 48 kHz with drift, and for 44.1 -> 48 kHz, this gives H = 40: an 80-tap filter.
        const double span = (minAttenuationDb - 8.0) / (2.285 * 2.0 * pi * transition);
        halfLength = roundUp (std::max (4, (int) std::ceil (0.5 * span)), 4);
        attenuationDb = 2.285 * 2.0 * pi * transition * (2.0 * halfLength) + 8.0;
        beta = 0.1102 * (attenuationDb - 8.7);

        numPhases = roundUp (std::max (16, (int) std::ceil (passband * std::sqrt (2.0 / interpolationSpur))), 8);

        windowScale = 1.0 / besselI0 (beta);

        // The kernel on a grid of numPhases points per input frame over [-H, H]. It is zero at
        // both ends, so that a tap leaves and enters the sum without a step when floor(p) moves on.
        const int taps = 2 * halfLength;
        const int gridSize = taps * numPhases + 1;
        std::vector<float> grid ((size_t) gridSize);

        for (int n = 0; n < gridSize; ++n)
            grid[(size_t) n] = (float) evaluate ((double) n / numPhases - halfLength);

        // Row q, tap m: h(q/L + H - 1 - m), which is grid point q + (2H - 1 - m)·L.
        table.resize ((size_t) numPhases * (size_t) (2 * taps));

        for (int q = 0; q < numPhases; ++q)
        {
            float* const c = table.data() + (size_t) q * (size_t) (2 * taps);
            float* const d = c + taps;

            for (int m = 0; m < taps; ++m)
            {
                const size_t n = (size_t) (q + (taps - 1 - m) * numPhases);
                c[m] = grid[n];
                d[m] = (float) ((double) grid[n + 1] - (double) grid[n]);
            }
        }
    }

    double Kernel::evaluate (double t) const noexcept
    {
        const double u = t / halfLength;

        if (std::abs (u) >= 1.0)
            return 0.0;

        const double x = 2.0 * cutoff * t;
        const double sinc = x == 0.0 ? 1.0 : std::sin (pi * x) / (pi * x);
        const double window = besselI0 (beta * std::sqrt (1.0 - u * u)) * windowScale;
        return 2.0 * cutoff * sinc * window;
    }

    //==============================================================================
    double process (const Kernel& kernel, const float* const* in, int numChannels,
                    double pos, double step, float* out, int numOut) noexcept
    {
        const int64_t start = toFixed (pos);
        const int64_t increment = toFixed (step);

        if (numOut <= 0)
            return fromFixed (start);

#if RESAMPLING_AVX2
        if (useAvx2)
        {
            if (numChannels == 2)
                processStereoAvx2 (kernel, in[0], in[1], start, increment, out, numOut);
            else
                for (int ch = 0; ch < numChannels; ++ch)
                    processMonoAvx2 (kernel, in[ch], start, increment, out + ch, numChannels, numOut);

            return fromFixed (start + (int64_t) numOut * increment);
        }
#endif

        if (numChannels == 2)
            processStereo (kernel, in[0], in[1], start, increment, out, numOut);
        else
            for (int ch = 0; ch < numChannels; ++ch)
                processMono (kernel, in[ch], start, increment, out + ch, numChannels, numOut);

        return fromFixed (start + (int64_t) numOut * increment);
    }

    int firstFrameNeeded (const Kernel& kernel, double pos) noexcept
    {
        return (int) wholeFrames (toFixed (pos)) - kernel.getHalfLength() + 1;
    }

    int lastFrameNeeded (const Kernel& kernel, double pos, double step, int numOut) noexcept
    {
        const int64_t last = toFixed (pos) + (int64_t) std::max (0, numOut - 1) * toFixed (step);
        return (int) wholeFrames (last) + kernel.getHalfLength();
    }
} // namespace resampling
