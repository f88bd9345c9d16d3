#include "engine/Resampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <iterator>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace
{
    constexpr double pi = 3.14159265358979323846;

    /** One input plane with room on both sides: index k is valid for k in [-origin, size - origin). */
    struct Plane
    {
        std::vector<float> samples;
        int origin = 0;

        const float* at() const { return samples.data() + origin; }
        float* at() { return samples.data() + origin; }
    };

    /** A plane that covers every frame process() may read for numOut frames from pos at step. */
    template <typename Signal>
    Plane makePlane (const resampling::Kernel& kernel, double pos, double step, int numOut, Signal signal)
    {
        const int first = resampling::firstFrameNeeded (kernel, pos);
        const int last = resampling::lastFrameNeeded (kernel, pos, step, numOut);
        Plane plane;
        plane.origin = -first;
        plane.samples.resize ((size_t) (last - first + 1));

        for (int k = first; k <= last; ++k)
            plane.at()[k] = (float) signal (k);

        return plane;
    }

    /** The three conversion classes: 48 kHz with drift across the lock range, and 44.1 <-> 48 kHz
        at the nominal step and with some drift. */
    struct Conversion
    {
        double inputRate, outputRate, driftPpm;

        double step() const { return inputRate / outputRate * (1.0 + driftPpm * 1.0e-6); }

        std::string name() const
        {
            return std::to_string ((int) inputRate) + "->" + std::to_string ((int) outputRate) + " at "
                 + std::to_string ((int) driftPpm) + " ppm";
        }
    };

    const Conversion conversions[] = {
        { 48000.0, 48000.0, -5000.0 },
        { 48000.0, 48000.0, -2000.0 },
        { 48000.0, 48000.0, 2000.0 },
        { 48000.0, 48000.0, 5000.0 },
        { 44100.0, 48000.0, 0.0 },
        { 44100.0, 48000.0, 1000.0 },
        { 48000.0, 44100.0, 0.0 },
        { 48000.0, 44100.0, -1000.0 },
    };

    /** Stereo output of a tone of `frequency` Hz (at the input rate) and `amplitude` in both
        channels: the left channel, and each output frame's position in input frames. */
    struct ToneOutput
    {
        std::vector<double> left, positions;
    };

    ToneOutput resampleTone (const resampling::Kernel& kernel, double step, double frequency,
                             double amplitude, int numOut, double startPos = 0.37)
    {
        const double w = 2.0 * pi * frequency / kernel.getInputRate();
        auto tone = [&] (int k) { return amplitude * std::sin (w * k); };
        const Plane plane = makePlane (kernel, startPos, step, numOut, tone);
        const float* in[] = { plane.at(), plane.at() };

        std::vector<float> out ((size_t) (2 * numOut));
        resampling::process (kernel, in, 2, startPos, step, out.data(), numOut);

        ToneOutput result;
        double p = startPos;
        int unequal = 0; // the same input in both channels must give the same output

        for (int j = 0; j < numOut; ++j, p += step)
        {
            unequal += out[(size_t) (2 * j)] != out[(size_t) (2 * j + 1)];
            result.left.push_back (out[(size_t) (2 * j)]);
            result.positions.push_back (p);
        }

        EXPECT_EQ (unequal, 0);
        return result;
    }

    /** Least-squares fit of a·sin(w·p) + b·cos(w·p) at the given positions: the amplitude. */
    double fittedAmplitude (const ToneOutput& o, double w)
    {
        double ss = 0.0, sc = 0.0, cc = 0.0, ys = 0.0, yc = 0.0;

        for (size_t j = 0; j < o.left.size(); ++j)
        {
            const double s = std::sin (w * o.positions[j]), c = std::cos (w * o.positions[j]);
            ss += s * s;
            sc += s * c;
            cc += c * c;
            ys += o.left[j] * s;
            yc += o.left[j] * c;
        }

        const double det = ss * cc - sc * sc;
        const double a = (ys * cc - yc * sc) / det;
        const double b = (yc * ss - ys * sc) / det;
        return std::hypot (a, b);
    }

    void fft (std::vector<std::complex<double>>& x)
    {
        const size_t n = x.size();

        for (size_t i = 1, j = 0; i < n; ++i)
        {
            size_t bit = n >> 1;

            for (; j & bit; bit >>= 1)
                j ^= bit;

            j ^= bit;

            if (i < j)
                std::swap (x[i], x[j]);
        }

        for (size_t len = 2; len <= n; len <<= 1)
        {
            const auto root = std::polar (1.0, -2.0 * pi / (double) len);

            for (size_t i = 0; i < n; i += len)
            {
                std::complex<double> w (1.0);

                for (size_t k = 0; k < len / 2; ++k, w *= root)
                {
                    const auto u = x[i + k], v = x[i + k + len / 2] * w;
                    x[i + k] = u + v;
                    x[i + k + len / 2] = u - v;
                }
            }
        }
    }

    /** Power spectrum (bins 0 … n/2) under a 7-term Blackman-Harris window, whose side lobes
        (below -180 dB) leave the measurement to the resampler, not to the window's leakage. */
    const std::vector<double>& window (size_t n)
    {
        static std::map<size_t, std::vector<double>> windows;
        auto& w = windows[n];

        if (w.empty())
        {
            static const double a[] = { 0.27105140069342, 0.43329793923448, 0.21812299954311, 0.06592544638803,
                                        0.01081174209837, 0.00077658482522, 0.00001388721735 };
            w.resize (n);

            for (size_t i = 0; i < n; ++i)
                for (int k = 0; k < 7; ++k)
                    w[i] += (k % 2 == 0 ? 1.0 : -1.0) * a[k] * std::cos (2.0 * pi * k * (double) i / (double) n);
        }

        return w;
    }

    std::vector<double> powerSpectrum (const std::vector<double>& signal)
    {
        const size_t n = signal.size();
        const auto& w = window (n);
        std::vector<std::complex<double>> x (n);

        for (size_t i = 0; i < n; ++i)
            x[i] = w[i] * signal[i];

        fft (x);
        std::vector<double> power (n / 2 + 1);

        for (size_t i = 0; i < power.size(); ++i)
            power[i] = std::norm (x[i]);

        return power;
    }

    /** The window's main lobe reaches 7 bins either side; a component's power is the sum over
        its lobe, which does not depend on where it falls between bins. */
    constexpr int lobe = 8;

    double lobePower (const std::vector<double>& power, int centre)
    {
        double sum = 0.0;

        for (int b = std::max (0, centre - lobe); b <= std::min ((int) power.size() - 1, centre + lobe); ++b)
            sum += power[(size_t) b];

        return sum;
    }

    /** The strongest component away from the bin `tone`, in dB relative to `reference`, or
        relative to nothing in particular when tone < 0 (then everything counts). */
    double strongestSpurDb (const std::vector<double>& power, int tone, double reference)
    {
        double spur = 0.0;

        for (int c = 0; c < (int) power.size(); ++c)
            if (tone < 0 || std::abs (c - tone) > 2 * lobe)
                spur = std::max (spur, lobePower (power, c));

        return 10.0 * std::log10 (spur / reference);
    }

    /** An output's spectrum, where its tone should be, and the lobe power that tone would have
        at unity gain. */
    struct Spectrum
    {
        std::vector<double> power;
        int toneBin = 0;
        double inputTonePower = 0.0;
    };

    Spectrum analyseTone (const resampling::Kernel& kernel, double step, double frequency, int numOut)
    {
        const double amplitude = 0.5;
        const ToneOutput o = resampleTone (kernel, step, frequency, amplitude, numOut);
        Spectrum s;
        s.power = powerSpectrum (o.left);

        // Output frame j sits at input frame pos + j·step: the tone repeats every
        // inputRate / (frequency·step) output frames.
        const double cyclesPerFrame = frequency / kernel.getInputRate() * step;
        s.toneBin = (int) std::lround (cyclesPerFrame * numOut);

        // By Parseval, a windowed sine's half of the spectrum holds n·(A/2)²·Σw², nearly all
        // of it in the main lobe. Tones above the output's Nyquist frequency have no bin of
        // their own; this is still the level they are measured against.
        double windowEnergy = 0.0;

        for (const double w : window ((size_t) numOut))
            windowEnergy += w * w;

        s.inputTonePower = numOut * 0.25 * amplitude * amplitude * windowEnergy;
        return s;
    }
} // namespace

