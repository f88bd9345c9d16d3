/*
 * Turns the taps' queued samples into one output block per callback. Each block claims the
 * registry, notes the output clock, sums the active taps into the cleared buffer, then runs the
 * master section, headphone correction, non-finite check, ceiling and fade-in, in that order. A
 * tap's samples go from its ring, straight or resampled as its clock's plan says, into a delay
 * line, and are mixed from there. Other threads reach the audio thread through atomics: request
 * flags taken up between blocks, and a table of prebuilt kernels, so a block looks kernels up and
 * never builds one. The correction setters all pass through one method that remembers and restores
 * the master levels.
 */
#include "engine/MixerEngine.h"

#include "engine/VectorOps.h"

#include <cmath>

namespace
{
    /** No output sample leaves ±outputCeiling. */
    constexpr float outputCeiling = 1.0f;

    // Amplitude decibels: 0 dB gives 1, -20 dB gives 0.1 and +20 dB gives 10.
    float dbToGain (float db) noexcept { return std::pow (10.0f, db / 20.0f); }

    using vectorops::levelDb;

    void setMeter (std::atomic<float>& meter, float db) noexcept { meter.store (db, std::memory_order_release); }

    /** Balance: the far side drops to half at the extremes, the near side stays. */
    float leftBalance (float pan) noexcept { return pan > 0.0f ? 1.0f - pan / 2.0f : 1.0f; }
    // Mirror of leftBalance: pan -0.5 leaves the right side at 0.75 and pan -1 at 0.5, while any
    // pan at or above 0 returns exactly 1, which lets callers skip the multiplication.
    float rightBalance (float pan) noexcept { return pan < 0.0f ? 1.0f + pan / 2.0f : 1.0f; }

    void multiply (float* samples, int n, float factor) noexcept
    {
        for (int i = 0; i < n; ++i)
            samples[i] *= factor;
    }
} // namespace

//==============================================================================
class MixerEngine::RateListener : public TapRateListener
{
public:
    explicit RateListener (MixerEngine& e) : engine (e) {}
    // The kernel is built on the thread that declares the rate, so that the audio thread only has
    // to find it in the table.
    void tapRateDeclared (int rate) override { engine.prepareKernel (rate); }

private:
    MixerEngine& engine;
};

MixerEngine::MixerEngine (UdpReceiver& r)
    : receiver (r),
      registry (r.getRegistry())
{
    startupHoldSinceMs = juce::Time::getMillisecondCounter();

    // The largest span one pass of one tap may read: a pass at the highest step with the
    // kernel's reach on both sides, and never more than the ring holds.
    for (auto& plane : planes)
        plane.assign ((size_t) AudioStorage::ringCapacity + 16, 0.0f);

    // One pass of interleaved samples, for up to two channels. The two buffers hold the two
    // readings that produce() crossfades.
    blockA.assign ((size_t) (2 * maxFramesPerPass), 0.0f);
    blockB.assign ((size_t) (2 * maxFramesPerPass), 0.0f);

    // Only the exact value 0 switches the adaptive pacing off; mixChannel then reads the taps with
    // its fixed rules.
    adaptivePacing = juce::SystemStats::getEnvironmentVariable ("TIDELARK_ADAPTIVE_PACING", {}) != "0";
    // The table must exist before the listener is registered, because prepareKernel compares a
    // declared rate with outputRate and may copy ownRateKernel. The 48000 stands until
    // prepareToPlay brings the device's rate.
    rebuildKernelTable (48000.0);
    rateListener = std::make_unique<RateListener> (*this);
    receiver.setTapRateListener (rateListener.get());
}

MixerEngine::~MixerEngine()
{
    // Unregistering comes first, while the members that prepareKernel uses are still alive; the
    // listener holds a plain reference to this engine.
    receiver.setTapRateListener (nullptr);
}

// The expected block size is ignored, since mixChannel cuts a block of any length into passes of
// at most maxFramesPerPass. A rate of zero or less leaves the kernel table as it was.
void MixerEngine::prepareToPlay (int, double sampleRate)
{
    const int playing = correction.getNumPlayingSections();
    correction.setSampleRate (sampleRate);

    // At another rate other sections may play or be left out, and the headroom follows them.
    if (correction.getNumPlayingSections() != playing)
        updateCorrectionState();

    // No block runs now: the output's loop starts afresh with the next one.
    if (sampleRate > 0.0 && std::abs (sampleRate - outputRate.load()) > 0.5)
        rebuildKernelTable (sampleRate);

    // Only a flag is set here. The clock itself is reset by getNextAudioBlock, before its first
    // observation, so that the audio thread alone changes it.
    outputClockResetRequested = true;
}

