#pragma once

#include <cstddef>
#include <vector>

/** Variable-ratio resampling for the taps: each tap is read at fractional positions that follow
    the output device's clock, through a band-limited interpolation kernel. Plain C++, so that the
    engine, the tests and the benchmarks can use it without the framework. */
namespace resampling
{
    /** A polyphase windowed-sinc kernel for converting from one nominal rate to another, valid for
        steps (input frames per output frame) within ±maxDriftPpm of inputRate/outputRate.

        The kernel is a Kaiser-windowed sinc over 2·H input frames, tabulated at getNumPhases()
        points per input frame. Each table row holds, for every tap, the coefficient at that
        phase and its difference to the next row, so interpolating between rows costs one
        multiply-add per tap.

        Band edges follow the lower of the two rates, fmin: the passband reaches
        min (20 kHz, 0.4167·fmin) and the stopband starts at fmin/2, so downsampling widens the
        kernel (in input frames) by the ratio. The window is sized for at least 100 dB at the
        stopband edge and the rows for interpolation spurs near -110 dB, which keeps images and
        aliases 90 dB down with room for single-precision sums. Drift within the allowance moves
        aliases only within the transition band, above the passband.

        Rates from 8 to 192 kHz on either side. Construction allocates and computes the table
        (a few milliseconds at most): never on the audio thread. */
    class Kernel
    {
    public:
        Kernel (double inputRate, double outputRate, double maxDriftPpm = 5000.0);

        /** H: input frames used on each side of a position (2·H taps in all). */
        int getHalfLength() const noexcept              { return halfLength; }
        int getNumTaps() const noexcept                 { return 2 * halfLength; }
        int getNumPhases() const noexcept               { return numPhases; }

        /** inputRate / outputRate. */
        double getNominalStep() const noexcept          { return inputRate / outputRate; }
        /** The range of steps the kernel is meant for: the nominal step ± the drift allowance. */
        double getMinStep() const noexcept              { return getNominalStep() * (1.0 - maxDriftPpm * 1.0e-6); }
        double getMaxStep() const noexcept              { return getNominalStep() * (1.0 + maxDriftPpm * 1.0e-6); }

        double getInputRate() const noexcept            { return inputRate; }
        double getOutputRate() const noexcept           { return outputRate; }
        double getPassbandHz() const noexcept           { return passbandHz; }
        double getStopbandHz() const noexcept           { return stopbandHz; }
        /** The window's design attenuation at the stopband edge, in dB. */
        double getAttenuationDb() const noexcept        { return attenuationDb; }
        double getKaiserBeta() const noexcept           { return beta; }

        /** The continuous kernel h(t), t in input frames (zero for |t| >= H); in double precision,
            for checking the table. */
        double evaluate (double t) const noexcept;

        /** Row `phase` of the table: getNumTaps() coefficients, then as many differences to the
            next row. Tap m of the row weighs input frame floor(p) - H + 1 + m. */
        const float* getRow (int phase) const noexcept  { return table.data() + (std::size_t) phase * (std::size_t) (4 * halfLength); }

    private:
        double inputRate, outputRate, maxDriftPpm;
        double passbandHz = 0.0, stopbandHz = 0.0, attenuationDb = 0.0, beta = 0.0;
        double cutoff = 0.0; // cycles per input frame, halfway through the transition band
        double windowScale = 1.0;
        int halfLength = 0, numPhases = 0;
        std::vector<float> table;
    };

    /** Writes numOut output frames, interleaved by numChannels (1 or 2), to `out`.
        `in` holds numChannels planes (de-interleaved), each indexable at least over
        [firstFrameNeeded (pos), lastFrameNeeded (pos, step, numOut)].
        Output frame j is the band-limited value of the input at fractional position
        p_j = pos + j·step, i.e. y = sum_k x[k] · h(p_j - k) for k in [floor(p_j) - H + 1, floor(p_j) + H].
        The positions are accumulated one step at a time, and the return value is the position
        after the last frame (pos + numOut·step), so that a call that starts where the previous
        one ended gives exactly the output of one longer call.
        Real-time safe: no allocation, locks or system calls. */
    double process (const Kernel& kernel, const float* const* in, int numChannels,
                    double pos, double step, float* out, int numOut) noexcept;

    /** floor(pos) - H + 1: the first input frame that process() reads. */
    int firstFrameNeeded (const Kernel&, double pos) noexcept;
    /** floor(pos + (numOut - 1)·step) + H: the last input frame that process() reads. */
    int lastFrameNeeded (const Kernel&, double pos, double step, int numOut) noexcept;
} // namespace resampling
