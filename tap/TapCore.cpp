/*
 * Scales a tap's audio, meters it and packs it into numbered datagrams, and converts the tap's
 * settings to and from XML. prepare() derives the frame counts from the sample rate and must come
 * before a stream's first process(). Each block then passes through process() into an interleaved
 * scratch buffer, and push() writes that into a queue slot for the consumer to collect with
 * popAll(). Gain, role and levels cross threads as atomics, while the glide and metering state
 * belongs to the callback alone.
 */
#include "tap/TapCore.h"

#include <cmath>
#include <random>

namespace tap
{
    namespace
    {
        constexpr const char* stateTag = "TideLarkTap";

        float dbToGain (float db) noexcept { return std::pow (10.0f, db / 20.0f); }
    } // namespace

    //==============================================================================
    wire::TapId TapSettings::makeRandomId()
    {
        std::random_device device;
        wire::TapId id;

        for (auto& byte : id)
            byte = (uint8_t) (device() & 0xff);

        return id;
    }

    juce::MemoryBlock TapSettings::toState() const
    {
        juce::XmlElement xml (stateTag);
        xml.setAttribute ("version", 1);
        xml.setAttribute ("id", wire::idToText (id));
        xml.setAttribute ("name", name);
        xml.setAttribute ("role", role);

        const auto text = xml.toString (juce::XmlElement::TextFormat().singleLine().withoutHeader());
        // The byte count leaves out the terminating null, so a reader must be given the size, as
        // fromState() is.
        return juce::MemoryBlock (text.toRawUTF8(), text.getNumBytesAsUTF8());
    }

    std::optional<TapSettings> TapSettings::fromState (const void* data, size_t size)
    {
        // The upper limit also keeps the later casts of size to int in range.
        if (data == nullptr || size == 0 || size > 65536)
            return std::nullopt;

        auto* text = static_cast<const char*> (data);

        if (! juce::CharPointer_UTF8::isValidString (text, (int) size))
            return std::nullopt;

        const auto xml = juce::parseXML (juce::String::fromUTF8 (text, (int) size));

        if (xml == nullptr || ! xml->hasTagName (stateTag))
            return std::nullopt;

        const auto idText = xml->getStringAttribute ("id");

        // Checked before textToId(), so that only 32 lower-case hex digits ever reach it.
        if (idText.length() != 32 || ! idText.containsOnly ("0123456789abcdef"))
            return std::nullopt;

        TapSettings settings;
        settings.id = wire::textToId (idText);
        settings.name = cleanName (xml->getStringAttribute ("name"));
        // A missing role becomes 1, and one out of range moves to the nearest end: 0 gives 1, 9
        // gives 7.
        settings.role = juce::jlimit (1, monitorOnlyRole, xml->getIntAttribute ("role", 1));
        return settings;
    }

    juce::String TapSettings::cleanName (const juce::String& name)
    {
        // The mixer splits messages at blanks, tabs and line breaks, and a double quote would
        // protect the port that follows the name from being split off.
        return name.replaceCharacters ("\t\r\n", "   ").removeCharacters ("\"").trim().substring (0, 64);
    }

    //==============================================================================
    DatagramQueue::DatagramQueue (int numSlots)
        : fifo (numSlots + 1), storage ((size_t) (numSlots + 1) * slotCapacity), sizes ((size_t) (numSlots + 1))
    {
    }

    bool DatagramQueue::push (int channels, uint32_t rate, uint64_t seq, const float* data, int frames) noexcept
    {
        if (fifo.getFreeSpace() < 1)
        {
            dropped.fetch_add (1, std::memory_order_relaxed);
            return false;
        }

        int start1, size1, start2, size2;
        fifo.prepareToWrite (1, start1, size1, start2, size2);
        // A single slot cannot straddle the ring's wrap, so exactly one of the two regions holds
        // it.
        const int index = size1 > 0 ? start1 : start2;

        // The id stays zero here; the sender thread, which owns the settings, writes it.
        sizes[(size_t) index] = wire::writeAudioDatagram (slot (index), slotCapacity, wire::TapId {}, channels, rate, seq, data, frames);
        // Publishes the slot to the consumer, so it must follow the writing of both the bytes and
        // their size.
        fifo.finishedWrite (1);
        return true;
    }