//==============================================================================
void MixerEngine::prepareKernel (int tapRate)
{
    // Serialises this with rebuildKernelTable, so that outputRate cannot change between choosing a
    // kernel and entering it. The audio thread does not take this lock; it reads the atomic table.
    std::lock_guard<std::mutex> lock (kernelLock);

    if (std::find (tapRatesSeen.begin(), tapRatesSeen.end(), tapRate) != tapRatesSeen.end())
        return;

    if ((int) tapRatesSeen.size() >= maxTapRates)
        return; // a tap at yet another rate plays unconverted

    // The position in tapRatesSeen is also the index in tableRates and tableKernels, so entries
    // are only appended. With a 48000 Hz output, a first tap at 44100 gets index 0 and a kernel
    // from 44100 to 48000.
    tapRatesSeen.push_back (tapRate);
    const double out = outputRate.load();
    const int index = (int) tapRatesSeen.size() - 1;

    if (std::abs (out - tapRate) <= 0.5)
    {
        // A tap within half a hertz of the output shares the kernel that converts the output's
        // rate to itself. It still needs one, since its plan may call for resampling.
        tableKernels[(size_t) index].store (ownRateKernel.load(), std::memory_order_release);
    }
    else
    {
        kernels.push_back (std::make_unique<resampling::Kernel> ((double) tapRate, out, tapclock::TapClock::lockRangePpm * 2.0));
        tableKernels[(size_t) index].store (kernels.back().get(), std::memory_order_release);
    }

    // The rate is published last, with release order. kernelFor reads it with acquire order, so
    // once it sees the rate it also sees the kernel stored just before; the other order could hand
    // it an empty entry.
    tableRates[(size_t) index].store (tapRate, std::memory_order_release);
}

// Points the whole table at kernels for a new output rate. The rates keep their places and only
// the kernels behind them change, so this relies on prepareToPlay calling it while no block runs.
void MixerEngine::rebuildKernelTable (double newOutputRate)
{
    std::lock_guard<std::mutex> lock (kernelLock);

    // Every kernel ever built stays alive: a block may still be using one of the old ones.
    auto kernelFrom = [&] (double tapRate) -> const resampling::Kernel*
    {
        // Looking for an existing kernel first keeps the list from growing when the device goes
        // back and forth: 48000, 44100 and 48000 again finds the first kernels once more.
        for (auto& k : kernels)
            if (std::abs (k->getInputRate() - tapRate) <= 0.5 && std::abs (k->getOutputRate() - newOutputRate) <= 0.5)
                return k.get();

        kernels.push_back (std::make_unique<resampling::Kernel> (tapRate, newOutputRate, tapclock::TapClock::lockRangePpm * 2.0));
        return kernels.back().get();
    };

    ownRateKernel.store (kernelFrom (newOutputRate), std::memory_order_release);

    for (size_t i = 0; i < tapRatesSeen.size(); ++i)
        tableKernels[i].store (kernelFrom ((double) tapRatesSeen[i]), std::memory_order_release);

    // Stored under the lock, so a prepareKernel call that waited for it builds for the new rate.
    outputRate = newOutputRate;
}

// Lock-free lookup for the audio thread. A tap that has declared no rate counts as running at the
// output's rate. A null result means that no kernel was prepared, and mixChannel then tells the
// plan that it cannot resample.
const resampling::Kernel* MixerEngine::kernelFor (int tapRate) const noexcept
{
    if (tapRate <= 0 || std::abs ((double) tapRate - outputRate.load (std::memory_order_relaxed)) <= 0.5)
        return ownRateKernel.load (std::memory_order_acquire);

    for (size_t i = 0; i < (size_t) maxTapRates; ++i)
    {
        const int rate = tableRates[i].load (std::memory_order_acquire);

        // Entries are filled from the front without gaps, so the first zero rate marks the end of
        // the table.
        if (rate == 0)
            break;

        if (rate == tapRate)
            return tableKernels[i].load (std::memory_order_acquire);
    }

    return nullptr;
}

void MixerEngine::releaseResources() {}

