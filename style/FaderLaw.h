#pragma once

/** The fader law: position 0 … 1 along the travel (bottom to top) against -60 … +12 dB,
    piecewise linear over eight breakpoints, widest around the working range. */
float dbToFaderPos (double db);
double faderPosToDb (float pos);

/** The travel inside a fader component of height h: the top and bottom 12 % lie outside it. */
struct FaderTravel
{
    static constexpr float topFraction = 0.12f;
    static constexpr float bottomFraction = 0.88f;

    /** The thumb centre's y for a position, in a component of height h. */
    static float thumbY (float pos, float h) { return bottomFraction * h - pos * (bottomFraction * h - topFraction * h); }
};