//==============================================================================
TEST (Resampler, KernelDesignFollowsTheLowerRate)
{
    struct Case
    {
        double inputRate, outputRate, passbandHz, stopbandHz;
    };

    const Case cases[] = {
        { 48000.0, 48000.0, 20000.0, 24000.0 },
        { 44100.0, 48000.0, 18375.0, 22050.0 },
        { 48000.0, 44100.0, 18375.0, 22050.0 },
        { 192000.0, 192000.0, 20000.0, 96000.0 },
        { 8000.0, 192000.0, 8000.0 * 20.0 / 48.0, 4000.0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::to_string (c.inputRate) + " -> " + std::to_string (c.outputRate));
        const resampling::Kernel k (c.inputRate, c.outputRate);
        EXPECT_NEAR (k.getPassbandHz(), c.passbandHz, 1.0e-6);
        EXPECT_NEAR (k.getStopbandHz(), c.stopbandHz, 1.0e-6);
        EXPECT_DOUBLE_EQ (k.getNominalStep(), c.inputRate / c.outputRate);
        EXPECT_GE (k.getAttenuationDb(), 100.0);
        EXPECT_EQ (k.getNumTaps() % 8, 0);
    }

    // Downsampling widens the kernel by the ratio.
    const resampling::Kernel same (48000.0, 48000.0), down (96000.0, 48000.0);
    EXPECT_NEAR ((double) down.getHalfLength() / same.getHalfLength(), 2.0, 0.1);
    EXPECT_NEAR (same.getMaxStep(), 1.005, 1.0e-12);
    EXPECT_NEAR (same.getMinStep(), 0.995, 1.0e-12);
}