//==============================================================================
void MixerEngine::getNextAudioBlock (const juce::AudioSourceChannelInfo& info)
{
    if (info.numSamples <= 0)
        return;

    // Decaying filter states would otherwise sink into denormal numbers, which many processors
    // handle very slowly.
    juce::ScopedNoDenormals noDenormals;
    // The taps are summed into this region, so it has to start at zero. It also means that the
    // early return during the startup hold leaves silence.
    info.clearActiveBufferRegion();

    // Requests from other threads take effect here, between blocks. Storage is touched only
    // inside this bracket, which is what lets the registry hand a slot to another tap.
    registry.beginAudioBlock();
    const int count = registry.getNumSlots();

    if (fadeRestartRequested.exchange (false, std::memory_order_acq_rel))
        fadeGain.store (0.0f, std::memory_order_relaxed);

    // The output's own clock: one observation per block.
    blockNowNs = clockNs();

    if (outputClockResetRequested.exchange (false, std::memory_order_acq_rel))
        outputClock.reset (outputRate.load (std::memory_order_relaxed));

    // The clock is given the number of frames before this block, paired with the time at which the
    // block began. The same pair, kept in blockStartFrames and blockNowNs, goes to each tap's
    // plan, so all taps are judged against one instant.
    outputClock.update (outputFrames, blockNowNs);
    blockStartFrames = outputFrames;
    outputFrames += info.numSamples;
    // Two tables of pacing groups take turns: this block fills one, emptied here, while the taps
    // read the finished one from the block before.
    pacingGroupsNow ^= 1;
    pacingGroupCount[pacingGroupsNow] = 0;
    // Length of the block in milliseconds: 480 frames at 48000 Hz give 10.
    outputBlockMs.store ((float) (info.numSamples * 1000.0 / outputRate.load (std::memory_order_relaxed)), std::memory_order_relaxed);

    // Called even while the startup hold is on, so that new filter sets and state resets are still
    // taken up. The returned set serves for the whole block, which keeps a curve change from
    // falling inside it.
    auto* filters = correction.acquireForAudio();
    mixBlock (info, count, filters);
    registry.endAudioBlock();
}

void MixerEngine::mixBlock (const juce::AudioSourceChannelInfo& info, int count, FilterSet* filters)
{
    auto& buffer = *info.buffer;
    const int numOutputs = buffer.getNumChannels();
    const int offset = info.startSample;
    const int n = info.numSamples;

    if (startupHold.load (std::memory_order_relaxed))
    {
        drainDuringStartupHold (count, n);
        return;
    }

    const bool live = liveMode.load (std::memory_order_relaxed);
    const float master = dbToGain (live ? masterDbA.load() : masterDbB.load());
    const bool anySolo = ! live && anyChannelSoloed (count);

    float* out[2] = { numOutputs > 0 ? buffer.getWritePointer (0, offset) : nullptr,
                      numOutputs > 1 ? buffer.getWritePointer (1, offset) : nullptr };

    // This runs even without any output channel, because the sweep is what consumes the taps'
    // rings and updates their meters.
    sweepChannels (count, out, numOutputs, n, live, anySolo, master);

    if (numOutputs == 0)
        return;

    meterMaster (out, numOutputs, n);
    applyMasterSection (buffer, out, offset, n, live);
    applyCorrection (buffer, offset, n, live, filters);
    silenceNonFinite (buffer, offset, n);
    applyCeiling (buffer, offset, n);
    advanceFadeIn (buffer, offset, n);
}

// Consumes one block's worth of each active tap without playing it. The arrival stamps are
// absorbed before the samples are discarded, and the clock is then restarted, so no pacing is
// carried from the hold into playback.
void MixerEngine::drainDuringStartupHold (int count, int n)
{
    // Startup hold: keep the rings drained and stay silent.
    for (int i = 0; i < count; ++i)
    {
        auto& slot = registry.getSlot (i);

        if (auto* channel = slot.owner.load (std::memory_order_seq_cst); channel != nullptr)
        {
            registry.applyResetTo (slot);

            if (channel->active)
            {
                const int numChannels = channel->channels.load (std::memory_order_relaxed);
                slot.clock.absorb (slot.stamps, slot.getRingView (numChannels));
                slot.discardSamples (n * numChannels);
                slot.clock.restart();
            }
        }
    }
}

// Only active channels count, so a solo left on an inactive tap does not silence the others. Live
// mode skips this question altogether.
bool MixerEngine::anyChannelSoloed (int count) const
{
    for (int i = 0; i < count; ++i)
        if (auto* channel = registry.getSlot (i).owner.load (std::memory_order_seq_cst))
            if (channel->active && channel->solo)
                return true;

    return false;
}

void MixerEngine::sweepChannels (int count, float* const* out, int numOutputs, int n, bool live, bool anySolo, float master)
{
    for (int i = 0; i < count; ++i)
    {
        auto& slot = registry.getSlot (i);
        auto* owner = slot.owner.load (std::memory_order_seq_cst);

        if (owner == nullptr)
            continue;

        registry.applyResetTo (slot);
        auto& channel = *owner;

        if (! channel.active)
            continue;

        // In live mode only the broadcast channels are heard, and mute and solo have no say.
        // Otherwise mute wins over solo: a channel that is both stays silent. Silenced channels
        // are still passed to mixChannel, which consumes their samples.
        const bool silenced = live ? ! channel.isBroadcast : (channel.muted || (anySolo && ! channel.solo));
        // Live mode leaves out the monitor gain, and its smoothing stands still meanwhile; it
        // resumes from its last value afterwards.
        const float gain = live ? master : smoothedMonitorGain (channel) * master;

        mixChannel (channel, slot, out, numOutputs, n, gain, silenced);
    }
}

