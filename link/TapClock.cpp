#include "link/TapClock.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace tapclock
{
namespace
{
    constexpr double twoPi = 6.283185307179586;
    constexpr double sqrt2 = 1.4142135623730951;
    constexpr double noValue = -std::numeric_limits<double>::infinity();
} // namespace

StretchFit fitInStretches (const LinePoint* points, int count, int currentStretch) noexcept
{
    StretchFit fit;
    double covariance = 0.0, variance = 0.0;
    std::array<bool, maxLinePoints> done {};

    count = std::min (count, maxLinePoints);

    for (int i = 0; i < count; ++i)
    {
        if (done[(size_t) i])
            continue;

        const int stretch = points[i].stretch;
        double meanX = 0.0, meanOffset = 0.0;
        int members = 0;

        for (int j = i; j < count; ++j)
            if (points[j].stretch == stretch)
            {
                meanX += points[j].x;
                meanOffset += points[j].offset;
                ++members;
            }

        meanX /= members;
        meanOffset /= members;
        fit.degrees += members - 1;

        for (int j = i; j < count; ++j)
            if (points[j].stretch == stretch)
            {
                const double dx = points[j].x - meanX;
                covariance += dx * (points[j].offset - meanOffset);
                variance += dx * dx;
                done[(size_t) j] = true;
            }

        if (stretch == currentStretch)
        {
            fit.meanX = meanX;
            fit.meanOffset = meanOffset;
        }
    }

    fit.hasSlope = variance > 0.0;
    fit.slope = fit.hasSlope ? covariance / variance : 0.0;
    return fit;
}

int64_t monotonicNs() noexcept
{
    return std::chrono::duration_cast<std::chrono::nanoseconds> (std::chrono::steady_clock::now().time_since_epoch()).count();
}

//==============================================================================
void FrameClock::reset (double nominalRate) noexcept
{
    running = false;
    nominalNsPerFrame = 1.0e9 / std::max (1.0, nominalRate);
    nsPerFrame = nominalNsPerFrame;
    lockedNs = 0.0;
    envelopeCount = 0;
    fitted = false;
}

void FrameClock::restartPhase (int64_t frames, int64_t ns) noexcept
{
    anchorFrames = frames;
    anchorNs = (double) ns;
    sinceRelockNs = 0.0;
    lateOutliers = 0;

    // A sender held up by a busy machine is still on its clock: when it comes back onto the
    // earliest line, that line and its rate stand. Otherwise (a paused host, held-back audio) the
    // line starts afresh; the rate found so far stays.
    if (hasFittedRate())
    {
        const double offLine = (double) ns - envelopeTimeOf (frames);

        if (offLine >= -outlierNs && offLine <= maxJitterNs)
            return;
    }

    envelopeCount = 0;
    envelopeNext = 0;
    fitted = false;
    referenceFrames = frames;
    referenceNs = (double) ns;
    spans.restart (ns);
}

void FrameClock::addToEnvelope (int64_t frames, int64_t ns) noexcept
{
    const double at = (double) (frames - referenceFrames);
    const double offset = ((double) ns - referenceNs) - at * nominalNsPerFrame;

    LinePoint bucket;

    if (! spans.offer ({ at, offset, 0 }, ns, envelopeBucketNs, bucket))
        return;

    // Which stretch of the line the point lies on: the current one, an earlier one it came back
    // to (the stretch in between was a held-up half second), or, once the slope is known, a new
    // one (the clock's timeline stepped: a device restarted, a server re-synced).
    int segment = currentSegment;

    if (fitted)
    {
        auto onSegment = [&] (int s)
        {
            double sumFrames = 0.0, sumOffset = 0.0;
            int count = 0;

            for (int i = 0; i < envelopeCount; ++i)
                if (envelope[(size_t) i].stretch == s)
                {
                    sumFrames += envelope[(size_t) i].x;
                    sumOffset += envelope[(size_t) i].offset;
                    ++count;
                }

            return count > 0 && std::abs (bucket.offset - (sumOffset + envelopeSlope * (bucket.x * count - sumFrames)) / count) <= stepNs;
        };

        if (! onSegment (currentSegment))
        {
            segment = ++segmentCounter;

            for (int back = 1; back <= envelopePoints; ++back)
            {
                const auto& p = envelope[(size_t) ((envelopeNext - back + envelopePoints) % envelopePoints)];

                if (back > envelopeCount)
                    break;

                if (p.stretch != currentSegment && onSegment (p.stretch))
                {
                    segment = p.stretch;
                    break;
                }
            }
        }
    }

    currentSegment = segment;
    bucket.stretch = segment;
    envelope[(size_t) envelopeNext] = bucket;
    envelopeNext = (envelopeNext + 1) % envelopePoints;
    envelopeCount = std::min (envelopeCount + 1, envelopePoints);

    // The shared slope is the rate's difference from nominal.
    const auto fit = fitInStretches (envelope.data(), envelopeCount, currentSegment);
    currentMeanFrames = fit.meanX;
    currentMeanOffset = fit.meanOffset;

    if (fit.degrees + 1 >= minEnvelopePoints && fit.hasSlope)
    {
        nsPerFrame = std::clamp (nominalNsPerFrame + fit.slope, nominalNsPerFrame * 0.98, nominalNsPerFrame * 1.02);
        envelopeSlope = nsPerFrame - nominalNsPerFrame;
        fitted = true;
    }

    if (fitted)
        envelopeIntercept = currentMeanOffset - envelopeSlope * currentMeanFrames;
}

double FrameClock::envelopeTimeOf (int64_t frames) const noexcept
{
    const double at = (double) (frames - referenceFrames);
    return referenceNs + at * nominalNsPerFrame + envelopeIntercept + envelopeSlope * at;
}

double FrameClock::update (int64_t frames, int64_t ns) noexcept
{
    if (! running)
    {
        running = true;
        lockedNs = 0.0;
        lastNs = ns;
        restartPhase (frames, ns);
        return 0.0;
    }

    const double elapsedFrames = (double) (frames - anchorFrames);

    if (elapsedFrames <= 0.0)
        return 0.0;

    const double predicted = anchorNs + elapsedFrames * nsPerFrame;
    const double error = (double) ns - predicted;
    const double gap = (double) (ns - lastNs);
    lastNs = ns;

    // The first word after a silence far longer than the tap's pace: it resumes from here.
    if (gap > std::max (stallGapNs, 4.0 * elapsedFrames * nsPerFrame))
    {
        restartPhase (frames, ns);
        return 0.0;
    }

    // Audio that arrives before the earliest line allows (or, before that line exists, far
    // before the mean) was held back and is sent in a burst: it is here now, so the line starts
    // again from it. Late by more than any jitter three times running is a shift of the tap's
    // clock: the line starts again from where the tap is now. Anything else is jitter.
    const double earliest = hasFittedRate() ? envelopeTimeOf (frames) : predicted - maxJitterNs + outlierNs;

    if ((double) ns < earliest - outlierNs || (error > maxJitterNs && ++lateOutliers >= 3))
    {
        restartPhase (frames, ns);
        return 0.0;
    }

    addToEnvelope (frames, ns);

    if (error > maxJitterNs)
        return 0.0; // a stall in the making, not jitter

    lateOutliers = 0;

    // The phase follows with a bandwidth that is wide at first, for a quick lock, and narrow once
    // locked, so that jitter barely moves it. Until the fit gives the rate, the loop's second
    // order estimates it.
    const double bandwidthHz = lockedNs < 1.0e9 || sinceRelockNs < 0.5e9 ? 1.0 : 0.3;
    const double w = std::min (0.7, twoPi * bandwidthHz * elapsedFrames * nsPerFrame * 1.0e-9);

    // Under heavy jitter one late datagram must not drag the line: its pull is limited.
    const double pull = std::clamp (error, -outlierNs, outlierNs);
    anchorFrames = frames;
    anchorNs = predicted + (hasFittedRate() ? w : sqrt2 * w) * pull;

    if (! hasFittedRate())
        nsPerFrame = std::clamp (nsPerFrame + w * w * pull / elapsedFrames, nominalNsPerFrame * 0.98, nominalNsPerFrame * 1.02);

    lockedNs += elapsedFrames * nsPerFrame;
    sinceRelockNs += elapsedFrames * nsPerFrame;
    return error;
}

//==============================================================================
void RatioFit::reset() noexcept
{
    started = false;
    slope = 0.0;
    currentStretch = 0;
    fitted = false;
    count = 0;
    next = 0;
}

void RatioFit::add (int64_t outputFrames, double tapFrames, int64_t ns, double nominalStep, double jumpFrames) noexcept
{
    if (! started || std::abs (nominalStep - nominal) > 1e-9 * nominalStep)
    {
        reset();
        started = true;
        nominal = nominalStep;
        ratio = nominalStep;
        referenceX = outputFrames;
        referenceY = tapFrames;
        spans.restart (ns);
    }

    const double x = (double) (outputFrames - referenceX);
    const double offset = (tapFrames - referenceY) - nominal * x;

    LinePoint bucket;

    if (! spans.offer ({ x, offset, 0 }, ns, bucketNs, bucket))
        return;

    // The tap's count jumped (its host paused, or sent what it held back): a new stretch of the
    // line starts. The stretches share the slope, so the jump moves no ratio, and a stretch that
    // has only begun weighs little against the seconds before it.
    if (count > 0 && std::abs (bucket.offset - (intercept + slope * bucket.x)) > jumpFrames)
        ++currentStretch;

    bucket.stretch = currentStretch;
    line[(size_t) next] = bucket;
    next = (next + 1) % points;
    count = std::min (count + 1, points);

    const auto fit = fitInStretches (line.data(), count, currentStretch);

    if (fit.degrees + 1 >= minPoints && fit.hasSlope)
    {
        slope = fit.slope;
        ratio = std::clamp (nominal + slope, nominal * 0.98, nominal * 1.02);
        fitted = true;
    }

    intercept = fit.meanOffset - slope * fit.meanX;
}

//==============================================================================
void WindowedPeak::add (double value, int64_t ns) noexcept
{
    if (! started)
    {
        started = true;
        bucketStartNs = ns;
        peaks = { value, noValue, noValue };
        return;
    }

    for (int shifts = 0; (double) (ns - bucketStartNs) >= bucketNs; ++shifts)
    {
        if (shifts == 3)
        {
            bucketStartNs = ns;
            break;
        }

        peaks = { noValue, peaks[0], peaks[1] };
        bucketStartNs += (int64_t) bucketNs;
    }

    peaks[0] = std::max (peaks[0], value);
}

double WindowedPeak::get() const noexcept
{
    const double peak = std::max ({ peaks[0], peaks[1], peaks[2] });
    return started && peak != noValue ? peak : 0.0;
}

//==============================================================================
void TapClock::reset() noexcept
{
    mode = Mode::waiting;
    arrivals.reset (48000.0);
    ratioFit.reset();
    deficit.reset();
    swing.reset();
    virtualMeanValid = false;
    lateness.reset();
    earliness.reset();
    position = 0.0;
    frontFrame = 0;
    frontKnown = false;
    declaredRate = 0;
    largestDatagram = 0;
    hasStamps = false;
    lookaheadReserved = false;
    ratioSmoothed = 1.0;
    inStepNs = 0.0;
    integral = 0.0;
    measuredSinceNs = 0;
    primePeak = 0.0;
    listeningSinceNs = 0;
    ownPeakSeconds = playingDepthSeconds = 0.0;
    driftMeasured = false;

    report.driftPpm = 0.0f;
    report.jitterMs = 0.0f;
    report.targetMs = 0.0f;
    report.depthMs = 0.0f;
    report.resampling = false;
    report.measured = false;
}

void TapClock::restart() noexcept
{
    virtualMeanValid = false;
    primePeak = 0.0;
    listeningSinceNs = 0;
    position = 0.0;
    frontKnown = false;
    mode = Mode::waiting;
}

void TapClock::absorb (StampQueue& queue, const RingView& ring) noexcept
{
    Stamp s;

    while (queue.pop (s))
    {
        if (! hasStamps || s.rate != declaredRate)
        {
            // A new tap, or one that now declares another rate: its loop starts from that rate.
            hasStamps = true;
            declaredRate = s.rate;
            arrivals.reset (s.rate > 0 ? (double) s.rate : 48000.0);
            ratioFit.reset();
            lateness.reset();
            earliness.reset();
            ratioSmoothed = 1.0;
            inStepNs = 0.0;
        }

        const double error = arrivals.update (s.written, s.ns);
        lateness.add (error, s.ns);
        earliness.add (-error, s.ns);
        largestDatagram = std::max (largestDatagram, (int) s.frames);

        // The stamp's datagram ends `ahead` samples past the ring's front, unless the front has
        // already moved past it (then it tells nothing about the front).
        const int64_t ahead = s.samplesWritten - ring.samplesRead;

        if (s.channels == ring.channels && ahead >= 0 && ahead % ring.channels == 0)
        {
            frontFrame = s.written - ahead / ring.channels;
            frontKnown = true;
        }
    }
}

//==============================================================================
double TapClock::coverable (const BlockInput& in) const noexcept
{
    // Beyond a host block, two output blocks and the worst jitter worth covering, a shortfall
    // was a stall: depth cannot cover it, and the last-resort rules take over.
    const double tapRate = declaredRate > 0 ? (double) declaredRate : in.outputRate;
    const double hostBlock = (double) getHostBlock (in.hostBlock);
    return hostBlock + 2.0 * in.outFrames * (tapRate / in.outputRate) + FrameClock::maxJitterNs * 1e-9 * tapRate;
}

double TapClock::ownPeak (const BlockInput& in) const noexcept
{
    const double cover = coverable (in);
    double peak = deficit.hasValue() ? std::clamp (deficit.get(), 0.0, cover) : 0.0;

    if (swing.hasValue())
        peak = std::min (cover, peak + std::max (0.0, swing.get()));

    return peak;
}

double TapClock::target (const BlockInput& in, double need, double peak) const noexcept
{
    const double tapRate = declaredRate > 0 ? (double) declaredRate : in.outputRate;

    if (! hasStamps)
        return need; // nothing measured: play as soon as a block is there

    // Until the loop has seen a few host blocks, assume the shortfall a host block brings.
    if (arrivals.getLockedSeconds() < 1.0)
        peak = std::max (peak, (double) getHostBlock (in.hostBlock));

    return need + peak + marginSeconds * tapRate + 0.125 * in.outFrames * (tapRate / in.outputRate);
}

Plan TapClock::plan (const BlockInput& in, const FrameClock& output) noexcept
{
    const int n = in.outFrames;
    const double tapRate = declaredRate > 0 ? (double) declaredRate : in.outputRate;
    const double nominalStep = tapRate / in.outputRate;
    const bool canPass = ! (declaredRate > 0 && std::abs ((double) declaredRate - in.outputRate) > 0.5) || ! in.canResample;
    const int reach = in.canResample ? in.halfLength : 0;

    // The measured step: at first the ratio of the two clocks' rates; once a few seconds of the
    // tap's frames against the output's are in, that ratio, which also holds what an output
    // that misses cycles fails to take up.
    if (hasStamps && arrivals.hasFittedRate())
        ratioFit.add (in.outputFrames, arrivals.framesAt ((double) in.nowNs), in.nowNs, nominalStep, FrameClock::maxJitterNs * 1e-9 * tapRate);

    const bool measured = hasStamps && arrivals.hasFittedRate() && (output.hasFittedRate() || ratioFit.isSettled());
    double step = nominalStep;

    if (measured)
        step = std::clamp (ratioFit.isSettled() ? ratioFit.get() : output.getNsPerFrame() / arrivals.getNsPerFrame(),
                           nominalStep * (1.0 - lockRangePpm * 1e-6), nominalStep * (1.0 + lockRangePpm * 1e-6));

    const double blockNs = (double) n * output.getNsPerFrame();

    if (measured && measuredSinceNs == 0)
        measuredSinceNs = in.nowNs;

    if (measured)
    {
        ratioSmoothed += std::min (1.0, blockNs / 4.0e9) * (step / nominalStep - ratioSmoothed);
        inStepNs = std::abs (ratioSmoothed - 1.0) * 1e6 <= inStepPpm ? inStepNs + blockNs : 0.0;
    }

    const double ppm = (step / nominalStep - 1.0) * 1e6;
    const bool inStep = inStepNs >= inStepSeconds * 1e9;
    const bool outOfStep = measured && std::abs (ppm) > outOfStepPpm;

    if (mode == Mode::waiting && listeningSinceNs == 0)
        listeningSinceNs = in.nowNs;

    // Depths, in the tap's frames ahead of the position.
    const double real = (double) in.queuedFrames - position;
    double virtualDepth = real;

    if (hasStamps && frontKnown && arrivals.isRunning())
    {
        virtualDepth = arrivals.framesAt ((double) in.nowNs) - ((double) frontFrame + position);

        // A new tap measures its shortfall while it listens, before it plays.
        if (mode == Mode::waiting)
            primePeak = std::max (primePeak, virtualDepth - real);

        if (mode == Mode::pass || mode == Mode::resample)
        {
            deficit.add (virtualDepth - real, in.nowNs);

            // How far the smooth depth itself swings below its mean: the control working off
            // what an output that misses cycles, or a rate that wanders, throws at it.
            // Only once the mean has had its time: a tap that has just started settles first.
            if (! virtualMeanValid)
            {
                virtualMean = virtualDepth;
                virtualMeanValid = true;
                virtualMeanNs = 0.0;
            }

            virtualMean += std::min (1.0, blockNs / (swingMeanSeconds * 1e9)) * (virtualDepth - virtualMean);
            virtualMeanNs += blockNs;

            if (virtualMeanNs >= swingMeanSeconds * 1e9)
                swing.add (virtualMean - virtualDepth, in.nowNs);
        }
    }

    const double hostBlock = (double) getHostBlock (in.hostBlock);
    const double cover = coverable (in);
    const double own = ownPeak (in);
    const double siblingPeak = std::clamp (in.siblingPeakSeconds * tapRate, 0.0, cover);
    const double peak = std::max (own, siblingPeak);
    const double siblingDepth = in.siblingDepthSeconds * tapRate;
    const double passNeed = (double) n;
    const double passTarget = target (in, passNeed, peak) + (lookaheadReserved ? (double) reach : 0.0);

    // The resampler's step: the measured ratio, plus the depth error worked off over seconds.
    const double resampleNeedBase = (double) reach + 1.0;
    const double resampleTarget = target (in, (double) n * step + resampleNeedBase, peak);
    const double maxCorrection = maxCorrectionPpm * 1e-6 * nominalStep;
    const double depthError = virtualDepth - resampleTarget;

    // Proportional on the depth error, plus an integral that takes up what the measured ratio
    // still misses (while its loop settles).
    if (mode == Mode::resample)
        integral = std::clamp (integral + depthError * blockNs * 1e-9 / (controlSeconds * 4.0 * controlSeconds * in.outputRate),
                               -maxCorrection, maxCorrection);
    else
        integral = 0.0;

    const double controlled = step + std::clamp (depthError / (controlSeconds * in.outputRate) + integral,
                                                 -maxCorrection, maxCorrection);
    const double resampleNeed = (double) n * controlled + resampleNeedBase;

    Plan result;
    result.step = controlled;

    auto startResampling = [&]
    {
        mode = Mode::resample;
        lookaheadReserved = true;
    };

    // A real stall's aftermath: far more queued than the target allows is cut down to it.
    // Judged on the smooth depth: a burst after a late sender is jitter, which the target
    // already covers; only audio held back by a stall lifts the smooth depth this far.
    auto trimAbove = [&] (double targetFrames)
    {
        if (! hasStamps || virtualDepth <= targetFrames + std::max (2.0 * (double) n * nominalStep, hostBlock))
            return;

        const double excess = std::floor (std::min (virtualDepth - targetFrames, real - targetFrames));

        if (excess > 0.0)
        {
            position += excess;
            virtualDepth -= excess;
            report.trims.fetch_add (1, std::memory_order_relaxed);
        }
    };

    auto underrun = [&]
    {
        report.underruns.fetch_add (1, std::memory_order_relaxed);
        mode = Mode::priming;
        result.kind = Plan::Kind::silent;
    };

    switch (mode)
    {
        case Mode::waiting:
        case Mode::priming:
        {
            // A new tap listens for primeSeconds, then starts with a block in hand (no added
            // delay for one whose datagrams land in time), or deeper where its siblings ask for
            // it: the largest shortfall any of them measured, or the depth the deepest of them
            // plays at, so that a host's tracks start, and stay, lined up.
            // After a reset or an underrun the tap waits until the depth its measurements ask for
            // is there, so that it does not run dry a second time. Whatever came beyond that is
            // skipped: nothing of it has been heard, and the depth starts where it belongs.
            const bool fresh = mode == Mode::waiting;
            const bool listened = ! fresh || ((double) (in.nowNs - listeningSinceNs) >= primeSeconds * 1e9 && arrivals.getLockedSeconds() >= primeSeconds);
            const bool pass = canPass && (! measured || (inStep && ! lookaheadReserved) || reach == 0);

            auto skipExcess = [&] (double targetFrames, double needFrames)
            {
                const double excess = std::floor (std::min (virtualDepth - targetFrames, real - needFrames));

                if (excess > 0.0)
                {
                    position += excess;
                    virtualDepth -= excess;
                }

                // Beyond what a host block or two output blocks explain, it is a trim.
                if (! fresh && excess > std::max (2.0 * (double) n * nominalStep, hostBlock))
                    report.trims.fetch_add (1, std::memory_order_relaxed);
            };

            if (pass && fresh && ! hasStamps)
            {
                // Nothing to measure by: play from the first block that is there.
                if (real >= passNeed)
                {
                    mode = Mode::pass;
                    result.kind = Plan::Kind::pass;
                }
            }
            else if (pass && fresh)
            {
                // With a block in hand (a host block larger than the output's arrives in bursts:
                // a burst and a block), or at the depth its siblings ask for.
                const double freshNeed = hostBlock > (double) n ? hostBlock + (double) n : passNeed;
                const double together = in.siblings > 0 ? passNeed + std::max (std::clamp (primePeak, 0.0, cover), siblingPeak) : 0.0;
                const double startAt = std::max ({ virtualDepth - (real - freshNeed), together, siblingDepth });

                if (listened && real >= freshNeed && virtualDepth >= startAt)
                {
                    // Its first block rises from silence: what it plays began before it was heard.
                    skipExcess (startAt, passNeed);
                    mode = Mode::pass;
                    result.kind = Plan::Kind::pass;
                    result.fadeIn = true;
                }
            }
            else if (pass)
            {
                const double startAt = std::max (passTarget, siblingDepth);

                if (real >= passNeed && virtualDepth >= startAt)
                {
                    skipExcess (startAt, passNeed);
                    mode = Mode::pass;
                    result.kind = Plan::Kind::pass;
                    result.fadeIn = true;
                }
            }
            else if (const double startAt = std::max (resampleTarget, siblingDepth);
                     reach > 0 && listened && real >= resampleNeed && virtualDepth >= startAt)
            {
                skipExcess (startAt, resampleNeed);
                startResampling();
                result.kind = Plan::Kind::resample;
                result.fadeIn = true;
            }

            break;
        }

        case Mode::pass:
        {
            trimAbove (passTarget);
            const double realNow = (double) in.queuedFrames - position;

            if (realNow < passNeed)
            {
                underrun();
                break;
            }

            // Leave pass-through when the tap is not in step, or its depth has wandered off its
            // target, provided the resampler's reach is already queued.
            const double tolerance = passToleranceSeconds * tapRate;
            const bool wander = measured && (virtualDepth < passTarget - tolerance || virtualDepth > passTarget + tolerance);
            // Depth that merely wanders (jitter coming and going) is left to pass-through and the
            // last-resort rules: resampling a tap on the output's own clock would only bend its
            // pitch. A tap clearly off, or depth far too deep, goes to the resampler.
            const bool leave = ! canPass || outOfStep || (wander && virtualDepth > passTarget + tolerance && std::abs (ppm) > inStepPpm);

            // Only a switch the depth can sustain: at the bottom of its sawtooth the resampler
            // must still find its reach. A tap that drains instead runs dry first, and comes back
            // resampled at its target.
            const double margin = marginSeconds * tapRate;
            const bool sustainable = realNow >= resampleNeed && virtualDepth >= resampleTarget - margin;

            if (leave && reach > 0 && sustainable)
            {
                startResampling();
                result.kind = Plan::Kind::passToResample;
            }
            else if (outOfStep && reach > 0 && in.nowNs - measuredSinceNs < (int64_t) (settleSeconds * 1e9))
            {
                // A new tap found out of step: one short gap now, while it settles, to build the
                // depth the resampler needs, rather than a dry ring later.
                underrun();
            }
            else
            {
                result.kind = Plan::Kind::pass;
            }

            break;
        }

        case Mode::resample:
        {
            if (reach == 0)
            {
                mode = Mode::priming;
                break;
            }

            trimAbove (resampleTarget);
            const double realNow = (double) in.queuedFrames - position;

            if (realNow < resampleNeed)
            {
                underrun();
                break;
            }

            const double settled = std::abs (virtualDepth - resampleTarget) <= 0.25e-3 * tapRate;

            if (canPass && inStep && settled && realNow >= passNeed + 1.0)
            {
                mode = Mode::pass;
                result.kind = Plan::Kind::resampleToPass;
            }
            else
            {
                result.kind = Plan::Kind::resample;
            }

            break;
        }
    }

    driftMeasured = measured;
    ownPeakSeconds = (mode == Mode::waiting ? std::max (own, std::clamp (primePeak, 0.0, cover)) : own) / tapRate;
    playingDepthSeconds = result.kind != Plan::Kind::silent ? virtualDepth / tapRate : 0.0;
    publish (virtualDepth, mode == Mode::resample ? resampleTarget : passTarget, ppm, tapRate);
    return result;
}

int TapClock::finish (double newPosition, int halfLength) noexcept
{
    position = newPosition;

    // Keep the frames behind the position that the resampler reaches back to (a tap that gives
    // no stamps never switches to it).
    const int keep = hasStamps ? std::max (0, halfLength - 1) : 0;
    const int drop = std::max (0, (int) std::floor (position) - keep);
    position -= drop;
    frontFrame += drop;
    return drop;
}

void TapClock::publish (double virtualDepth, double targetFrames, double ppm, double tapRate) noexcept
{
    const double msPerFrame = 1000.0 / tapRate;
    report.driftPpm.store ((float) ppm, std::memory_order_relaxed);
    report.jitterMs.store ((float) ((lateness.get() + earliness.get()) * 1e-6), std::memory_order_relaxed);
    report.targetMs.store ((float) (targetFrames * msPerFrame), std::memory_order_relaxed);
    report.depthMs.store ((float) (virtualDepth * msPerFrame), std::memory_order_relaxed);
    report.resampling.store (mode == Mode::resample, std::memory_order_relaxed);
    report.measured.store (hasStamps, std::memory_order_relaxed);
    report.rate.store ((int) tapRate, std::memory_order_relaxed);
}

} // namespace tapclock