TEST (Resampler, TableRowsInterpolateTheContinuousKernel)
{
    // Interpolating between rows stays close to the kernel itself, and the kernel sums to one
    // at every phase (unity gain at DC).
    const resampling::Kernel k (48000.0, 48000.0);
    const int H = k.getHalfLength();

    for (const double frac : { 0.0, 0.1234567, 0.5, 0.75, 0.999999 })
    {
        const double scaled = frac * k.getNumPhases();
        const int row = (int) scaled;
        const auto f = (float) (scaled - row);
        const float* c = k.getRow (row);
        const float* d = c + k.getNumTaps();
        double sum = 0.0, worst = 0.0;

        for (int m = 0; m < k.getNumTaps(); ++m)
        {
            const double tabled = c[m] + f * d[m];
            worst = std::max (worst, std::abs (tabled - k.evaluate (frac + H - 1 - m)));
            sum += tabled;
        }

        EXPECT_LT (worst, 2.0e-5) << "frac " << frac;
        EXPECT_NEAR (sum, 1.0, 2.0e-5) << "frac " << frac;
    }

    EXPECT_EQ (k.evaluate (H), 0.0);
    EXPECT_EQ (k.evaluate (-H), 0.0);
}

TEST (Resampler, PassbandIsFlatWithinATenthOfADecibel)
{
    for (const auto& conv : conversions)
    {
        SCOPED_TRACE (conv.name());
        const resampling::Kernel kernel (conv.inputRate, conv.outputRate);
        const double edge = kernel.getPassbandHz();

        for (const double frequency : { 20.0, 100.0, 1000.0, 5000.0, 10000.0, 15000.0, 0.95 * edge, edge })
        {
            const auto o = resampleTone (kernel, conv.step(), frequency, 0.5, 4096);
            const double gainDb = 20.0 * std::log10 (fittedAmplitude (o, 2.0 * pi * frequency / conv.inputRate) / 0.5);
            EXPECT_NEAR (gainDb, 0.0, 0.1) << frequency << " Hz";
        }
    }
}

