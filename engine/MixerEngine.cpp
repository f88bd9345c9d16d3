#include "engine/MixerEngine.h"

#include "engine/VectorOps.h"

#include <cmath>

namespace
{
    /** No output sample leaves ±outputCeiling. */
    constexpr float outputCeiling = 1.0f;

    float dbToGain (float db) noexcept { return std::pow (10.0f, db / 20.0f); }

    using vectorops::levelDb;

    void setMeter (std::atomic<float>& meter, float db) noexcept { meter.store (db, std::memory_order_release); }

    /** Balance: the far side drops to half at the extremes, the near side stays. */
    float leftBalance (float pan) noexcept { return pan > 0.0f ? 1.0f - pan / 2.0f : 1.0f; }
    float rightBalance (float pan) noexcept { return pan < 0.0f ? 1.0f + pan / 2.0f : 1.0f; }

    void multiply (float* samples, int n, float factor) noexcept
    {
        for (int i = 0; i < n; ++i)
            samples[i] *= factor;
    }
} // namespace

//==============================================================================
MixerEngine::MixerEngine (UdpReceiver& r)
    : receiver (r),
      registry (r.getRegistry())
{
    startupHoldSinceMs = juce::Time::getMillisecondCounter();
}

MixerEngine::~MixerEngine() = default;

void MixerEngine::prepareToPlay (int, double sampleRate)
{
    const int playing = correction.getNumPlayingSections();
    correction.setSampleRate (sampleRate);

    // At another rate other sections may play or be left out, and the headroom follows them.
    if (correction.getNumPlayingSections() != playing)
        updateCorrectionState();
}

void MixerEngine::releaseResources() {}

//==============================================================================
void MixerEngine::getNextAudioBlock (const juce::AudioSourceChannelInfo& info)
{
    if (info.numSamples <= 0)
        return;

    juce::ScopedNoDenormals noDenormals;
    info.clearActiveBufferRegion();

    // Requests from other threads take effect here, between blocks. Storage is touched only
    // inside this bracket, which is what lets the registry hand a slot to another tap.
    registry.beginAudioBlock();
    const int count = registry.getNumSlots();

    if (fadeRestartRequested.exchange (false, std::memory_order_acq_rel))
        fadeGain.store (0.0f, std::memory_order_relaxed);

    auto* filters = correction.acquireForAudio();
    processPass (info, count, filters, 0, info.numSamples);
    registry.endAudioBlock();
}

