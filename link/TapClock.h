#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>

/** How a tap's audio is paced onto the output's clock.

    A tap runs on its host's clock and block size, the headphones on the output's. Each datagram
    is stamped on arrival (receive thread); the audio thread turns the stamps and its own callback
    times into:
    - the tap's rate against the output's: first the ratio of two loops' rates against the
      monotonic clock, then, once a few seconds are in, the tap's frames against the output's
      frames, which also holds what an output that misses cycles fails to take up;
    - a smooth "virtual" depth: the frames the tap has produced by the block's time (from its
      loop) minus the frames already played, free of the sawtooth that host blocks and arrival
      jitter put into the ring's real fill;
    - the deficit: how far the real fill falls short of the virtual one (host block, late
      arrivals, the phase between the two clocks), and the swing: how far the virtual depth
      falls below its own mean (the control working off an output's missed cycles). Their
      peaks over the last half minute, plus what a block needs and a small margin, are the
      tap's target depth.

    A tap in step with the output (its rate ratio within inStepPpm of its nominal one for
    inStepSeconds) and at its target plays its samples as they are, bit for bit. Otherwise a
    variable-ratio resampler holds the virtual depth at the target: the step follows the measured
    ratio, corrected by the depth error over controlSeconds. Switching between the two crossfades
    within one block. Trimming and underruns remain for real stalls, with thresholds set from the
    target.

    Everything here is plain arithmetic on fixed storage: the audio thread may call it freely.
*/
namespace tapclock
{
    /** The monotonic time in ns that arrivals and output blocks are both measured on. */
    int64_t monotonicNs() noexcept;

    /** A datagram's arrival: receive thread → audio thread. */
    struct Stamp
    {
        int64_t ns = 0;       // monotonic arrival time
        int64_t written = 0;  // the tap's frames written into the ring, this datagram included
        int32_t frames = 0;   // this datagram's frames
        int32_t rate = 0;     // its declared rate when between 8 and 192 kHz, else 0
        int32_t channels = 0;
        int64_t samplesWritten = 0; // all samples ever queued into the ring, this datagram's included
    };

    /** The consumer's side of a ring at the start of a block. */
    struct RingView
    {
        int64_t samplesRead = 0; // all samples ever taken out of the ring
        int channels = 1;
    };

    /** Single producer (receive thread), single consumer (audio thread); a full queue drops the
        newest stamp, which only costs the loops one measurement. */
    class StampQueue
    {
    public:
        static constexpr uint32_t capacity = 256;

        bool push (const Stamp& s) noexcept
        {
            const auto w = writeIndex.load (std::memory_order_relaxed);

            if (w - readIndex.load (std::memory_order_acquire) >= capacity)
                return false;

            items[w % capacity] = s;
            writeIndex.store (w + 1, std::memory_order_release);
            return true;
        }

        bool pop (Stamp& s) noexcept
        {
            const auto r = readIndex.load (std::memory_order_relaxed);

            if (r == writeIndex.load (std::memory_order_acquire))
                return false;

            s = items[r % capacity];
            readIndex.store (r + 1, std::memory_order_release);
            return true;
        }

        /** Only while neither side runs (a new owner). */
        void reset() noexcept
        {
            readIndex.store (0, std::memory_order_relaxed);
            writeIndex.store (0, std::memory_order_relaxed);
        }

    private:
        std::array<Stamp, capacity> items {};
        std::atomic<uint32_t> writeIndex { 0 }, readIndex { 0 };
    };

    //==============================================================================
    /** A point of a line that is fitted in stretches: where it lies, how far it is off a
        reference line, and which stretch of the line it belongs to. */
    struct LinePoint
    {
        double x = 0.0, offset = 0.0;
        int stretch = 0;
    };

    /** A fit in stretches: the slope all stretches share, and the means of the current one. */
    struct StretchFit
    {
        double slope = 0.0, meanX = 0.0, meanOffset = 0.0;
        int degrees = 0;       // points beyond the first of each stretch
        bool hasSlope = false; // the points spread along x
    };

    /** The earliest of the points offered over each span of time: what lateness cannot move. */
    class EarliestInSpan
    {
    public:
        /** Starts a span at `ns`, with nothing offered yet. */
        void restart (int64_t ns) noexcept
        {
            startNs = ns;
            hasPoint = false;
        }

