#include "link/UdpReceiver.h"

#include "FuzzSupport.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

// The control port as the receiver handles it: one datagram at a time, and floods from hostile
// peers on this machine, while a real tap announces itself and streams. One receiver serves the
// whole run, so whatever the inputs leave behind adds up, as in a mixer that runs for days.
//
// An input is one control datagram, or a flood: a first line "FLOOD <count>" (1 to 4096), then a
// message sent that many times, in which
//   {id}        is a new id each time, never heard before in the run;
//   {squatter}  is one of 256 fixed ids, in turn;
//   {port}      is a port of its own each time: with a network of the run's own
//               (TIDELARK_FUZZ_PRIVATE_NETWORK=1, which tools/fuzz sets when it runs this target
//               in a network namespace), else one of 64 ports this program holds, in turn, so
//               that the receiver's answers reach no other program.
// A message "AUDIO <id> <frames>" goes to the audio port as a datagram of that many stereo
// frames (0 to 8); every other message goes to the control port, a NAME's port replaced by one
// of this program's (unless it came from {port}).
//
// After each input the real tap announces itself (NAME, ROLE 1) and streams, and then
//   - the receiver holds at most maxRecords records, and at most maxHeartbeatTargets of them
//     have a control port (each gets a heartbeat every second): whatever the receiver's own
//     bounds are, they lie under these;
//   - the real tap's record is there and its audio is queued;
//   - every restartEvery inputs, the real tap restarts under a new id, as a host that reloads it
//     does, and must be heard within its first datagrams, whoever holds the storage then.
// The real tap's HOSTBLOCK, with a fresh value each time, marks the end of an input on the
// control port: one thread handles the port's datagrams in order.
namespace
{
    constexpr int maxRecords = 65536;
    constexpr int maxHeartbeatTargets = 4096;

    constexpr int maxFloodCount = 4096;
    constexpr int maxPlaceholders = 4;
    constexpr int squatterIds = 256;
    constexpr int heldPorts = 64;
    constexpr int firstFloodPort = 1025, floodPorts = 31000;
    constexpr int restartEvery = 512;
    constexpr int realTapFrames = 128;

    // A flood is sent in steps the receiver has handled before the next, so that the sockets'
    // buffers never overflow: a lost datagram would be a false finding.
    constexpr int floodStep = 128;

    wire::TapId makeId (uint8_t first, uint64_t number)
    {
        wire::TapId id { first, 0, 0, 0, 0, 0, 0, 0, 0, 0x9e, 0x37, 0x79, 0xb9, 0x7f, 0x4a, 0x7c };

        for (int i = 0; i < 8; ++i)
            id[(size_t) (1 + i)] = (uint8_t) (number >> (56 - 8 * i));

        return id;
    }

    int freeUdpPort()
    {
        juce::DatagramSocket probe (false);
        probe.bindToPort (0, wire::loopbackAddress);
        return probe.getBoundPort();
    }

    struct Loop
    {
        Loop()
        {
            sink.bindToPort (0, wire::loopbackAddress);
            tapSocket.bindToPort (0, wire::loopbackAddress);

            for (auto& held : heldSockets)
            {
                held = std::make_unique<juce::DatagramSocket> (false);
                held->bindToPort (0, wire::loopbackAddress);
            }

            receiver = std::make_unique<UdpReceiver> (ReceiverPorts { audioPort, 0 });
            receiver->startThread();
            realId = wire::idToText (makeId (0xc0, 0));
        }

        /** The port that {port} stands for, the nth time. */
        int floodPort (uint64_t n) const
        {
            return privateNetwork ? firstFloodPort + (int) (n % floodPorts) : heldSockets[n % heldPorts]->getBoundPort();
        }

        /** Empties the sockets that collect whatever the receiver answers. */
        void drain()
        {
            char buffer[wire::maxControlDatagramSize + 1];

            for (auto* socket : { &sink, &tapSocket })
                while (socket->waitUntilReady (true, 0) == 1 && socket->read (buffer, (int) sizeof (buffer), false) > 0)
                {
                }

            for (auto& held : heldSockets)
                while (held->waitUntilReady (true, 0) == 1 && held->read (buffer, (int) sizeof (buffer), false) > 0)
                {
                }
        }