void MixerEngine::processPass (const juce::AudioSourceChannelInfo& info, int count, FilterSet* filters, int start, int n)
{
    auto& buffer = *info.buffer;
    const int numOutputs = buffer.getNumChannels();
    const int offset = info.startSample + start;

    // Startup hold: keep the rings drained and stay silent.
    if (startupHold.load (std::memory_order_relaxed))
    {
        for (int i = 0; i < count; ++i)
        {
            auto& slot = registry.getSlot (i);

            if (auto* channel = slot.owner.load (std::memory_order_seq_cst); channel != nullptr)
            {
                registry.applyResetTo (slot);

                if (channel->active)
                    slot.discardSamples (n * channel->channels.load (std::memory_order_relaxed));
            }
        }

        return;
    }

    const bool live = liveMode.load (std::memory_order_relaxed);
    const float master = dbToGain (live ? masterDbA.load() : masterDbB.load());

    bool anySolo = false;

    if (! live)
    {
        for (int i = 0; i < count && ! anySolo; ++i)
            if (auto* channel = registry.getSlot (i).owner.load (std::memory_order_seq_cst))
                anySolo = channel->active && channel->solo;
    }

    float* out[2] = { numOutputs > 0 ? buffer.getWritePointer (0, offset) : nullptr,
                      numOutputs > 1 ? buffer.getWritePointer (1, offset) : nullptr };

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

        const bool silenced = live ? ! channel.isBroadcast : (channel.muted || (anySolo && ! channel.solo));
        float gain = master;

        if (! live)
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
                s = target;
                state.smoothedMonitorGainValid = true;
            }
            else
            {
                s = s + (target - s) * smoothingFactor;
            }

            gain = s * master;
        }

        mixChannel (channel, slot, out, numOutputs, n, gain, silenced);
    }

    if (numOutputs == 0)
        return;

    // Master meters: the sum after the master gain, before balance, mute and correction.
    setMeter (masterMeterLeftDb, levelDb (vectorops::sumOfSquares (out[0], n), n));
    setMeter (masterMeterRightDb, levelDb (vectorops::sumOfSquares (out[numOutputs > 1 ? 1 : 0], n), n));

    // Master section.
    if (live ? masterMutedA.load() : masterMutedB.load())
    {
        for (int c = 0; c < numOutputs; ++c)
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

    // Headphone correction.
    const bool correctionOn = (live ? correctionEnabledA.load() : correctionEnabledB.load()) && correctionMaster.load();

    if (correctionOn && filters != nullptr && ! filters->cascade.empty())
    {
        const float preamp = filters->preampGain;

        for (int c = 0; c < numOutputs; ++c)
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

    // Whatever went wrong upstream, the headphones never get a non-finite sample.
    for (int c = 0; c < numOutputs; ++c)
    {
        if (! vectorops::allFinite (buffer.getReadPointer (c, offset), n))
        {
            for (int k = 0; k < numOutputs; ++k)
                buffer.clear (k, offset, n);

            correction.resetStatesFromAudio();
            break;
        }
    }

    // The hard ceiling: whatever the taps, the master or a curve did, no sample leaves ±1.
    for (int c = 0; c < numOutputs; ++c)
        vectorops::clampToCeiling (buffer.getWritePointer (c, offset), n, outputCeiling);

    // Fade-in: a staircase of 0.05 per block.
    if (float fade = fadeGain.load (std::memory_order_relaxed); fade < 1.0f)
    {
        fade = std::min (1.0f, fade + 0.05f);
        fadeGain.store (fade, std::memory_order_relaxed);

        for (int c = 0; c < numOutputs; ++c)
            multiply (buffer.getWritePointer (c, offset), n, fade);
    }
}

void MixerEngine::mixChannel (ChannelState& channel, AudioStorage& storage, float* const* out, int numOutputs, int n, float gain, bool silenced)
{
    const int numChannels = channel.channels.load (std::memory_order_relaxed);

    if (numChannels != 1 && numChannels != 2)
        return;

    const int wanted = n * numChannels;

    // Latency trim: more than four blocks queued keeps the newest two.
    if (const int queued = storage.getNumQueued(); queued > 4 * wanted)
        storage.discardSamples (queued - 2 * wanted);

    const int available = std::min (storage.getNumQueued(), wanted);

    if (available == 0)
        return;

    if (silenced || available < wanted)
    {
        // Silenced: the block is dropped and the meters show nothing. Underrun: the partial block
        // is dropped so the channel resynchronises on the next full one; meters keep their values.
        storage.discardSamples (available);

        if (silenced)
        {
            setMeter (channel.meterDb, -120.0f);
            setMeter (channel.meterLeftDb, -120.0f);
            setMeter (channel.meterRightDb, -120.0f);
        }

        return;
    }

    // A tap that changes its channel count starts the history afresh, so frames stay whole.
    constexpr int length = ChannelState::delayLineLength;

    if (storage.channelsSeen != numChannels)
    {
        storage.channelsSeen = numChannels;
        storage.forgetHistory();
    }

    // Delay in whole frames; a pass reads delay + its own length back, which must stay within
    // what the line holds. Fixed for the whole block, from its longest pass.
    const int longestPass = std::min (n, maxFramesPerPass) * numChannels;
    const float delayMs = channel.delayMs;
    const double delayFrames = delayMs > 0.0f ? (double) delayMs / 1000.0 * channel.sampleRate.load() : 0.0;
    const int maxFrames = std::min (ChannelState::maxDelaySamples, length - longestPass) / numChannels;
    const int delay = (int) std::min ((double) maxFrames, delayFrames) * numChannels;

    float* left = out[0];
    float* right = numOutputs > 1 ? out[1] : nullptr;
    const float pan = channel.pan;
    const float* line = storage.getDelayLine();

    // Each pass moves its part of the block from the ring into the delay line, then mixes and
    // measures the delayed samples in one sweep.
    auto forEachPass = [&] (auto&& mixPart)
    {
        for (int first = 0; first < n; first += maxFramesPerPass)
        {
            const int frames = std::min (maxFramesPerPass, n - first);
            const int passWanted = frames * numChannels;

            storage.moveToDelayLine (passWanted);
            storage.prepareHistory (delay + passWanted);

            int read = storage.getDelayWritePos() - delay - passWanted;

            while (read < 0)
                read += length;

            // The line's length is a whole number of frames, so a wrap never splits a frame.
            const int firstFrames = std::min (passWanted, length - read) / numChannels;
            mixPart (line + read, firstFrames, first);
            mixPart (line, frames - firstFrames, first + firstFrames);
        }
    };

    // Pan (mono: constant power) or balance (stereo). The meters come from the input's sums of
    // squares, scaled by each side's squared gain.
    if (numChannels == 1)
    {
        auto& state = channel.mixState;

        if (pan != state.panSeen)
        {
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
        setMeter (channel.meterDb, levelDb (l + r, 2 * n));
        setMeter (channel.meterLeftDb, levelDb (l, n));
        setMeter (channel.meterRightDb, levelDb (r, n));
    }
}

//==============================================================================
void MixerEngine::updateCorrectionState()
{
    // The preamp is in force only when some section of the curve plays (see processPass).
    const double preamp = correction.playsCurve() ? (double) correction.spec.preampDb : 0.0;
    const bool headroom = safeHeadroom && correctionMaster;
    const double hA = headroom && correctionEnabledA ? preamp : 0.0;
    const double hB = headroom && correctionEnabledB ? preamp : 0.0;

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

    headroomAppliedA = hA;
    headroomAppliedB = hB;
}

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

void MixerEngine::releaseStartupHold()
{
    startupHold = false;
    restartFadeIn();
    receiver.resetAllBuffers();
}
