#include "link/UdpReceiver.h"

#include "files/DiagnosticLog.h"
#include "platform/Sockets.h"

#include <cstdio>

namespace
{
    uint32_t nowMs() noexcept { return juce::Time::getMillisecondCounter(); }

    /** A socket on a loopback port of the mixer's own: bound without address reuse, so that no
        other process, another user's included, can bind the port beside it to read the taps'
        audio and names or to send them gains. A failed bind just leaves it deaf, and adds a line
        for the audio log to `failures` (the log gets it at once too). */
    std::unique_ptr<juce::DatagramSocket> openLoopbackSocket (int port, juce::String& failures)
    {
        auto socket = std::make_unique<juce::DatagramSocket> (false);

        if (const auto error = platform::bindExclusively (*socket, port, wire::loopbackAddress); error.isNotEmpty())
        {
            const auto line = "BIND_FAILED port=" + juce::String (port) + " error=" + error + "\n";
            diagnostics::append (diagnostics::audioLogName, line);
            failures << line;
        }

        return socket;
    }

    bool isBound (const juce::DatagramSocket* socket) noexcept
    {
        return socket != nullptr && socket->getBoundPort() > 0;
    }

    struct DemoChannel
    {
        const char* nameUtf8;
        int role;
        float levelDb;
    };

    // The simulator's taps, in the order it announces them.
    const DemoChannel demoChannels[] = {
        { u8"人声成品", 1, -6.0f },
        { u8"干声", 2, -12.0f },
        { u8"混响", 4, -18.0f },
        { u8"伴奏", 5, -10.0f },
        { u8"直播总线", 6, -8.0f },
    };
} // namespace

//==============================================================================
class UdpReceiver::ControlThread : public juce::Thread
{
public:
    explicit ControlThread (UdpReceiver& r) : juce::Thread ("Corvane Control"), receiver (r) {}

    void run() override
    {
        auto& socket = *receiver.controlSocket;

        while (! threadShouldExit())
        {
            if (! isBound (&socket))
            {
                wait (10);
                continue;
            }

            if (socket.waitUntilReady (true, 10) != 1)
                continue;

            const int size = socket.read (buffer, wire::maxControlDatagramSize, false);

            if (size <= 0)
                continue;

            buffer[size] = 0;

            if (auto text = wire::decodeText (buffer, size))
                receiver.handleControlMessage (*text);
        }
    }

private:
    UdpReceiver& receiver;
    char buffer[wire::maxControlDatagramSize + 1];
};

class UdpReceiver::HeartbeatTimer : public juce::Timer
{
public:
    explicit HeartbeatTimer (UdpReceiver& r) : receiver (r) {}
    void timerCallback() override { receiver.heartbeat(); }

private:
    UdpReceiver& receiver;
};

//==============================================================================
UdpReceiver::UdpReceiver (Ports ports, bool openSockets)
    : juce::Thread ("Corvane UDP")
{
    if (! openSockets)
        return;

    audioSocket = openLoopbackSocket (ports.audio, bindFailures);

    // Every tap sends when its host block ends, so datagrams arrive in bursts of one per tap;
    // the default buffer holds only a few dozen of them.
    platform::setReceiveBufferSize (*audioSocket, audioReceiveBufferBytes);
    controlSocket = openLoopbackSocket (ports.control, bindFailures);

    controlThread = std::make_unique<ControlThread> (*this);
    controlThread->startThread();

    // The pacing lines come once a minute; tests may ask for them sooner.
    if (const int ms = juce::SystemStats::getEnvironmentVariable ("TIDELARK_TAP_CLOCK_LOG_MS", {}).getIntValue(); ms >= 1000)
        tapClockLogMs = (uint32_t) ms;

    lastTapClockLogMs = nowMs();

    heartbeatTimer = std::make_unique<HeartbeatTimer> (*this);
    heartbeatTimer->startTimer (1000);
}

UdpReceiver::~UdpReceiver()
{
    stopThread (2000);

    if (controlThread != nullptr)
        controlThread->stopThread (2000);

    heartbeatTimer.reset();
    controlThread.reset();
    audioSocket.reset();
    controlSocket.reset();
}

//==============================================================================
ChannelState* UdpReceiver::getOrCreateChannel (const wire::TapId& tapId, int numChannels, double rate)
{
    return registry.getOrCreate (wire::idToText (tapId), numChannels, rate, nowMs());
}

ChannelRef UdpReceiver::channelFor (const juce::String& idText)
{
    return registry.getOrCreateRef (wire::idToText (wire::textToId (idText)), 1, 48000.0, nowMs());
}

ChannelState* UdpReceiver::findChannel (const juce::String& idText) const
{
    return registry.find (idText);
}