// Moves the gain a fixed share of the remaining distance once per block. The target is cached with
// the decibel value it came from, so the power function runs only when that value changes.
float MixerEngine::smoothedMonitorGain (ChannelState& channel)
{
    auto& state = channel.mixState;

    if (const float db = channel.monitorDb; db != state.targetDb)
    {
        state.targetDb = db;
        state.targetGain = dbToGain (db);
    }

    const float target = state.targetGain;
    float& s = state.smoothedMonitorGain;

    if (! state.smoothedMonitorGainValid)
    {
        // The first block takes the target at once; there is no earlier gain to glide from.
        s = target;
        state.smoothedMonitorGainValid = true;
    }
    else
    {
        s = s + (target - s) * smoothingFactor;
    }

    return s;
}

void MixerEngine::meterMaster (const float* const* out, int numOutputs, int n)
{
    // Master meters: the sum after the master gain, before balance, mute and correction.
    setMeter (masterMeterLeftDb, levelDb (vectorops::sumOfSquares (out[0], n), n));
    // With a single output channel both meters show that channel.
    setMeter (masterMeterRightDb, levelDb (vectorops::sumOfSquares (out[numOutputs > 1 ? 1 : 0], n), n));
}

void MixerEngine::applyMasterSection (juce::AudioBuffer<float>& buffer, float* const* out, int offset, int n, bool live)
{
    // Master section.
    if (live ? masterMutedA.load() : masterMutedB.load())
    {
        // Clearing the buffer does not end the block: the correction still runs on the zeros, so
        // its filter states decay instead of freezing at their last values.
        for (int c = 0; c < buffer.getNumChannels(); ++c)
            buffer.clear (c, offset, n);
    }
    else
    {
        const float pan = masterPan;

        if (const float lf = leftBalance (pan); lf != 1.0f)
            multiply (out[0], n, lf);

        if (const float rf = rightBalance (pan); out[1] != nullptr && rf != 1.0f)
            multiply (out[1], n, rf);
    }
}

void MixerEngine::applyCorrection (juce::AudioBuffer<float>& buffer, int offset, int n, bool live, FilterSet* filters)
{
    // Headphone correction.
    const bool correctionOn = (live ? correctionEnabledA.load() : correctionEnabledB.load()) && correctionMaster.load();

    if (! correctionOn || filters == nullptr || filters->cascade.empty())
        return;

    const float preamp = filters->preampGain;

    // The preamp is applied before the cascade in either headroom mode, so the filters see the
    // same level and their states stay on the same scale when the mode changes. Without safe
    // headroom its inverse follows: -6 dB is about 0.501 before and 1.995 after. That inverse
    // stays finite because the preamp is limited to -120 dB.
    for (int c = 0; c < buffer.getNumChannels(); ++c)
    {
        auto* samples = buffer.getWritePointer (c, offset);

        if (preamp != 1.0f)
            multiply (samples, n, preamp);

        for (auto& biquad : filters->cascade)
            biquad.processBlock (samples, n, c);

        if (! safeHeadroom.load() && preamp != 1.0f)
            multiply (samples, n, 1.0f / preamp);
    }
}

void MixerEngine::silenceNonFinite (juce::AudioBuffer<float>& buffer, int offset, int n)
{
    // Whatever went wrong upstream, the headphones never get a non-finite sample.
    const int numOutputs = buffer.getNumChannels();

    for (int c = 0; c < numOutputs; ++c)
    {
        if (! vectorops::allFinite (buffer.getReadPointer (c, offset), n))
        {
            // One bad sample silences all channels for the block. The filter states are zeroed
            // too, because a non-finite value in a recursive filter feeds back into the following
            // blocks.
            for (int k = 0; k < numOutputs; ++k)
                buffer.clear (k, offset, n);

            correction.resetStatesFromAudio();
            return;
        }
    }
}

void MixerEngine::applyCeiling (juce::AudioBuffer<float>& buffer, int offset, int n)
{
    // The hard ceiling: whatever the taps, the master or a curve did, no sample leaves ±1.
    for (int c = 0; c < buffer.getNumChannels(); ++c)
        vectorops::clampToCeiling (buffer.getWritePointer (c, offset), n, outputCeiling);
}

// Runs after the ceiling, which it cannot break, since its factor is at most 1. After a restart
// the first block plays at 0.05, the second at 0.1, and full level is reached after about twenty
// blocks, whatever their length.
void MixerEngine::advanceFadeIn (juce::AudioBuffer<float>& buffer, int offset, int n)
{
    // Fade-in: a staircase of 0.05 per block.
    if (float fade = fadeGain.load (std::memory_order_relaxed); fade < 1.0f)
    {
        fade = std::min (1.0f, fade + 0.05f);
        fadeGain.store (fade, std::memory_order_relaxed);

        for (int c = 0; c < buffer.getNumChannels(); ++c)
            multiply (buffer.getWritePointer (c, offset), n, fade);
    }
}