        void sendControl (juce::DatagramSocket& from, const juce::String& text)
        {
            if (text.getNumBytesAsUTF8() <= (size_t) wire::maxControlDatagramSize)
                from.write (wire::loopbackAddress, receiver->getControlPort(), text.toRawUTF8(), (int) text.getNumBytesAsUTF8());
        }

        void sendAudio (const wire::TapId& id, int frames)
        {
            std::vector<float> samples ((size_t) frames * 2, 0.25f);
            uint8_t datagram[wire::audioHeaderSize + realTapFrames * 2 * sizeof (float)];
            const auto size = wire::writeAudioDatagram (datagram, sizeof (datagram), id, 2, 48000, audioSequence++, samples.data(), frames);
            sink.write (wire::loopbackAddress, audioPort, datagram, (int) size);
        }

        juce::ScopedJuceInitialiser_GUI gui;
        juce::DatagramSocket sink { false }, tapSocket { false };
        std::array<std::unique_ptr<juce::DatagramSocket>, heldPorts> heldSockets;
        const bool privateNetwork = juce::SystemStats::getEnvironmentVariable ("TIDELARK_FUZZ_PRIVATE_NETWORK", {}) == "1";
        const int audioPort = freeUdpPort();
        std::unique_ptr<UdpReceiver> receiver;

        juce::String realId;
        uint64_t realTapGeneration = 0, inputs = 0, freshIds = 0, portsUsed = 0, squattersUsed = 0, audioSequence = 0;
        int marker = 0;
    };

    // Never destroyed, since JUCE's statics may be gone at exit; its receiver stops before them.
    Loop* loop = nullptr;

    /** The message to send: a port that NAME announces is replaced by the sink's, so the
        receiver's answers never reach other programs on this machine. */
    juce::String withOwnPort (const juce::String& text, int port)
    {
        const auto tokens = wire::tokenise (text);
        const int n = tokens.size();

        if (n < 3 || tokens[0] != "NAME")
            return text;

        const int announced = wire::parseInt (tokens[n - 1]);

        if (announced < 1 || announced > 65535)
            return text;

        juce::StringArray kept (tokens);
        kept.set (n - 1, juce::String (port));
        return kept.joinIntoString (" ");
    }

    void waitForControl();

    /** Sends one message of a flood, its placeholders filled in. */
    void sendFloodMessage (const juce::String& pattern)
    {
        auto& l = *loop;
        auto text = pattern;

        // A few of each at most: a message is one announcement, and a pattern of thousands would
        // only make the input slow.
        const auto fill = [&text] (const char* placeholder, auto&& next)
        {
            for (int i = 0, at = text.indexOf (placeholder); i < maxPlaceholders && at >= 0; ++i, at = text.indexOf (placeholder))
                text = text.replaceSection (at, (int) std::strlen (placeholder), next());
        };

        fill ("{id}", [&] { return wire::idToText (makeId (0x6f, l.freshIds++)); });
        fill ("{squatter}", [&] { return wire::idToText (makeId (0x3a, l.squattersUsed++ % squatterIds)); });

        const bool ownPorts = text.contains ("{port}");
        fill ("{port}", [&] { return juce::String (l.floodPort (l.portsUsed++)); });

        if (text.startsWith ("AUDIO "))
        {
            const auto tokens = wire::tokenise (text);

            if (tokens.size() >= 3)
                l.sendAudio (wire::textToId (tokens[1]), std::clamp (wire::parseInt (tokens[2]), 0, 8));

            return;
        }

        l.sendControl (l.sink, ownPorts ? text : withOwnPort (text, l.sink.getBoundPort()));
    }

    /** Waits until the receiver has handled everything sent to its control port so far. */
    void waitForControl()
    {
        auto& l = *loop;
        const int expected = 64 + (++l.marker % 8000);
        l.sendControl (l.tapSocket, wire::makeHostBlockMessage (l.realId, expected));

        const auto deadline = juce::Time::getMillisecondCounter() + 10000;

        for (;;)
        {
            const auto real = l.receiver->getRegistry().findRef (l.realId);

            if (real && real->hostBlock.load() == expected)
                return;

            // A datagram lost on loopback, a receiver that stopped answering, or the real tap's
            // record given up.
            fuzzing::require (juce::Time::getMillisecondCounter() < deadline, "the receiver handles the control port's datagrams, and keeps the real tap's record");
            std::this_thread::yield();
        }
    }