        /** Offers a point at `ns`; when that ends a span of spanNs, returns true with the span's
            earliest point in `closed`, and a new span starts. */
        bool offer (const LinePoint& point, int64_t ns, double spanNs, LinePoint& closed) noexcept
        {
            if (! hasPoint || point.offset < earliest.offset)
            {
                earliest = point;
                hasPoint = true;
            }

            if ((double) (ns - startNs) < spanNs)
                return false;

            closed = earliest;
            restart (ns);
            return true;
        }

    private:
        LinePoint earliest;
        int64_t startNs = 0;
        bool hasPoint = false;
    };

    /** Least squares with one slope shared by all stretches and an intercept of each one's own:
        a step between two stretches moves no slope. Takes at most maxLinePoints points. */
    constexpr int maxLinePoints = 64;
    StretchFit fitInStretches (const LinePoint* points, int count, int currentStretch) noexcept;

    //==============================================================================
    /** A frame count's clock: from (frames, time) observations it predicts when a frame count is
        reached and how long one frame lasts.

        - The phase is a delay-locked loop on every observation, so it follows the mean arrival.
        - The rate comes from the earliest observations: the lowest of each half second lies on a
          line that lateness (a sender's wake-up, a busy machine) cannot move, and a fit through
          the last twenty-four of them (twelve seconds) gives the rate within a few ppm even under
          heavy jitter. A step in the line (a device restarted, a server that re-synced its cycle)
          starts a new stretch: the stretches share the slope, each keeps its own intercept, so a
          step never bends the rate. Until one and a half seconds have been seen, the loop's own
          second-order estimate stands in. */
    class FrameClock
    {
    public:
        void reset (double nominalRate) noexcept;
        bool isRunning() const noexcept { return running; }

        /** Feeds one observation; returns its residual in ns (positive: later than predicted). */
        double update (int64_t frames, int64_t ns) noexcept;

        /** The predicted time at which `frames` is reached. */
        double timeOf (double frames) const noexcept { return anchorNs + (frames - (double) anchorFrames) * nsPerFrame; }

        /** The predicted frame count at `ns`. */
        double framesAt (double ns) const noexcept { return (double) anchorFrames + (ns - anchorNs) / nsPerFrame; }

        double getNsPerFrame() const noexcept { return nsPerFrame; }
        double getNominalNsPerFrame() const noexcept { return nominalNsPerFrame; }

        /** Seconds of observations since the loop started. */
        double getLockedSeconds() const noexcept { return lockedNs * 1e-9; }

        /** True once the rate comes from the fit of the earliest observations. */
        bool hasFittedRate() const noexcept { return fitted; }

        /** How far before the earliest line a datagram may arrive before it counts as held-back
            audio, and how far one observation may pull the line. */
        static constexpr double outlierNs = 5.0e6;

        /** A silence longer than this (and than four of the tap's datagrams) is a stall. */
        static constexpr double stallGapNs = 50.0e6;

        /** The latest arrival that counts as jitter; later is a stall. */
        static constexpr double maxJitterNs = 20.0e6;

        static constexpr int envelopePoints = 24, minEnvelopePoints = 3;
        static_assert (envelopePoints <= maxLinePoints);
        static constexpr double envelopeBucketNs = 0.5e9;

        /** A half second's earliest arrival this far off the line starts a new stretch of it. */
        static constexpr double stepNs = 1.0e6;

    private:
        void restartPhase (int64_t frames, int64_t ns) noexcept;
        double envelopeTimeOf (int64_t frames) const noexcept;
        void addToEnvelope (int64_t frames, int64_t ns) noexcept;

        bool running = false;
        int64_t anchorFrames = 0;
        double anchorNs = 0.0, nsPerFrame = 0.0, nominalNsPerFrame = 0.0, lockedNs = 0.0, sinceRelockNs = 0.0;
        int lateOutliers = 0;
        int64_t lastNs = 0;

        // The earliest observation of each half second (frames, and ns off a reference line at the
        // nominal rate).
        std::array<LinePoint, envelopePoints> envelope {};
        int envelopeCount = 0, envelopeNext = 0, currentSegment = 0, segmentCounter = 0;
        bool fitted = false;
        double currentMeanFrames = 0.0, currentMeanOffset = 0.0;
        int64_t referenceFrames = 0;
        double referenceNs = 0.0, envelopeIntercept = 0.0, envelopeSlope = 0.0;
        EarliestInSpan spans;
    };