// Adds one tap's block to the output and sets its meters. It settles how much of the ring to use,
// asks the clock for a plan, and then runs passes that fill the delay line and mix from it. Counts
// named after samples include both channels of a stereo tap; positions and spans in the plan are
// in frames.
void MixerEngine::mixChannel (ChannelState& channel, AudioStorage& storage, float* const* out, int numOutputs, int n, float gain, bool silenced)
{
    const int numChannels = channel.channels.load (std::memory_order_relaxed);

    if (numChannels != 1 && numChannels != 2)
        return;

    // A tap that changes its channel count starts the history afresh, so frames stay whole.
    constexpr int length = ChannelState::delayLineLength;

    if (storage.channelsSeen != numChannels)
    {
        storage.channelsSeen = numChannels;
        storage.forgetHistory();
        storage.clock.restart();
    }

    // With the pacing switched off a tap is read with the fixed rules (trim above four blocks to
    // two, drop a partial block), and its arrival stamps are only drained.
    const bool fixedRules = ! adaptivePacing.load (std::memory_order_relaxed);

    if (fixedRules)
    {
        tapclock::Stamp drained;

        while (storage.stamps.pop (drained))
        {
        }

        const int wanted = n * numChannels;

        // For a stereo tap and 480 frames, wanted is 960: more than 3840 queued samples are cut
        // back to the newest 1920. After that a block is either complete or dropped.
        if (const int queued = storage.getNumQueued(); queued > 4 * wanted)
            storage.discardSamples (queued - 2 * wanted);

        const int available = std::min (storage.getNumQueued(), wanted);

        if (available == 0)
            return;

        if (silenced || available < wanted)
        {
            storage.discardSamples (available);

            if (silenced)
            {
                setMeter (channel.meterDb, -120.0f);
                setMeter (channel.meterLeftDb, -120.0f);
                setMeter (channel.meterRightDb, -120.0f);
            }

            return;
        }
    }

    // The tap's pacing for this block.
    auto& clock = storage.clock;

    const auto* kernel = kernelFor (clock.getDeclaredRate());
    tapclock::BlockInput in;
    in.nowNs = blockNowNs;
    in.outputFrames = blockStartFrames;
    in.outFrames = n;
    // Integer division, so a partly arrived frame is not counted.
    in.queuedFrames = storage.getNumQueued() / numChannels;
    in.outputRate = outputRate.load (std::memory_order_relaxed);
    in.halfLength = kernel != nullptr ? kernel->getHalfLength() : 0;
    in.canResample = kernel != nullptr;
    in.hostBlock = channel.hostBlock.load (std::memory_order_relaxed);

    tapclock::Plan plan;
    plan.kind = tapclock::Plan::Kind::pass;

    if (! fixedRules)
    {
        clock.absorb (storage.stamps, storage.getRingView (numChannels));

        // Taps are grouped by rate and host block; one without a declared rate goes by the
        // output's rate, rounded to a whole number.
        const int groupRate = clock.getDeclaredRate() > 0 ? clock.getDeclaredRate() : (int) std::lround (in.outputRate);
        const int groupBlock = clock.getHostBlock (in.hostBlock);
        // The previous block's table is complete, while this block's holds only the slots swept so
        // far. Reading the older one makes the plan independent of a tap's place in the sweep.
        const auto& seen = pacingGroups[pacingGroupsNow ^ 1];

        for (int g = 0; g < pacingGroupCount[pacingGroupsNow ^ 1]; ++g)
            if (const auto& group = seen[(size_t) g]; group.takes (groupRate, groupBlock, clock))
            {
                in.siblingPeakSeconds = group.peakOwner == &storage ? group.secondPeakSeconds : group.peakSeconds;
                in.siblingDepthSeconds = group.depthSeconds;
                in.siblings = std::max (0, group.members - 1); // it was one of them, unless it is new this block
                break;
            }

        plan = clock.plan (in, outputClock);

        auto& now = pacingGroups[pacingGroupsNow];
        auto& count = pacingGroupCount[pacingGroupsNow];
        int g = 0;

        while (g < count && ! now[(size_t) g].takes (groupRate, groupBlock, clock))
            ++g;

        // When the table is full, a tap that fits no group is simply not recorded. It still plays,
        // but without figures from siblings.
        if (g == count && count < maxPacingGroups)
            now[(size_t) count++] = { groupRate, groupBlock };

        if (g < count)
        {
            auto& group = now[(size_t) g];

            if (! group.hasDrift && clock.hasDrift())
            {
                group.hasDrift = true;
                group.driftPpm = clock.getDriftPpm();
            }

            // Keeps the two highest peaks and the owner of the highest, so a tap can be shown the
            // highest peak among the others. Peaks of 4, 10 and 6 ms end as 10 and 6: the owner of
            // the 10 is given 6 in the next block, and the other two are given 10.
            if (const double peak = clock.getOwnPeakSeconds(); peak > group.peakSeconds || group.peakOwner == nullptr)
            {
                group.secondPeakSeconds = group.peakSeconds;
                group.peakSeconds = peak;
                group.peakOwner = &storage;
            }
            else
            {
                group.secondPeakSeconds = std::max (group.secondPeakSeconds, peak);
            }

            group.depthSeconds = std::max (group.depthSeconds, clock.getPlayingDepthSeconds());
            ++group.members;
        }
    }

    const int reach = in.halfLength;

    // Ends the tap's block at the given reading position. The clock answers how many frames can
    // leave the ring, having been told the kernel's reach, and these are turned into samples.
    // Every way out after the plan goes through here.
    auto finishBlock = [&] (double newPosition)
    {
        if (! fixedRules)
            storage.discardSamples (clock.finish (newPosition, reach) * numChannels);
    };

    if (plan.kind == tapclock::Plan::Kind::silent)
    {
        // Nothing to play yet (a new tap, or waiting for its depth after running dry): the
        // meters keep their values, unless the tap is silenced anyway.
        if (silenced)
        {
            setMeter (channel.meterDb, -120.0f);
            setMeter (channel.meterLeftDb, -120.0f);
            setMeter (channel.meterRightDb, -120.0f);
        }

        finishBlock (clock.getPosition());
        return;
    }

    const bool resamples = plan.kind == tapclock::Plan::Kind::resample || plan.kind == tapclock::Plan::Kind::passToResample;

    if (silenced)
    {
        // Silenced: the block is consumed unheard, so the tap keeps its pace, and the meters
        // show nothing.
        setMeter (channel.meterDb, -120.0f);
        setMeter (channel.meterLeftDb, -120.0f);
        setMeter (channel.meterRightDb, -120.0f);

        const double start = clock.getPosition();
        // The same end position as if the block had been played: a resampled reading moves by its
        // step per frame, a plain one by whole frames. Switching to pass-through from 10.4 with
        // 480 frames ends at 490.
        finishBlock (resamples ? start + n * plan.step
                               : (plan.kind == tapclock::Plan::Kind::resampleToPass ? std::round (start) : start) + n);
        return;
    }

    // Delay in whole frames of the output's rate; a pass reads delay + its own length back,
    // which must stay within what the line holds. Fixed for the whole block, from its longest pass.
    const int longestPass = std::min (n, maxFramesPerPass) * numChannels;
    const float delayMs = channel.delayMs;
    // The comparison turns zero, negative and NaN delays into no delay. At 48000 Hz, 100 ms become
    // 4800 frames, or 9600 samples for a stereo tap, if the line can hold them.
    const double delayFrames = delayMs > 0.0f ? (double) delayMs / 1000.0 * in.outputRate : 0.0;
    const int maxFrames = std::min (ChannelState::maxDelaySamples, length - longestPass) / numChannels;
    // Limited as a double before the conversion, so a huge delay cannot overflow the int.
    // Truncating to frames before multiplying by the channel count keeps left and right from being
    // swapped.
    const int delay = (int) std::min ((double) maxFrames, delayFrames) * numChannels;

    float* left = out[0];
    float* right = numOutputs > 1 ? out[1] : nullptr;
    const float pan = channel.pan;
    const float* line = storage.getDelayLine();

    // Where the block's two readings start: the pass-through one on a whole frame.
    const double start = clock.getPosition();
    double passPos = plan.kind == tapclock::Plan::Kind::resampleToPass ? std::round (start) : start;
    double resamplePos = start;

    // Each pass produces its part of the tap's block into the delay line, then mixes and
    // measures the delayed samples in one sweep.
    auto forEachPass = [&] (auto&& mixPart)
    {
        for (int first = 0; first < n; first += maxFramesPerPass)
        {
            const int frames = std::min (maxFramesPerPass, n - first);
            const int passWanted = frames * numChannels;

            if (fixedRules)
                storage.moveToDelayLine (passWanted);
            else
                produce (storage, plan, kernel, numChannels, first, frames, n, passPos, resamplePos);
            storage.prepareHistory (delay + passWanted);

            // The write position already lies behind the part just added, so stepping back by the
            // delay and the pass length finds the first frame to play. With no delay that is the
            // new part itself. The read may run over the line's end, hence the two calls below;
            // the second may get zero frames.
            int read = storage.getDelayWritePos() - delay - passWanted;

            while (read < 0)
                read += length;

            // The line's length is a whole number of frames, so a wrap never splits a frame.
            const int firstFrames = std::min (passWanted, length - read) / numChannels;
            mixPart (line + read, firstFrames, first);
            mixPart (line, frames - firstFrames, first + firstFrames);
        }

        // Of the two readings, the one that the block ends on decides the position, so after a
        // switch the next block continues from the new reading.
        finishBlock (resamples ? resamplePos : passPos);
    };

    // Pan (mono: constant power) or balance (stereo). The meters come from the input's sums of
    // squares, scaled by each side's squared gain.
    if (numChannels == 1)
    {
        auto& state = channel.mixState;

        if (pan != state.panSeen)
        {
            // Maps pan -1 to 1 onto a quarter circle: -1 gives left 1 and right 0, the centre
            // about 0.707 for both, and 1 only right. The squares add up to 1, which is why the
            // overall meter below needs no pan factor.
            const float theta = (pan + 1.0f) * juce::MathConstants<float>::pi / 4.0f;
            state.panSeen = pan;
            state.panCos = std::cos (theta);
            state.panSin = std::sin (theta);
        }

        const float cosTheta = state.panCos, sinTheta = state.panSin;
        float sum = 0.0f;

        forEachPass ([&] (const float* x, int frames, int at)
                     {
                         sum += vectorops::mixMono (x, frames, left != nullptr ? left + at : nullptr,
                                                    right != nullptr ? right + at : nullptr, gain, cosTheta, sinTheta);
                     });

        sum *= gain * gain;
        setMeter (channel.meterDb, levelDb (sum, n));
        setMeter (channel.meterLeftDb, levelDb (sum * cosTheta * cosTheta, n));
        setMeter (channel.meterRightDb, levelDb (sum * sinTheta * sinTheta, n));
    }
    else
    {
        const float lf = leftBalance (pan), rf = rightBalance (pan);
        float sumLeft = 0.0f, sumRight = 0.0f;

        forEachPass ([&] (const float* x, int frames, int at)
                     {
                         float l, r;
                         vectorops::mixStereo (x, frames, left != nullptr ? left + at : nullptr,
                                               right != nullptr ? right + at : nullptr, gain, lf, rf, l, r);
                         sumLeft += l;
                         sumRight += r;
                     });

        const float gl = gain * lf, gr = gain * rf;
        const float l = sumLeft * gl * gl, r = sumRight * gr * gr;
        // The two sides together hold 2 * n samples, so the overall level is a mean over both
        // channels and not their sum.
        setMeter (channel.meterDb, levelDb (l + r, 2 * n));
        setMeter (channel.meterLeftDb, levelDb (l, n));
        setMeter (channel.meterRightDb, levelDb (r, n));
    }
}