    /** The real tap's announcement, as a tap sends it every second. */
    void announceRealTap()
    {
        auto& l = *loop;
        l.sendControl (l.tapSocket, wire::makeNameMessage (l.realId, "Real", l.tapSocket.getBoundPort()));
        l.sendControl (l.tapSocket, wire::makeRoleMessage (l.realId, 1));
    }

    /** The real tap announces itself and streams; its audio must be queued within a few datagrams. */
    void realTapStreams()
    {
        auto& l = *loop;
        const auto id = wire::textToId (l.realId);
        announceRealTap();
        waitForControl();

        // Held, so that its memory stays valid even should the registry recycle it.
        const auto real = l.receiver->getRegistry().findRef (l.realId);
        fuzzing::require ((bool) real, "the real tap has a record");
        const auto before = real->audioDatagrams.load();

        // A host sends a block every few milliseconds; within 16 of them the tap is heard.
        for (int attempt = 0; attempt < 16 && real->audioDatagrams.load() == before; ++attempt)
        {
            l.sendAudio (id, realTapFrames);
            const auto until = juce::Time::getMillisecondCounter() + 5;

            while (real->audioDatagrams.load() == before && juce::Time::getMillisecondCounter() < until)
                std::this_thread::yield();
        }

        const auto deadline = juce::Time::getMillisecondCounter() + 2000;

        while (real->audioDatagrams.load() == before && juce::Time::getMillisecondCounter() < deadline)
            std::this_thread::yield();

        fuzzing::require (real->audioDatagrams.load() != before, "the real tap's audio is queued within its first 16 datagrams");
    }

    void checkBounds()
    {
        const auto& registry = loop->receiver->getRegistry();
        const int records = registry.getNumRecords();
        int targets = 0;
        registry.forEachRecord ([&] (const ChannelState& channel) { targets += channel.controlPort.load() > 0 ? 1 : 0; });

        char what[200];
        std::snprintf (what, sizeof (what), "at most %d records (%d held)", maxRecords, records);
        fuzzing::require (records <= maxRecords, what);
        std::snprintf (what, sizeof (what), "at most %d records with a control port, which the heartbeat reaches (%d held)", maxHeartbeatTargets, targets);
        fuzzing::require (targets <= maxHeartbeatTargets, what);
    }
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    if (size == 0 || size > (size_t) wire::maxControlDatagramSize)
        return 0;

    if (loop == nullptr)
    {
        loop = new Loop();
        std::atexit ([] { loop->receiver.reset(); });
    }

    auto& l = *loop;
    fuzzing::require (l.receiver->getControlPort() > 0 && l.sink.getBoundPort() > 0 && l.tapSocket.getBoundPort() > 0 && l.audioPort > 0);

    // Now and then the real tap restarts under a new id; the old one says goodbye.
    if (++l.inputs % restartEvery == 0)
    {
        l.sendControl (l.tapSocket, wire::makeByeMessage (l.realId));
        l.realId = wire::idToText (makeId (0xc0, ++l.realTapGeneration));
    }

    announceRealTap();

    // Bytes that are not text are dropped by the receiver as they are; text goes with its port
    // replaced, or as the flood it describes.
    const auto text = wire::decodeText (data, (int) size);

    if (text && text->startsWith ("FLOOD "))
    {
        const int count = std::clamp (wire::parseInt (text->substring (6).upToFirstOccurrenceOf ("\n", false, false)), 1, maxFloodCount);
        const auto pattern = text->fromFirstOccurrenceOf ("\n", false, false);

        for (int i = 0; i < count; ++i)
        {
            sendFloodMessage (pattern);

            if ((i + 1) % floodStep == 0)
            {
                waitForControl();
                std::this_thread::sleep_for (std::chrono::milliseconds (1)); // for the audio port's share
            }
        }
    }
    else
    {
        const auto message = text ? withOwnPort (*text, l.sink.getBoundPort()).toStdString()
                                  : std::string (reinterpret_cast<const char*> (data), size);

        if (message.size() <= (size_t) wire::maxControlDatagramSize)
            l.sink.write (wire::loopbackAddress, l.receiver->getControlPort(), message.data(), (int) message.size());
    }

    realTapStreams();
    checkBounds();
    l.drain();
    return 0;
}
