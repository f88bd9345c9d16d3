/*
 * Converts between decibels and fader positions by linear interpolation in two parallel tables.
 * Both must stay strictly ascending and matched by index, or the searches and divisions break.
 */
#include "style/FaderLaw.h"

namespace
{
    constexpr int numBreakpoints = 8;
    constexpr float positions[numBreakpoints] = { 0.08f, 0.16f, 0.26f, 0.40f, 0.60f, 0.82f, 0.92f, 1.00f };
    constexpr double decibels[numBreakpoints] = { -60.0, -48.0, -36.0, -24.0, -12.0, 0.0, 6.0, 12.0 };
} // namespace

float dbToFaderPos (double db)
{
    for (int k = 1; k < numBreakpoints; ++k)
    {
        // For 3 dB the segment ends at 6 dB: 0.82 + 0.5 * 0.10 = 0.87. Values under -60 extend the
        // first segment, so -72 gives 0.
        if (decibels[k] >= db)
        {
            const auto fraction = (float) ((db - decibels[k - 1]) / (decibels[k] - decibels[k - 1]));
            return positions[k - 1] + fraction * (positions[k] - positions[k - 1]);
        }
    }

    return 1.0f;
}

double faderPosToDb (float pos)
{
    for (int k = 1; k < numBreakpoints; ++k)
    {
        if (positions[k] >= pos)
        {
            const float fraction = (pos - positions[k - 1]) / (positions[k] - positions[k - 1]);
            return decibels[k - 1] + fraction * (decibels[k] - decibels[k - 1]);
        }
    }

    // Positions above 1 stop at the top value.
    return 12.0;
}