TEST (Resampler, ImagesAndAliasesAreNinetyDecibelsDown)
{
    // Tones across the band up to the passband edge, whose images (at the input rate ± f) the
    // kernel must reject, along with the spurs of the row interpolation, which sweep with the
    // phase. Where the input rate allows, also a tone in the transition band whose image falls
    // just past the stopband edge: the weakest point of the filter. 32768 frames resolve a
    // 2000 ppm drift's images 96 Hz from the tone.
    constexpr int numOut = 32768;

    for (const auto& conv : conversions)
    {
        SCOPED_TRACE (conv.name());
        const resampling::Kernel kernel (conv.inputRate, conv.outputRate);
        std::vector<double> tones { 1000.0, 10000.0, kernel.getPassbandHz() };
        const double nearEdge = conv.inputRate - kernel.getStopbandHz() - 500.0;

        if (nearEdge < conv.inputRate / 2)
            tones.push_back (nearEdge);

        for (const double frequency : tones)
        {
            const auto s = analyseTone (kernel, conv.step(), frequency, numOut);

            if (frequency <= kernel.getPassbandHz())
            {
                EXPECT_NEAR (10.0 * std::log10 (lobePower (s.power, s.toneBin) / s.inputTonePower), 0.0, 0.1) << frequency << " Hz";
            }

            EXPECT_LT (strongestSpurDb (s.power, s.toneBin, s.inputTonePower), -90.0) << frequency << " Hz";
        }
    }
}

TEST (Resampler, ContentAboveTheOutputsNyquistIsRejected)
{
    // Downsampling: a tone above half the output rate would alias into the band, so nothing of
    // it may come out louder than 90 dB below its own level. The second case adds drift.
    struct Case
    {
        double inputRate, outputRate, step, frequency;
    };

    const Case cases[] = {
        { 48000.0, 44100.0, 48000.0 / 44100.0, 22500.0 },
        { 48000.0, 44100.0, 48000.0 / 44100.0 * 0.999, 23500.0 },
        { 96000.0, 48000.0, 2.0, 30000.0 },
        { 192000.0, 44100.0, 192000.0 / 44100.0, 60000.0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::to_string (c.inputRate) + " -> " + std::to_string (c.outputRate) + ", " + std::to_string (c.frequency) + " Hz");
        const resampling::Kernel kernel (c.inputRate, c.outputRate);
        const auto s = analyseTone (kernel, c.step, c.frequency, 16384);

        // The tone's level had it been kept: the same power as an in-band tone of equal amplitude.
        EXPECT_LT (strongestSpurDb (s.power, -1, s.inputTonePower), -90.0);
    }
}

TEST (Resampler, AnyRatesFrom8To192kHzConvertCleanly)
{
    // Far from the three main classes: each pair keeps a tone at 40 % of the lower rate's
    // passband flat and its spurs 90 dB down.
    const double pairs[][2] = {
        { 8000.0, 8000.0 },     { 8000.0, 192000.0 }, { 192000.0, 8000.0 }, { 192000.0, 192000.0 },
        { 11025.0, 48000.0 },   { 96000.0, 44100.0 }, { 88200.0, 48000.0 }, { 16000.0, 44100.0 },
        { 44100.0, 96000.0 },
    };

    for (const auto& p : pairs)
    {
        SCOPED_TRACE (std::to_string ((int) p[0]) + " -> " + std::to_string ((int) p[1]));
        const resampling::Kernel kernel (p[0], p[1]);
        const double step = kernel.getNominalStep() * 1.0003;
        const double frequency = 0.4 * kernel.getPassbandHz();
        const auto s = analyseTone (kernel, step, frequency, 8192);
        EXPECT_NEAR (10.0 * std::log10 (lobePower (s.power, s.toneBin) / s.inputTonePower), 0.0, 0.1);
        EXPECT_LT (strongestSpurDb (s.power, s.toneBin, s.inputTonePower), -90.0);
    }
}