    //==============================================================================
    /** A tap's frames against the output's: the ratio at which the output takes up what the tap
        gives, read straight from the two counts. Each block pairs the output's frame count with
        the tap's (from its loop, at the block's time); of each half second the pair read earliest
        on the tap's count counts (a late block reads the tap further on), and a line through the
        last twenty-four gives the ratio. An output that misses cycles and starts again from where
        the time is takes up less than its rate says; this ratio includes that. */
    class RatioFit
    {
    public:
        void reset() noexcept;
        void add (int64_t outputFrames, double tapFrames, int64_t ns, double nominalStep, double jumpFrames) noexcept;
        bool hasRatio() const noexcept { return fitted; }
        bool isSettled() const noexcept { return fitted && count >= settledPoints; }
        double get() const noexcept { return ratio; }

        static constexpr int points = 24, minPoints = 3, settledPoints = 8;
        static_assert (points <= maxLinePoints);
        static constexpr double bucketNs = 0.5e9;

    private:
        std::array<LinePoint, points> line {};
        int count = 0, next = 0, currentStretch = 0;
        bool started = false, fitted = false;
        int64_t referenceX = 0;
        double referenceY = 0.0, nominal = 1.0, ratio = 1.0, intercept = 0.0, slope = 0.0;
        EarliestInSpan spans;
    };

    //==============================================================================
    /** The largest value seen over the last two to three buckets of bucketNs each. */
    class WindowedPeak
    {
    public:
        explicit WindowedPeak (double bucketSeconds) noexcept : bucketNs (bucketSeconds * 1e9) {}

        void reset() noexcept { started = false; }
        void add (double value, int64_t ns) noexcept;
        bool hasValue() const noexcept { return started; }
        double get() const noexcept;

    private:
        double bucketNs;
        bool started = false;
        int64_t bucketStartNs = 0;
        std::array<double, 3> peaks {};
    };

    //==============================================================================
    /** What the audio thread does with a tap in one output block. */
    struct Plan
    {
        enum class Kind
        {
            silent,         // nothing to play (not started, priming, underrun)
            pass,           // the tap's frames as they are
            resample,       // through the resampler at `step`
            passToResample, // both, crossfaded from the first to the second
            resampleToPass  // both, crossfaded from the first to the second
        };

        Kind kind = Kind::silent;
        double step = 1.0;  // input frames per output frame, for the resampler
        bool fadeIn = false; // the first block after silence rises from zero
    };

    /** What the engine tells the clock about a tap at the start of a block. */
    struct BlockInput
    {
        int64_t nowNs = 0;             // this callback's time
        int outFrames = 0;             // frames this block
        int queuedFrames = 0;          // whole frames in the ring
        double outputRate = 48000.0;   // the output's nominal rate
        int halfLength = 0;            // the resampler's reach on each side, in input frames
        bool canResample = false;      // a kernel for the tap's nominal rate is ready
        int hostBlock = 0;             // the tap's announced host block (0: unknown)
        int64_t outputFrames = 0;      // the output's frame count at the block's start

        // The tap's siblings: the taps that share its rate, host block and clock, as the last block
        // left them (a host's tracks, each with a tap of its own). Their largest measured
        // shortfall lifts this tap's target, so that all of them aim at one depth, and a tap that
        // starts or comes back lines up with the deepest of those already playing.
        double siblingPeakSeconds = 0.0;  // the largest shortfall any of them measured
        double siblingDepthSeconds = 0.0; // the deepest that plays (0: none plays)
        int siblings = 0;                 // how many there are
    };

    /** One tap's pacing state; owned by the audio thread. */
    class TapClock
    {
    public:
        TapClock() noexcept { reset(); }

        /** A fresh start (a new owner, a reset of the rings). */
        void reset() noexcept;

        /** The ring was emptied (a reset). The loops and the measurements stay; the tap waits for
            its target depth before it plays again. */
        void restart() noexcept;

        /** Absorbs the stamps that arrived since the last block, and ties the ring's front to
            the tap's frame count. */
        void absorb (StampQueue& queue, const RingView& ring) noexcept;

        /** Decides this block. Afterwards `getPosition()` is where the block starts, relative to
            the ring's oldest frame (trims already applied). */
        Plan plan (const BlockInput& in, const FrameClock& output) noexcept;

        /** The block was produced and the position moved to `newPosition` (relative to the same
            ring front). Returns the whole frames to remove from the ring now: all but the
            resampler's history behind the position. */
        int finish (double newPosition, int halfLength) noexcept;