ChannelSnapshot UdpReceiver::snapshotChannels() const
{
    return registry.copyInIdOrder();
}

//==============================================================================
void UdpReceiver::send (int port, const juce::String& text)
{
    if (port <= 0 || port > 65535 || ! isBound (controlSocket.get()))
        return;

    // JUCE's socket caches the last destination, so two sends must never overlap.
    std::lock_guard<std::mutex> lock (sendLock);
    controlSocket->write (wire::loopbackAddress, port, text.toRawUTF8(), (int) text.getNumBytesAsUTF8());
}

void UdpReceiver::sendStreamGain (const ChannelState& channel, double gainDb)
{
    send (channel.controlPort, wire::makeStreamGainMessage (channel.id, gainDb));
}

void UdpReceiver::restoreStreamGain (ChannelState& channel, float gainDb)
{
    channel.streamDb = gainDb;

    // Flag first, then look at the port: whichever of this thread and the control thread sees
    // both takes the flag, so the tap hears the gain exactly once.
    channel.streamGainPending = true;

    if (channel.controlPort > 0 && channel.streamGainPending.exchange (false))
        sendStreamGain (channel, channel.streamDb);
}

void UdpReceiver::setBlockSize (int frames)
{
    blockSize = juce::jlimit (64, 1024, frames);
    broadcastBlockSize (blockSize);
}

void UdpReceiver::broadcastBlockSize (int frames)
{
    const auto message = wire::makeSetBlockMessage (frames);
    registry.forEachRecord ([&] (ChannelState& channel) { send (channel.controlPort, message); });
}

void UdpReceiver::resetAllBuffers() noexcept
{
    registry.requestReset();
}

void UdpReceiver::holdMonitorOnlyTaps()
{
    monitorOnlyHeld = true;

    registry.forEachRecord ([&] (ChannelState& channel)
                            {
                                if (channel.role == monitorOnlyRole)
                                    send (channel.controlPort, wire::makeStreamGainMessage (channel.id, monitorOnlyGainDb));
                            });
}

void UdpReceiver::releaseStreamGains()
{
    registry.forEachRecord ([&] (ChannelState& channel)
                            {
                                if (channel.role != monitorOnlyRole)
                                    sendStreamGain (channel, 0.0);
                            });
}

std::vector<int> UdpReceiver::heartbeatTargets (uint32_t now) const
{
    std::vector<int> ports;

    for (auto* channel : collectHeartbeatTargets (now))
        ports.push_back (channel->controlPort);

    return ports;
}

ChannelSnapshot UdpReceiver::collectHeartbeatTargets (uint32_t now) const
{
    // The keys are read once: the receive and control threads change them meanwhile, and a sort
    // whose comparisons disagree with each other may run off its range.
    struct Candidate
    {
        ChannelState* channel;
        bool streams;
        uint32_t seenMs;
    };

    std::vector<Candidate> candidates;
    const auto all = registry.copyInIdOrder();

    for (auto* channel : all)
        if (const auto seen = channel->lastSeenMs.load();
            channel->controlPort > 0 && channel->announced && (channel->simulated || now - seen < heartbeatTargetMs))
            candidates.push_back ({ channel, channel->getStorage() != nullptr, seen });

    // Those that stream first, then the most recently heard.
    std::stable_sort (candidates.begin(), candidates.end(), [] (const Candidate& a, const Candidate& b)
                      { return a.streams != b.streams ? a.streams : a.seenMs > b.seenMs; });

    ChannelSnapshot targets;

    for (size_t i = 0; i < candidates.size() && (int) i < maxHeartbeatTargets; ++i)
        targets.add (candidates[i].channel); // still held by `all`

    return targets;
}

void UdpReceiver::heartbeat()
{
    monitorOnlyHeld = true;

    const auto message = wire::makeAppAliveMessage();

    for (auto* channel : collectHeartbeatTargets (nowMs()))
    {
        if (channel->role == monitorOnlyRole)
            send (channel->controlPort, wire::makeStreamGainMessage (channel->id, monitorOnlyGainDb));

        send (channel->controlPort, message);
    }

    registry.freeRecycled();

    if (nowMs() - lastTapClockLogMs >= tapClockLogMs - 500)
    {
        lastTapClockLogMs = nowMs();
        logTapClocks();
    }
}