// Reads the frames the kernel needs out of the ring into separate planes, then writes interleaved
// output to dest. The position is the caller's and is advanced here, so consecutive passes join
// without a gap.
void MixerEngine::resampleInto (AudioStorage& storage, const resampling::Kernel& kernel, int numChannels,
                                double& pos, double step, float* dest, int frames)
{
    const int first = resampling::firstFrameNeeded (kernel, pos);
    const int last = resampling::lastFrameNeeded (kernel, pos, step, frames);
    const int span = last - first + 1;

    // A span too long for the planes is replaced by silence, but the position still moves by the
    // nominal amount, so the tap keeps its pace.
    if (span > (int) planes[0].size())
    {
        std::fill (dest, dest + frames * numChannels, 0.0f);
        pos += frames * step;
        return;
    }

    // Frames before the ring's front (a tap's very first block) read as silence, and so, as a
    // guard, would any past its end.
    const int queued = storage.getNumQueued() / numChannels;
    // Only the overlap of the needed range with the ring is copied, and the rest is zeroed. With
    // frames -3 to 20 needed and 15 queued, plane entries 0 to 2 and 18 to 23 become zero, and
    // ring frames 0 to 14 go to entries 3 to 17.
    const int from = std::max (0, first), to = std::min (last, queued - 1);
    float* p[2] = { planes[0].data(), planes[1].data() };

    for (int c = 0; c < numChannels; ++c)
    {
        std::fill (p[c], p[c] + std::min (span, from - first), 0.0f);
        std::fill (p[c] + std::max (0, to + 1 - first), p[c] + span, 0.0f);
    }

    if (to >= from)
    {
        float* at[2] = { p[0] + (from - first), p[1] + (from - first) };
        storage.copyFrames (from, to - from + 1, numChannels, at);
    }

    const float* in[2] = { p[0] - first, p[1] - first };
    pos = resampling::process (kernel, in, numChannels, pos, step, dest, frames);
}