TEST (Resampler, ReadsOnlyTheFramesItAnnounces)
{
    // Every frame outside [firstFrameNeeded, lastFrameNeeded] is NaN: any read of one shows.
    struct Case
    {
        double pos, step;
        int numOut;
    };

    const Case cases[] = {
        { 0.0, 1.0, 128 },       { -37.25, 1.005, 128 }, { 1000.999999, 0.995, 64 },
        { 5.5, 48000.0 / 44100.0, 1 }, { -0.0000001, 44100.0 / 48000.0, 300 }, { 7.0, 4.0, 33 },
    };

    const resampling::Kernel kernel (48000.0, 48000.0);
    std::mt19937 random (7);
    std::uniform_real_distribution<float> noise (-1.0f, 1.0f);

    for (const auto& c : cases)
    {
        SCOPED_TRACE ("pos " + std::to_string (c.pos) + " step " + std::to_string (c.step));
        const int first = resampling::firstFrameNeeded (kernel, c.pos);
        const int last = resampling::lastFrameNeeded (kernel, c.pos, c.step, c.numOut);
        EXPECT_EQ (first, (int) std::floor (c.pos) - kernel.getHalfLength() + 1);
        EXPECT_EQ (last, (int) std::floor (c.pos + (c.numOut - 1) * c.step) + kernel.getHalfLength());

        constexpr int margin = 16;
        std::vector<float> planes[2];
        const float* in[2];

        for (int ch = 0; ch < 2; ++ch)
        {
            planes[ch].assign ((size_t) (last - first + 1 + 2 * margin), std::numeric_limits<float>::quiet_NaN());

            for (int k = first; k <= last; ++k)
                planes[ch][(size_t) (k - first + margin)] = noise (random);

            in[ch] = planes[ch].data() + margin - first;
        }

        for (const int numChannels : { 1, 2 })
        {
            std::vector<float> out ((size_t) (numChannels * c.numOut));
            const double end = resampling::process (kernel, in, numChannels, c.pos, c.step, out.data(), c.numOut);
            EXPECT_NEAR (end, c.pos + c.numOut * c.step, 1.0e-6);

            for (size_t i = 0; i < out.size(); ++i)
                ASSERT_TRUE (std::isfinite (out[i])) << "sample " << i << " of " << numChannels << " channel(s)";
        }
    }
}

TEST (Resampler, StereoMatchesEachChannelAlone)
{
    const resampling::Kernel kernel (44100.0, 48000.0);
    const double pos = 3.3, step = kernel.getNominalStep() * 1.0021;
    constexpr int numOut = 200;
    std::mt19937 random (11);
    std::uniform_real_distribution<float> noise (-1.0f, 1.0f);
    const Plane left = makePlane (kernel, pos, step, numOut, [&] (int) { return noise (random); });
    const Plane right = makePlane (kernel, pos, step, numOut, [&] (int) { return noise (random); });

    const float* both[] = { left.at(), right.at() };
    std::vector<float> stereo (2 * numOut), l (numOut), r (numOut);
    resampling::process (kernel, both, 2, pos, step, stereo.data(), numOut);

    const float* justLeft[] = { left.at() };
    const float* justRight[] = { right.at() };
    resampling::process (kernel, justLeft, 1, pos, step, l.data(), numOut);
    resampling::process (kernel, justRight, 1, pos, step, r.data(), numOut);

    for (int j = 0; j < numOut; ++j)
    {
        EXPECT_NEAR (stereo[(size_t) (2 * j)], l[(size_t) j], 1.0e-6f) << j;
        EXPECT_NEAR (stereo[(size_t) (2 * j + 1)], r[(size_t) j], 1.0e-6f) << j;
    }
}