        double getPosition() const noexcept { return position; }

        /** What this tap shares with its siblings, as of its last block: its own measured
            shortfall (without theirs), in seconds; its depth in seconds while it plays, else 0;
            and the host block it is grouped by. */
        double getOwnPeakSeconds() const noexcept { return ownPeakSeconds; }
        double getPlayingDepthSeconds() const noexcept { return playingDepthSeconds; }
        int getHostBlock (int announced) const noexcept { return std::max (announced, largestDatagram); }

        /** The tap's drift against the output, smoothed over seconds, once it is measured. */
        bool hasDrift() const noexcept { return driftMeasured; }
        double getDriftPpm() const noexcept { return (ratioSmoothed - 1.0) * 1e6; }

        /** Taps whose drifts differ by more than this run on different clocks. */
        static constexpr double siblingPpm = 50.0;

        /** The tap's nominal rate from its datagrams, or 0 when it gave none that counts. */
        int getDeclaredRate() const noexcept { return declaredRate; }

        //==============================================================================
        // What the log and the tooltip show (audio thread writes, any thread reads).
        struct Report
        {
            std::atomic<float> driftPpm { 0.0f }, jitterMs { 0.0f }, targetMs { 0.0f }, depthMs { 0.0f };
            std::atomic<uint32_t> underruns { 0 }, trims { 0 };
            std::atomic<int> rate { 0 }; // the tap's rate as played (its declared one, or the output's)
            std::atomic<bool> resampling { false }, measured { false };
        };

        Report report;

        //==============================================================================
        static constexpr double inStepPpm = 5.0;       // |ratio − nominal| that counts as in step …
        static constexpr double inStepSeconds = 10.0;  // … when it holds this long
        static constexpr double outOfStepPpm = 100.0;  // leaves pass-through at once
        static constexpr double lockRangePpm = 5000.0; // the loop follows at most this far
        static constexpr double controlSeconds = 5.0;  // a depth error is worked off over this
        static constexpr double maxCorrectionPpm = 1000.0;
        static constexpr double marginSeconds = 0.0005;
        static constexpr double passToleranceSeconds = 0.0015; // pass-through holds within this of its target
        static constexpr double deficitBucketSeconds = 10.0;
        static constexpr double swingMeanSeconds = 10.0;
        static constexpr double settleSeconds = 1.0; // after its rate is known, a new tap's time to find its pace

        /** A new tap listens this long before it plays: long enough to see how late its
            datagrams land against the output's blocks, and for the taps that its host started
            in the same moment to be seen, so that all of them start at one depth. */
        static constexpr double primeSeconds = 0.05;

    private:
        enum class Mode { waiting, priming, pass, resample };

        double coverable (const BlockInput& in) const noexcept;
        double ownPeak (const BlockInput& in) const noexcept;
        double target (const BlockInput& in, double need, double peak) const noexcept;
        void publish (double virtualDepth, double targetFrames, double ppm, double tapRate) noexcept;

        Mode mode = Mode::waiting;
        FrameClock arrivals;
        RatioFit ratioFit;
        WindowedPeak deficit { deficitBucketSeconds }, swing { deficitBucketSeconds }, lateness { deficitBucketSeconds }, earliness { deficitBucketSeconds };

        double virtualMean = 0.0, virtualMeanNs = 0.0; // the smooth depth's mean over swingMeanSeconds, and for how long
        bool virtualMeanValid = false;
        double position = 0.0;       // next output frame's place, in frames from the ring's front
        int64_t frontFrame = 0;      // the tap's frame count at the ring's front
        bool frontKnown = false;
        int declaredRate = 0;
        int largestDatagram = 0;
        bool hasStamps = false;
        bool lookaheadReserved = false; // once resampled, pass-through keeps the resampler's reach
        double ratioSmoothed = 0.0;  // measured step / nominal step, smoothed over seconds
        double inStepNs = 0.0;       // how long the ratio has stayed in step
        double integral = 0.0;       // the controller's integral term, as a step correction
        int64_t measuredSinceNs = 0; // when the rates were first both measured
        double primePeak = 0.0;      // a new tap's largest shortfall while it listens …
        int64_t listeningSinceNs = 0; // … since this block's time (0: not yet)
        double ownPeakSeconds = 0.0, playingDepthSeconds = 0.0; // for the siblings
        bool driftMeasured = false;
    };
} // namespace tapclock