// Writes one pass of the tap to the delay line at the output's rate. Buffer a holds the reading
// that the block starts with and b the one it moves to, so the crossfade has the same form in both
// directions. The two positions advance separately across the passes.
void MixerEngine::produce (AudioStorage& storage, const tapclock::Plan& plan, const resampling::Kernel* kernel,
                           int numChannels, int first, int frames, int blockFrames, double& passPos, double& resamplePos)
{
    using Kind = tapclock::Plan::Kind;
    const int count = frames * numChannels;
    float* a = blockA.data();
    float* b = blockB.data();

    // A switch between the two readings plays both and crossfades from the first to the second.
    if (plan.kind != Kind::resample || kernel == nullptr)
    {
        storage.copySamples ((int) passPos * numChannels, count, plan.kind == Kind::resampleToPass ? b : a);
        passPos += frames;
    }

    if (plan.kind != Kind::pass && kernel != nullptr)
        resampleInto (storage, *kernel, numChannels, resamplePos, plan.step, plan.kind == Kind::passToResample ? b : a, frames);

    const bool crossfade = (plan.kind == Kind::passToResample || plan.kind == Kind::resampleToPass) && kernel != nullptr;

    if (crossfade || plan.fadeIn)
    {
        const float perFrame = 1.0f / (float) blockFrames;

        for (int i = 0; i < frames; ++i)
        {
            // The weight counts from the start of the block, not of the pass, so a ramp runs on
            // smoothly over several passes. In a block of 480 frames it goes from 1/480 to 1 on
            // the last frame, where the new reading has fully taken over.
            const float w = (float) (first + i + 1) * perFrame;

            for (int c = 0; c < numChannels; ++c)
            {
                float& x = a[i * numChannels + c];

                if (crossfade)
                    x += (b[i * numChannels + c] - x) * w;

                if (plan.fadeIn)
                    x *= w;
            }
        }
    }

    // Fades are already part of what is stored, so delayed playback repeats them at the right
    // place, and the delay can be counted in output frames.
    storage.appendToDelayLine (a, count);
}