void UdpReceiver::logTapClocks()
{
    juce::String lines;

    // Held records only: a slot's owner may change hands, and its record be recycled, meanwhile.
    for (auto* channel : registry.copyInIdOrder())
    {
        auto* storage = channel->getStorage();

        // Only the taps that streamed since the last lines: an idle mixer writes nothing.
        if (storage == nullptr || channel->simulated)
            continue;

        auto& slot = *storage;

        const auto datagrams = channel->audioDatagrams.load (std::memory_order_relaxed);

        if (datagrams == channel->audioDatagramsLogged)
            continue;

        channel->audioDatagramsLogged = datagrams;
        const auto& r = slot.clock.report;
        char numbers[256];
        std::snprintf (numbers, sizeof (numbers),
                       "mode=%s rate=%d drift_ppm=%+.1f jitter_ms=%.2f target_ms=%.2f depth_ms=%.2f underruns=%u trims=%u",
                       r.resampling.load() ? "resample" : "pass", r.rate.load(),
                       (double) r.driftPpm.load(), (double) r.jitterMs.load(), (double) r.targetMs.load(),
                       (double) r.depthMs.load(), (unsigned) r.underruns.load(), (unsigned) r.trims.load());
        lines << "TAP_CLOCK id=" << channel->id.substring (0, 8) << " " << numbers << "\n";
    }

    if (lines.isNotEmpty())
        diagnostics::append (diagnostics::audioLogName, lines);
}

void UdpReceiver::setTapRateListener (TapRateListener* listener)
{
    std::lock_guard<std::mutex> lock (rateListenerLock);
    rateListener = listener;
}

//==============================================================================
wire::TapId UdpReceiver::demoTapId (const juce::String& name)
{
    uint64_t hash = 0x14650FB0739D0383ull;

    for (auto* p = name.toRawUTF8(); *p != 0; ++p)
    {
        hash ^= (uint8_t) *p;
        hash *= 0x100000001B3ull;
    }

    wire::TapId id {};

    for (size_t i = 0; i < 8; ++i)
        id[i] = (uint8_t) (hash >> (8 * i));

    return id;
}

void UdpReceiver::seedDemoChannels()
{
    const auto now = nowMs();

    for (auto& demo : demoChannels)
    {
        const auto name = juce::String::fromUTF8 (demo.nameUtf8);
        auto channel = registry.getOrCreateRef (wire::idToText (demoTapId (name)), 2, 48000.0, now);

        if (channel == nullptr)
            continue;

        channel->setName (name);
        channel->role = demo.role;
        channel->isBroadcast = demo.role == broadcastRole;
        channel->channels = 2;
        channel->sampleRate = 48000.0;
        channel->meterDb = demo.levelDb;
        channel->meterLeftDb = demo.levelDb;
        channel->meterRightDb = demo.levelDb;
        channel->simulated = true;
        registry.noteAnnounced (*channel);
        channel->active = true;
        registry.noteContact (*channel, now);
    }
}

//==============================================================================
void UdpReceiver::run()
{
    // Taps send at the end of each host block, so datagrams come in bursts: take a whole
    // burst per wake-up, in one system call.
    constexpr int batch = 32;
    std::vector<uint8_t> buffers ((size_t) batch * (size_t) wire::maxAudioDatagramSize);
    int sizes[batch];

    while (! threadShouldExit())
    {
        if (! isBound (audioSocket.get()))
        {
            wait (10);
            continue;
        }

        if (audioSocket->waitUntilReady (true, 10) != 1)
            continue;

        for (int n = batch; n == batch && ! threadShouldExit();)
        {
            n = platform::readQueuedDatagrams (*audioSocket, buffers.data(), wire::maxAudioDatagramSize, sizes, batch);

            for (int i = 0; i < n; ++i)
                if (sizes[i] > 0)
                    receiveAudioDatagram (buffers.data() + (size_t) i * (size_t) wire::maxAudioDatagramSize, sizes[i]);
        }
    }
}

void UdpReceiver::receiveAudioDatagram (const uint8_t* data, int size)
{
    const auto datagram = wire::parseAudioDatagram (data, (size_t) size);

    if (! datagram)
        return;

    // Held while this datagram is handled: the registry may recycle records meanwhile.
    const auto channel = registry.getOrCreateRef (wire::idToText (datagram->id), datagram->channels, datagram->sampleRate, nowMs());

    if (channel == nullptr)
        return;

    channel->channels = datagram->channels;
    channel->sampleRate = datagram->sampleRate;

    // A datagram without samples, or one whose samples find no storage, makes nobody live.
    if (datagram->frames <= 0)
        return;

    const auto now = nowMs();
    auto* storage = registry.provideStorage (*channel, now);

    if (storage == nullptr)
        return;

    // A rate not declared before gets what converting it needs before its samples can play.
    const int rate = countedRate (datagram->sampleRate);

    if (rate != storage->lastDeclaredRate)
    {
        storage->lastDeclaredRate = rate;

        if (rate > 0)
        {
            std::lock_guard<std::mutex> lock (rateListenerLock);

            if (rateListener != nullptr)
                rateListener->tapRateDeclared (rate);
        }
    }

    const int written = storage->writeFrames (datagram->frames, datagram->channels, [&] (int i) { return datagram->sample (i); });
    storage->stampArrival (tapclock::monotonicNs(), written / datagram->channels, datagram->channels, rate);
    channel->audioDatagrams.fetch_add (1, std::memory_order_relaxed);
    channel->active = true;

    if (channel->announced || now - registry.getStorageHeldSinceMs (*channel) >= audioOnlyListingMs)
        registry.noteContact (*channel, now);
}

