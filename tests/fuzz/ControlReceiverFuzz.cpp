#include "link/UdpReceiver.h"

#include "FuzzSupport.h"

#include <thread>

// The control port as the receiver handles it. Each input goes to a receiver on loopback ports
// of its own, followed by a marker message (HOSTBLOCK with a fresh value); one thread handles
// the port's datagrams in order, so the input has been handled once the marker has.
namespace
{
    struct Loop
    {
        Loop()
        {
            sink.bindToPort (0, wire::loopbackAddress);
        }

        /** A new receiver now and then: every new id costs a record, and records live as long as it. */
        UdpReceiver& receiver()
        {
            if (current == nullptr || ++uses % 256 == 0)
            {
                current.reset();
                current = std::make_unique<UdpReceiver> (ReceiverPorts { 0, 0 });
            }

            return *current;
        }

        /** Empties the sink, which collects whatever the receiver answers. */
        void drain()
        {
            char buffer[wire::maxControlDatagramSize + 1];

            while (sink.waitUntilReady (true, 0) == 1 && sink.read (buffer, (int) sizeof (buffer), false) > 0) {}
        }

        juce::ScopedJuceInitialiser_GUI gui;
        juce::DatagramSocket sink { false };
        std::unique_ptr<UdpReceiver> current;
        int uses = 0;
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
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    if (size == 0 || size > (size_t) wire::maxControlDatagramSize)
        return 0;

    if (loop == nullptr)
    {
        loop = new Loop();
        std::atexit ([] { loop->current.reset(); });
    }

    auto& receiver = loop->receiver();
    const int port = receiver.getControlPort();
    fuzzing::require (port > 0 && loop->sink.getBoundPort() > 0);

    // Bytes that are not text are dropped by the receiver as they are; text goes with its port replaced.
    const auto text = wire::decodeText (data, (int) size);
    const auto message = text ? withOwnPort (*text, loop->sink.getBoundPort()).toStdString()
                              : std::string (reinterpret_cast<const char*> (data), size);

    if (message.size() > (size_t) wire::maxControlDatagramSize)
        return 0;

    loop->sink.write (wire::loopbackAddress, port, message.data(), (int) message.size());

    const int expected = 64 + (++loop->marker % 8000);
    const auto markerText = "HOSTBLOCK 0 " + juce::String (expected);
    loop->sink.write (wire::loopbackAddress, port, markerText.toRawUTF8(), (int) markerText.getNumBytesAsUTF8());

    const auto deadline = juce::Time::getMillisecondCounter() + 10000;

    const auto markerId = wire::idToText (wire::textToId ("0"));

    for (auto* marker = receiver.findChannel (markerId); marker == nullptr || marker->hostBlock.load() != expected;
         marker = receiver.findChannel (markerId))
    {
        // A datagram lost on loopback, or a receiver that stopped answering.
        fuzzing::require (juce::Time::getMillisecondCounter() < deadline);
        std::this_thread::yield();
    }

    loop->drain();
    return 0;
}
