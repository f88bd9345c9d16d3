#pragma once

#include "link/ChannelRegistry.h"
#include "link/WireProtocol.h"

#include <juce_events/juce_events.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

/** The mixer's end of the plug-in link.

    Owns:
    - the audio socket (47221) and its receive thread "Corvane UDP", which validates datagrams
      and appends their samples to each channel's ring;
    - the control socket (47222) and its thread "Corvane Control", which interprets the taps'
      announcements; every message to a tap leaves through this socket, one send at a time;
    - a one-second heartbeat on the message thread (APPALIVE and the role-7 hold);
    - the ChannelRegistry: the records and the audio storage they borrow.

    The registry is bounded (ChannelRegistry::maxRecords): a record may be recycled for a new id,
    and is freed only once nobody holds it. The receiver's threads hold the record they work on
    with a ChannelRef; loops over every record work on a held snapshot, bounded like the
    registry. A NAME looks its port up in the registry's port index, never walks the records.

    Both sockets bind 127.0.0.1 only, without address reuse, and messages go to 127.0.0.1 only.
*/
/** The loopback ports the receiver binds. */
struct ReceiverPorts
{
    int audio = wire::audioPort;
    int control = wire::controlPort;
};

/** Told on the receive thread when a tap declares a rate it did not declare before, before
    that datagram's samples are queued: the moment to prepare what converting it needs. */
struct TapRateListener
{
    virtual ~TapRateListener() = default;
    virtual void tapRateDeclared (int rate) = 0;
};

class UdpReceiver : public juce::Thread
{
public:
    using Ports = ReceiverPorts;

    /** A datagram's rate counts only within this range; any other plays at the output's rate. */
    static constexpr int minTapRate = 8000, maxTapRate = 192000;

    /** The declared rate that counts: the field when it lies within the range, else 0. */
    static int countedRate (uint32_t field) noexcept
    {
        return field >= (uint32_t) minTapRate && field <= (uint32_t) maxTapRate ? (int) field : 0;
    }

    /** Sets (or, with nullptr, removes) the listener; returns once no call to the old one runs. */
    void setTapRateListener (TapRateListener* listener);

    /** Binds both sockets and starts the control thread and the heartbeat. The audio receive
        thread is started by the owner with startThread(). A receiver built with
        `openSockets` false binds nothing, runs nothing and sends nothing. */
    explicit UdpReceiver (Ports ports = {}, bool openSockets = true);
    ~UdpReceiver() override;

    //==============================================================================
    /** Finds the record for an id, creating it (named after the first 8 hex digits) if needed.
        nullptr only when nothing can be recycled to make room. The pointer stays valid until
        the record is recycled; a thread that may race with recycling takes a snapshot or a
        ChannelRef from the registry instead. */
    ChannelState* getOrCreateChannel (const wire::TapId& tapId, int numChannels, double rate);

    /** The record for an id text, or nullptr (valid as getOrCreateChannel's). */
    ChannelState* findChannel (const juce::String& idText) const;

    /** All records in registry (id) order, copied under a lock and held while the snapshot lives;
        not for the audio thread, which reads the registry's storage slots instead. */
    ChannelSnapshot snapshotChannels() const;

    /** The records and their audio storage. */
    ChannelRegistry& getRegistry() noexcept { return registry; }
    const ChannelRegistry& getRegistry() const noexcept { return registry; }

    /** Sends "SET_STREAM_GAIN" to the channel's tap, if its control port is known. */
    void sendStreamGain (const ChannelState& channel, double gainDb);

    /** Sets a restored stream gain: sent at once when the tap's control port is known, else as
        soon as its NAME brings one. */
    void restoreStreamGain (ChannelState& channel, float gainDb);

    /** Stores the block size (clamped to 64..1024) and announces it to every tap with a port. */
    void setBlockSize (int frames);

    /** Sends "SET_BLOCK" with `frames` to every tap with a known control port. */
    void broadcastBlockSize (int frames);

    /** Asks the audio callback to empty every ring and silence every delay line before its next
        block; each storage slot carries it out, in constant time, when the callback visits it. */
    void resetAllBuffers() noexcept;

    /** Holds every monitor-only (role 7) tap at -60 dB from now on. */
    void holdMonitorOnlyTaps();

    /** Registers the five demo channels of the built-in simulator. */
    void seedDemoChannels();

    /** Sends 0.00 to every tap with a known port, except the held monitor-only taps. */
    void releaseStreamGains();

    /** The simulator's tap id for a demo channel name. */
    static wire::TapId demoTapId (const juce::String& name);

    /** The bound control port, or -1. */
    int getControlPort() const { return controlSocket != nullptr ? controlSocket->getBoundPort() : -1; }

    /** True when the control socket is bound (false in a receiver built without sockets). */
    bool isConnected() const noexcept { return controlSocket != nullptr && controlSocket->getBoundPort() > 0; }

    /** The audio-log lines of the ports that could not be bound ("BIND_FAILED port=… error=…"),
        empty when every socket was bound. Written once, while the sockets are set up. */
    const juce::String& getBindFailures() const noexcept { return bindFailures; }

    //==============================================================================
    std::atomic<bool> monitorOnlyHeld { false };
    std::atomic<int> blockSize { 128 };

    static constexpr double monitorOnlyGainDb = -60.0;
    static constexpr int monitorOnlyRole = 7;
    static constexpr int broadcastRole = 6;
    static constexpr int audioReceiveBufferBytes = 4 << 20;

    /** A tap that never announced itself counts as heard from its audio once it has streamed
        this long: a flood of one-off ids never becomes a row of strips. */
    static constexpr uint32_t audioOnlyListingMs = 1000;

    /** APPALIVE goes to announced taps with a port heard from within this time (a live tap
        that hears none announces itself again), and to at most maxHeartbeatTargets of them,
        those that stream first: a flood of NAMEs never turns into a flood of heartbeats. */
    static constexpr uint32_t heartbeatTargetMs = channelListedMs;
    static constexpr int maxHeartbeatTargets = 128;

    /** The taps the next heartbeat sends APPALIVE to, by control port. */
    std::vector<int> heartbeatTargets (uint32_t nowMs) const;

private:
    class ControlThread;
    class HeartbeatTimer;

    void run() override;
    void receiveAudioDatagram (const uint8_t* data, int size);
    void handleControlMessage (const juce::String& text);
    void handleName (const juce::StringArray& tokens);
    void heartbeat();
    ChannelSnapshot collectHeartbeatTargets (uint32_t nowMs) const;
    void logTapClocks();

    ChannelRef channelFor (const juce::String& idText);
    void send (int port, const juce::String& text);

    std::unique_ptr<juce::DatagramSocket> audioSocket, controlSocket;
    juce::String bindFailures;

    ChannelRegistry registry;

    std::mutex sendLock;

    std::mutex rateListenerLock;
    TapRateListener* rateListener = nullptr;

    // The pacing lines of the audio log: every tapClockLogMs, for the taps heard since the last.
    uint32_t tapClockLogMs = 60000, lastTapClockLogMs = 0;

    std::unique_ptr<ControlThread> controlThread;
    std::unique_ptr<HeartbeatTimer> heartbeatTimer;

    JUCE_DECLARE_NON_COPYABLE (UdpReceiver)
};

/** Ids of the channels that have a strip: the role is accepted (and not 7 when excluded), and
    the channel is simulated or was heard from within the last 15 s. */
std::set<juce::String> collectLiveChannelIds (const UdpReceiver& receiver,
                                              uint32_t nowMs,
                                              const std::function<bool (int)>& rolePredicate,
                                              bool excludeMonitorOnly);