//==============================================================================
void MixerEngine::updateCorrectionState()
{
    // The preamp is in force only when some section of the curve plays (see applyCorrection).
    const double preamp = correction.playsCurve() ? (double) correction.spec.preampDb : 0.0;
    const bool headroom = safeHeadroom && correctionMaster;
    const double hA = headroom && correctionEnabledA ? preamp : 0.0;
    const double hB = headroom && correctionEnabledB ? preamp : 0.0;

    // The level is saved only when the headroom starts. Going from a -6 dB curve to a -8 dB one
    // keeps the level saved before the first.
    if (hA != 0.0 && headroomAppliedA == 0.0)
        savedMasterDbA = (double) masterDbA;

    if (hB != 0.0 && headroomAppliedB == 0.0)
        savedMasterDbB = (double) masterDbB;

    // When the headroom ends, the level may return to where it was, never above where it is.
    if (hA == 0.0 && headroomAppliedA != 0.0)
        masterDbA = (float) std::min ((double) savedMasterDbA, (double) masterDbA);

    if (hB == 0.0 && headroomAppliedB != 0.0)
        masterDbB = (float) std::min ((double) savedMasterDbB, (double) masterDbB);

    if (hA == 0.0 && hB == 0.0)
        correction.requestStateReset();

    // Stored last, since the comparisons above need the values of the previous call to recognise a
    // start or an end.
    headroomAppliedA = hA;
    headroomAppliedB = hB;
}

// The flag is set before the update, which reads it back; the other three setters work in the same
// order.
void MixerEngine::setCorrectionMaster (bool on)
{
    correctionMaster = on;
    updateCorrectionState();
}

void MixerEngine::setSafeHeadroom (bool on)
{
    safeHeadroom = on;
    updateCorrectionState();
}

void MixerEngine::setCorrectionEnabledA (bool on)
{
    correctionEnabledA = on;
    updateCorrectionState();
}

void MixerEngine::setCorrectionEnabledB (bool on)
{
    correctionEnabledB = on;
    updateCorrectionState();
}

// A meter keeps its last value until something writes to it, so the floor of -120 dB used for
// silenced taps is written here explicitly.
void MixerEngine::silenceMeters()
{
    setMeter (masterMeterLeftDb, -120.0f);
    setMeter (masterMeterRightDb, -120.0f);

    for (auto* channel : receiver.snapshotChannels())
    {
        setMeter (channel->meterDb, -120.0f);
        setMeter (channel->meterLeftDb, -120.0f);
        setMeter (channel->meterRightDb, -120.0f);
    }
}

// The fade does not advance during the hold, because mixBlock returns before reaching it.
// Restarting it here lets playback rise from silence.
void MixerEngine::releaseStartupHold()
{
    startupHold = false;
    restartFadeIn();
    receiver.resetAllBuffers();
}
