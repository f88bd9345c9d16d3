#pragma once

#include "link/ChannelState.h"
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
    - the registry of ChannelState records, keyed by id text, guarded by registryLock.

    Invariant: a record, once created, lives until the receiver is destroyed. That is what lets
    the audio callback read a lock-free, append-only view of the registry, and any thread keep a
    pointer it got from a snapshot.

    Both sockets bind 127.0.0.1 only and messages go to 127.0.0.1 only.
*/
/** The loopback ports the receiver binds. */
struct ReceiverPorts
{
    int audio = wire::audioPort;
    int control = wire::controlPort;
};

class UdpReceiver : public juce::Thread
{
public:
    using Ports = ReceiverPorts;

    /** Binds both sockets and starts the control thread and the heartbeat. The audio receive
        thread is started by the owner with startThread(). A receiver built with
        `openSockets` false binds nothing, runs nothing and sends nothing. */
    explicit UdpReceiver (Ports ports = {}, bool openSockets = true);
    ~UdpReceiver() override;

    //==============================================================================
    /** Finds the record for an id, creating it (named after the first 8 hex digits) if needed. */
    ChannelState* getOrCreateChannel (const wire::TapId& tapId, int numChannels, double rate);

    /** The record for an id text, or nullptr. */
    ChannelState* findChannel (const juce::String& idText) const;

    /** All records in registry order, copied under the registry lock. */
    std::vector<ChannelState*> snapshotChannels() const;

    /** Real-time form: copies up to `capacity` record pointers, in registry order, into storage
        the caller owns, and returns the total number of records. Takes no lock, allocates nothing. */
    int snapshotChannels (ChannelState** dest, int capacity) const noexcept;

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
        block. The request is carried out by applyPendingReset(). */
    void resetAllBuffers() noexcept;

    /** Audio callback: performs a pending resetAllBuffers() on the given channels. Call it at the
        start of a block with a full snapshot; returns true if a reset was carried out. */
    bool applyPendingReset (ChannelState* const* channels, int numChannels) noexcept;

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

    //==============================================================================
    std::atomic<bool> monitorOnlyHeld { false };
    std::atomic<int> hostBlockSize { 0 };
    std::atomic<int> blockSize { 128 };

    static constexpr double monitorOnlyGainDb = -60.0;
    static constexpr int monitorOnlyRole = 7;
    static constexpr int broadcastRole = 6;
    static constexpr int audioReceiveBufferBytes = 4 << 20;

private:
    class ControlThread;
    class HeartbeatTimer;
    struct ChannelView;

    void run() override;
    void receiveAudioDatagram (const uint8_t* data, int size);
    void handleControlMessage (const juce::String& text);
    void handleName (const juce::StringArray& tokens);
    void heartbeat();

    ChannelState* getOrCreateChannelLocked (const juce::String& idText, int numChannels, double rate, uint32_t now);
    void send (int port, const juce::String& text);

    std::unique_ptr<juce::DatagramSocket> audioSocket, controlSocket;

    mutable std::mutex registryLock;
    std::map<juce::String, std::unique_ptr<ChannelState>> registry;

    // Immutable, sorted views of the registry for the audio callback. A new one is published
    // for every new record; old ones stay alive with the receiver, like the records.
    std::vector<std::unique_ptr<ChannelView>> views;
    std::atomic<const ChannelView*> currentView { nullptr };

    // The receive thread's own index of the records it writes to (it alone touches it).
    std::map<wire::TapId, ChannelState*> audioChannels;

    std::mutex sendLock;
    std::atomic<bool> resetRequested { false };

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

/** How long a channel counts as live, and how long it keeps its strip, after its last contact. */
constexpr uint32_t channelLiveMs = 1500;
constexpr uint32_t channelListedMs = 15000;