TEST (Resampler, ChainedCallsEqualOneCall)
{
    // The engine produces a block at a time, and between blocks moves `pos` and the input
    // pointers by whole frames (it copies each block's span to the start of its scratch).
    // Either way the output must be the same, sample for sample, as one long call.
    struct Case
    {
        double inputRate, outputRate, step;
        std::vector<int> blocks;
    };

    const Case cases[] = {
        { 48000.0, 48000.0, 1.0002, { 128, 128, 128 } },
        { 48000.0, 48000.0, 0.9951234567, { 1, 127, 5, 250, 1 } },
        { 44100.0, 48000.0, 44100.0 / 48000.0, { 64, 100, 37, 183 } },
        { 48000.0, 44100.0, 48000.0 / 44100.0 * 1.0001, { 300, 84 } },
    };

    std::mt19937 random (3);
    std::uniform_real_distribution<float> noise (-1.0f, 1.0f);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::to_string (c.inputRate) + " -> " + std::to_string (c.outputRate) + " step " + std::to_string (c.step));
        const resampling::Kernel kernel (c.inputRate, c.outputRate);
        int total = 0;

        for (int n : c.blocks)
            total += n;

        const double start = 0.61803;
        const Plane left = makePlane (kernel, start, c.step, total, [&] (int) { return noise (random); });
        const Plane right = makePlane (kernel, start, c.step, total, [&] (int) { return noise (random); });

        for (const int numChannels : { 1, 2 })
        {
            std::vector<float> whole ((size_t) (numChannels * total));
            const float* in[] = { left.at(), right.at() };
            const double end = resampling::process (kernel, in, numChannels, start, c.step, whole.data(), total);

            std::vector<float> chained ((size_t) (numChannels * total)), rebased ((size_t) (numChannels * total));
            double pos = start, localPos = start;
            int done = 0, shift = 0; // input frames the rebased run has moved its pointers on by

            for (int n : c.blocks)
            {
                pos = resampling::process (kernel, in, numChannels, pos, c.step, chained.data() + numChannels * done, n);

                const float* moved[] = { left.at() + shift, right.at() + shift };
                localPos = resampling::process (kernel, moved, numChannels, localPos, c.step, rebased.data() + numChannels * done, n);
                const int frames = (int) std::floor (localPos);
                shift += frames;
                localPos -= frames;
                done += n;
            }

            EXPECT_EQ (pos, end);
            EXPECT_EQ (localPos + shift, end);
            EXPECT_EQ (0, std::memcmp (whole.data(), chained.data(), whole.size() * sizeof (float))) << numChannels << " channel(s)";
            EXPECT_EQ (0, std::memcmp (whole.data(), rebased.data(), whole.size() * sizeof (float))) << numChannels << " channel(s)";
        }
    }
}

TEST (Resampler, AStepThatChangesBetweenCallsStaysContinuous)
{
    // The drift control nudges the step each block. Every output sample must still be the
    // input's band-limited value at its own position, whatever steps led there: for an in-band
    // sine that is the sine itself, within the 90 dB error budget.
    const resampling::Kernel kernel (48000.0, 48000.0);
    const double w = 2.0 * pi * 5000.0 / 48000.0;
    const double steps[] = { 1.0, 1.004, 0.996, 1.0000123, 0.99501, 1.00499, 1.0 };
    constexpr int block = 128;
    constexpr int total = block * (int) std::size (steps);

    // Enough input for the fastest step throughout.
    const Plane plane = makePlane (kernel, 0.25, 1.005, total, [&] (int k) { return std::sin (w * k); });
    const float* in[] = { plane.at(), plane.at() };
    std::vector<float> out (2 * block);
    double pos = 0.25, worst = 0.0;

    for (const double step : steps)
    {
        const double end = resampling::process (kernel, in, 2, pos, step, out.data(), block);
        EXPECT_NEAR (end, pos + block * step, 1.0e-7);

        for (int j = 0; j < block; ++j)
            worst = std::max (worst, std::abs (out[(size_t) (2 * j)] - std::sin (w * (pos + j * step))));

        pos = end;
    }

    EXPECT_LT (20.0 * std::log10 (worst), -90.0);
}
