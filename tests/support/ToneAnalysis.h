#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

/** Amplitude of the sine at `frequency` in a signal (Hann-windowed single-bin DFT). */
inline double toneAmplitude (const std::vector<float>& x, double frequency, double sampleRate)
{
    const double pi = 3.14159265358979323846;
    double re = 0.0, im = 0.0, windowSum = 0.0;
    const auto n = x.size();

    for (size_t i = 0; i < n; ++i)
    {
        const double w = 0.5 - 0.5 * std::cos (2.0 * pi * (double) i / (double) (n - 1));
        const double phase = 2.0 * pi * frequency * (double) i / sampleRate;
        re += w * x[i] * std::cos (phase);
        im -= w * x[i] * std::sin (phase);
        windowSum += w;
    }

    return 2.0 * std::sqrt (re * re + im * im) / windowSum;
}

/** Where a tone near `frequency` lies: the strongest of the frequencies within ±`within` of it
    (a share, in steps of `step`). A tap played at the pace of another clock is heard that much
    higher or lower. */
inline double toneFrequencyNear (const std::vector<float>& x, double frequency, double sampleRate, double within, double step)
{
    double tone = frequency, best = -1.0;
    const int steps = (int) std::lround (within / step);

    for (int k = -steps; k <= steps; ++k)
        if (const double f = frequency * (1.0 + k * step), a = toneAmplitude (x, f, sampleRate); a > best)
        {
            best = a;
            tone = f;
        }

    return tone;
}

/** The longest run of samples that are exactly zero. */
inline int longestSilence (const std::vector<float>& x)
{
    int longest = 0, run = 0;

    for (float s : x)
    {
        run = (s == 0.0f) ? run + 1 : 0;
        longest = std::max (longest, run);
    }

    return longest;
}

/** The share of samples that are exactly zero. */
inline double silentFraction (const std::vector<float>& x)
{
    if (x.empty())
        return 1.0;

    return (double) std::count (x.begin(), x.end(), 0.0f) / (double) x.size();
}
