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
