/*
 * Builds and times the control messages a tap sends to the mixer, and computes when its datagrams
 * are due. An APPALIVE taken in by receive() holds back repeat announcements, and each
 * announcement clears the block size last sent. The pacer shares none of this state: it turns a
 * period count into a time point and leaves the waiting to its caller.
 */
#include "link/TapClient.h"

#include <cmath>
#include <utility>

namespace wire
{
    std::vector<std::string> announcementMessages (const TapIdentity& identity)
    {
        std::vector<std::string> messages;
        messages.push_back (tapMessage::name (identity.idText, identity.name, identity.controlPort));

        if (identity.broadcast)
            messages.push_back (tapMessage::broadcast (identity.idText));

        messages.push_back (tapMessage::role (identity.idText, identity.role));
        return messages;
    }

    //==============================================================================
    TapClient::TapClient (Send sendToMixer) : send (std::move (sendToMixer)) {}

    void TapClient::setIdentity (TapIdentity newIdentity)
    {
        identity = std::move (newIdentity);
        announced = false;
    }

    void TapClient::announce (uint32_t nowMs)
    {
        for (auto& message : announcementMessages (identity))
            send (message);

        announced = true;
        lastAnnounceMs = nowMs;
        // Zero matches no valid block, so the next sendHostBlockIfChanged() sends even an
        // unchanged size.
        sentHostBlock = 0;
    }

    bool TapClient::announceIfDue (uint32_t nowMs)
    {
        // Unsigned subtraction survives the counter's wrap: announced at 4294967000, asked at 200,
        // gives 496 ms, so it still waits.
        if (announced && (isMixerAlive (nowMs) || nowMs - lastAnnounceMs < reannounceMs))
            return false;

        announce (nowMs);
        return true;
    }

    void TapClient::sendHostBlockIfChanged (int frames)
    {
        if (frames > 0 && frames != sentHostBlock)
        {
            send (tapMessage::hostBlock (identity.idText, frames));
            sentHostBlock = frames;
        }
    }

    void TapClient::sendLevels (double leftDb, double rightDb, uint32_t nowMs)
    {
        send (tapMessage::level (identity.idText, leftDb, rightDb));
        lastLevelsMs = nowMs;
    }

    void TapClient::sendBye (const std::string& idText) const
    {
        send (tapMessage::bye (idText));
    }

    std::optional<float> TapClient::receive (const MixerMessage& message, uint32_t nowMs)
    {
        if (message.kind == MixerMessage::Kind::appAlive)
        {
            // Stored before the flag, so a thread that sees aliveSeen set never reads the initial
            // 0 as a time.
            lastAliveMs = nowMs;
            aliveSeen = true;
        }
        else if (message.kind == MixerMessage::Kind::streamGain && message.idText == identity.idText)
        {
            // A gain does not refresh lastAliveMs; only APPALIVE does.
            return message.gainDb;
        }

        return std::nullopt;
    }

    bool TapClient::isMixerAlive (uint32_t nowMs) const noexcept
    {
        // Without the flag, the initial 0 would pass for an APPALIVE during the counter's first
        // 3000 ms.
        return aliveSeen.load() && nowMs - lastAliveMs.load() <= mixerSilentMs;
    }

    //==============================================================================
    TapPacer::TapPacer (int frames, double sampleRate, double rateFactor, Clock::time_point start)
        : framesPerDatagram (frames), periodNs (1.0e9 * frames / (sampleRate * rateFactor)), origin (start)
    {
    }

    TapPacer::Clock::time_point TapPacer::due() const noexcept
    {
        // Rounds once per result: with a period of 1333333.33 ns, period 3 is due at 4000000, not
        // 3999999.
        return origin + std::chrono::nanoseconds ((int64_t) std::llround ((double) periods * periodNs));
    }

    void TapPacer::skipTo (Clock::time_point now) noexcept
    {
        const auto elapsedNs = (double) std::chrono::duration_cast<std::chrono::nanoseconds> (now - origin).count();
        // Rounds up: with 10 ms periods, 25 ms gives period 3, while exactly 20 ms gives 2.
        periods = (int64_t) std::ceil (elapsedNs / periodNs);
    }

    void TapPacer::restart (Clock::time_point now) noexcept
    {
        origin = now;
        periods = 0;
    }
} // namespace wire