//==============================================================================
void UdpReceiver::handleControlMessage (const juce::String& text)
{
    const auto tokens = wire::tokenise (text);
    const int n = tokens.size();

    if (n == 0)
        return;

    const auto& keyword = tokens[0];

    if (keyword == "NAME" && n >= 3)
    {
        handleName (tokens);
    }
    else if (keyword == "BROADCAST" && n >= 2)
    {
        if (channelFor (tokens[1]) == nullptr)
            return;

        registry.forEachRecord ([&] (ChannelState& channel) { channel.isBroadcast = channel.id == tokens[1]; });
        registry.noteChange();
    }
    else if (keyword == "ROLE" && n >= 3)
    {
        const auto channel = channelFor (tokens[1]);

        if (channel == nullptr)
            return;

        const int oldRole = channel->role;
        const int newRole = wire::parseInt (tokens[2]);
        const bool wasBroadcast = channel->isBroadcast;

        channel->role = newRole;
        channel->isBroadcast = newRole == broadcastRole;
        registry.noteAnnounced (*channel);
        channel->active = true;
        registry.noteContact (*channel, nowMs());

        if (newRole != oldRole || wasBroadcast != channel->isBroadcast)
            registry.noteChange();

        // The broadcast bus starts muted in the monitor mix, unless someone chose its level.
        if (newRole == broadcastRole && oldRole != broadcastRole && ! channel->monitorDbSet)
            channel->monitorDb = -60.0f;

        // A monitor-only tap must never open into the stream, not even before the window exists.
        if (newRole == monitorOnlyRole)
            sendStreamGain (*channel, monitorOnlyGainDb);
    }
    else if (keyword == "BYE" && n >= 2)
    {
        if (const auto channel = registry.findRef (tokens[1]))
            registry.retire (*channel);
    }
    else if (keyword == "LVL" && n >= 4)
    {
        const auto channel = channelFor (tokens[1]);

        if (channel == nullptr)
            return;

        channel->tapLevelDb = (float) wire::parseDouble (tokens[2]);
        channel->tapLevel2Db = (float) wire::parseDouble (tokens[3]);
    }
    else if (keyword == "HOSTBLOCK" && n >= 3)
    {
        // Each tap's own: taps in different hosts run different blocks. Beyond what one
        // datagram carries it says nothing more about how the tap's audio arrives.
        if (const int frames = wire::parseInt (tokens[2]); frames >= 64)
            if (const auto channel = channelFor (tokens[1]))
                channel->hostBlock = std::min (frames, 8192);
    }
}

void UdpReceiver::handleName (const juce::StringArray& tokens)
{
    const int n = tokens.size();
    const int port = wire::parseInt (tokens[n - 1]);

    juce::String name = tokens[2];

    for (int i = 3; i <= n - 2; ++i)
        name << " " << tokens[i];

    const auto channel = channelFor (tokens[1]);

    if (channel == nullptr)
        return;

    if (port < 1 || port > 65535)
    {
        channel->setName (name);
    }
    else
    {
        // A tap that restarted under a new id replaces whoever held its port before; the
        // registry finds that one by its port.
        channel->setName (name);
        registry.claimPort (*channel, port);
        send (port, wire::makeSetBlockMessage (blockSize));

        // A gain restored before the port was known; a held monitor-only tap keeps its hold.
        if (channel->streamGainPending.exchange (false) && channel->role != monitorOnlyRole)
            send (port, wire::makeStreamGainMessage (channel->id, channel->streamDb));
    }

    registry.noteAnnounced (*channel);
    channel->active = true;
    registry.noteContact (*channel, nowMs());
}

//==============================================================================
std::set<juce::String> collectLiveChannelIds (const UdpReceiver& receiver,
                                              uint32_t nowMs,
                                              const std::function<bool (int)>& rolePredicate,
                                              bool excludeMonitorOnly)
{
    std::set<juce::String> ids;

    receiver.getRegistry().forEachRecord ([&] (const ChannelState& channel)
                                          {
                                              const int role = channel.role;

                                              if (! rolePredicate (role) || (excludeMonitorOnly && role == UdpReceiver::monitorOnlyRole))
                                                  return;

                                              if (channel.simulated || nowMs - channel.lastSeenMs.load() < channelListedMs)
                                                  ids.insert (channel.id);
                                          });

    return ids;
}
