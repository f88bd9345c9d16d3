#pragma once

#include "link/WireFormat.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace wire
{
    /** Who a tap says it is when it announces itself. */
    struct TapIdentity
    {
        std::string idText;
        std::string name;
        int role = 1;
        bool broadcast = false; ///< the live bus: BROADCAST goes with the announcement
        int controlPort = 0;    ///< where the mixer answers
    };

    /** A tap's announcement, in the order it is sent: NAME, BROADCAST for the live bus, ROLE. */
    std::vector<std::string> announcementMessages (const TapIdentity& identity);

    //==============================================================================
    /** The control side of a tap: the messages it sends and when, and what it makes of the
        mixer's answers. Plain C++ without sockets or a clock of its own: the owner passes the
        time in milliseconds (any counter that wraps at 2³²) and a function that sends one
        message to the mixer's control port.

        The tap announces itself once (announceIfDue()), and again every second while the mixer
        has been silent for more than 3 s (no APPALIVE), so a mixer started later or restarted
        finds it. HOSTBLOCK follows each announcement and every change of the host's block; LVL
        goes out every 33 ms. A tap that paces its announcements itself calls announce().

        One thread drives it; isMixerAlive() may be asked from any.
    */
    class TapClient
    {
    public:
        using Send = std::function<void (const std::string& message)>;

        static constexpr uint32_t mixerSilentMs = 3000;
        static constexpr uint32_t reannounceMs = 1000;
        static constexpr uint32_t levelIntervalMs = 33;

        explicit TapClient (Send sendToMixer);

        /** Who the tap is from now on; the next announceIfDue() announces it. */
        void setIdentity (TapIdentity identity);
        const TapIdentity& getIdentity() const noexcept { return identity; }

        /** Sends the announcement now. */
        void announce (uint32_t nowMs);

        /** Makes the next announceIfDue() announce. */
        void announceAgain() noexcept { announced = false; }

        /** Announces when the tap has not yet since setIdentity() or announceAgain(), or when the
            mixer is silent and the last announcement is a second old; true when it did. */
        bool announceIfDue (uint32_t nowMs);

        /** HOSTBLOCK, when `frames` is a block (> 0) the mixer has not been told since the last announcement. */
        void sendHostBlockIfChanged (int frames);

        bool levelsDue (uint32_t nowMs) const noexcept { return nowMs - lastLevelsMs >= levelIntervalMs; }
        void sendLevels (double leftDb, double rightDb, uint32_t nowMs);

        /** BYE for the identity's id, or for another one the tap gives up. */
        void sendBye() const { sendBye (identity.idText); }
        void sendBye (const std::string& idText) const;

        /** Takes in one of the mixer's messages: APPALIVE keeps the mixer alive; the gain of a
            SET_STREAM_GAIN for this tap's id is returned, for the owner to apply. */
        std::optional<float> receive (const MixerMessage& message, uint32_t nowMs);

        /** True while APPALIVE arrived within the last 3 s. */
        bool isMixerAlive (uint32_t nowMs) const noexcept;

    private:
        const Send send;
        TapIdentity identity;
        bool announced = false;
        uint32_t lastAnnounceMs = 0, lastLevelsMs = 0;
        int sentHostBlock = 0;
        std::atomic<uint32_t> lastAliveMs { 0 };
        std::atomic<bool> aliveSeen { false };
    };

    //==============================================================================
    /** The schedule of a tap that streams like a host: one datagram of `framesPerDatagram`
        frames per period, on a clock that runs `rateFactor` times as fast as the sample rate
        says (1 + ppm·10⁻⁶ for a host on another audio device; the datagrams still say the
        nominal rate, only their pace shows the other clock).

        Due times count periods from an origin, so a period's fraction of a nanosecond never adds
        up to drift of its own.
    */
    class TapPacer
    {
    public:
        using Clock = std::chrono::steady_clock;

        TapPacer (int framesPerDatagram, double sampleRate, double rateFactor = 1.0, Clock::time_point origin = Clock::now());

        static double rateFactorForPpm (double ppm) noexcept { return 1.0 + ppm * 1.0e-6; }

        int getFramesPerDatagram() const noexcept { return framesPerDatagram; }
        double getPeriodNs() const noexcept { return periodNs; }

        /** When the current period's datagram is due. */
        Clock::time_point due() const noexcept;

        /** On to the next period. */
        void advance() noexcept { ++periods; }

        /** The current period, counted from the origin. */
        int64_t getPeriod() const noexcept { return periods; }

        /** The first period due at or after `now`, counted from the origin (for a tap that joins
            a schedule others already keep). */
        void skipTo (Clock::time_point now) noexcept;

        /** A new schedule from `now`, rather than a burst to catch up after a stall. */
        void restart (Clock::time_point now) noexcept;

    private:
        int framesPerDatagram;
        double periodNs;
        Clock::time_point origin;
        int64_t periods = 0;
    };
} // namespace wire