    //==============================================================================
    TapEngine::TapEngine (DatagramQueue& q) : queue (q) {}

    void TapEngine::prepare (double rate, int) noexcept
    {
        sampleRate = rate > 0.0 ? rate : 48000.0;
        // At 48000 Hz this gives 0.03 * 48000 = 1440 frames, and the level window below 1600. The
        // minimum of 1 keeps both usable as divisors.
        glideFrames = juce::jmax (1, (int) std::lround (glideSeconds * sampleRate));
        levelWindowFrames = juce::jmax (1, (int) std::lround (sampleRate / 30.0));

        // A new stream starts at its gain, without a glide from wherever the last one ended.
        appliedTargetDb = targetGainDb.load();
        gain = dbToGain (appliedTargetDb);
        glideRemaining = 0;
        levelFrames = 0;
        levelSum[0] = levelSum[1] = 0.0;
    }

    void TapEngine::setTargetGainDb (float db) noexcept
    {
        // NaN would pass through jlimit, and as it never equals itself, process() would restart
        // the glide on every block.
        if (std::isfinite (db))
            targetGainDb.store (juce::jlimit (minGainDb, maxGainDb, db));
    }

    void TapEngine::process (float* const* channels, int numChannels, int numFrames) noexcept
    {
        numChannels = juce::jlimit (0, maxChannels, numChannels);

        if (numChannels == 0 || numFrames <= 0)
            return;

        hostBlock.store (numFrames, std::memory_order_relaxed);

        if (const auto target = targetGainDb.load(); target != appliedTargetDb)
        {
            appliedTargetDb = target;
            glideRemaining = glideFrames;
            // The step starts from the present gain, so a target that changes mid-glide bends the
            // ramp without a jump. From 0 to -20 dB over 1440 frames it is (0.1 - 1) / 1440 =
            // -0.000625 per frame.
            gainStep = (dbToGain (target) - gain) / (float) glideFrames;
        }

        const bool sendBeforeGain = currentRole.load (std::memory_order_relaxed) == monitorOnlyRole;
        const auto rate = (uint32_t) std::lround (sampleRate);

        // A block longer than one datagram is split: with a limit of 1024, 2500 frames go out as
        // 1024, 1024 and 452.
        for (int offset = 0; offset < numFrames; offset += wire::maxFramesPerDatagram)
        {
            const int frames = juce::jmin (wire::maxFramesPerDatagram, numFrames - offset);

            for (int i = 0; i < frames; ++i)
            {
                if (glideRemaining > 0)
                {
                    // The last step sets the target gain outright, so rounding errors summed over
                    // the glide do not remain.
                    gain = --glideRemaining == 0 ? dbToGain (appliedTargetDb) : gain + gainStep;
                }

                for (int c = 0; c < numChannels; ++c)
                {
                    float& sample = channels[c][offset + i];
                    // A NaN or infinity becomes silence here, before it can reach the host, the
                    // datagram or the level sum, which it would spoil for the whole window.
                    const float in = std::isfinite (sample) ? sample : 0.0f;
                    const float out = in * gain;
                    sample = out;
                    interleaved[i * numChannels + c] = sendBeforeGain ? in : out;
                    levelSum[c] += (double) out * out;
                }

                // The count carries over between datagrams and blocks, so the window's length does
                // not depend on the host's block size.
                if (++levelFrames >= levelWindowFrames)
                {
                    for (int c = 0; c < maxChannels; ++c)
                    {
                        // A mono tap reports its one channel as both levels.
                        const double sum = levelSum[c < numChannels ? c : 0];
                        // The 1e-9 keeps the logarithm finite on silence, which comes to -180 dB
                        // and is raised to silentDb. A steady 0.5 reads about -6 dB.
                        levelDb[c].store ((float) juce::jmax ((double) silentDb, 20.0 * std::log10 (std::sqrt (sum / levelFrames) + 1e-9)));
                    }

                    levelSum[0] = levelSum[1] = 0.0;
                    levelFrames = 0;
                }
            }

            // The number advances even when a full queue refuses the datagram, so a drop leaves a
            // gap in the sequence.
            queue.push (numChannels, rate, sequence++, interleaved, frames);
        }
    }
} // namespace tap
