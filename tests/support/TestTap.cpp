/*
 * Plays a tap's side of the link over a loopback socket and offers waiting helpers that keep the
 * JUCE message loop turning. A background thread appends received datagrams to a list under a
 * lock, while the test's thread reads copies of it. waitFor() and pressUntil() both rest on
 * pumpUntil(), so they belong on the message thread.
 */
#include "support/TestTap.h"

TestTap::TestTap (const juce::String& text)
    : juce::Thread ("TestTap"), idText (text), id (wire::textToId (text))
{
    // Port 0 lets the system choose; binding before the thread starts makes getPort() valid once
    // the constructor returns.
    socket.bindToPort (0, wire::loopbackAddress);
    startThread();
}

TestTap::~TestTap()
{
    // The thread uses the socket and the list, so it must end before those members are destroyed.
    stopThread (2000);
}

void TestTap::run()
{
    // Larger than the biggest UDP payload, so no datagram is cut short.
    char buffer[70000];

    while (! threadShouldExit())
    {
        // The 10 ms limit brings the loop back to its exit check when nothing arrives.
        if (socket.waitUntilReady (true, 10) != 1)
            continue;

        juce::String sender;
        int senderPort = 0;
        const int size = socket.read (buffer, (int) sizeof (buffer), false, sender, senderPort);

        if (size > 0)
        {
            std::lock_guard<std::mutex> l (lock);
            messages.push_back ({ juce::String::fromUTF8 (buffer, size), senderPort, juce::Time::getMillisecondCounter() });
        }
    }
}

void TestTap::sendText (int port, const juce::String& text)
{
    sendBytes (port, text.toRawUTF8(), text.getNumBytesAsUTF8());
}

void TestTap::sendBytes (int port, const void* data, size_t size)
{
    socket.write (wire::loopbackAddress, port, data, (int) size);
}

void TestTap::sendAudio (int port, const std::vector<float>& interleaved, int channels, uint32_t rate)
{
    std::vector<uint8_t> datagram ((size_t) wire::audioHeaderSize + interleaved.size() * 4);
    // The sequence number is 0 in each datagram. The count passed is in frames: 256 samples on 2
    // channels make 128, and channels must not be 0.
    const auto size = wire::writeAudioDatagram (datagram.data(), datagram.size(), id, channels, rate, 0,
                                                interleaved.data(), (int) interleaved.size() / channels);
    sendBytes (port, datagram.data(), size);
}

std::vector<TestTap::Message> TestTap::getMessages() const
{
    std::lock_guard<std::mutex> l (lock);
    return messages;
}

std::vector<juce::String> TestTap::getTexts() const
{
    std::vector<juce::String> texts;

    for (auto& m : getMessages())
        texts.push_back (m.text);

    return texts;
}

void TestTap::clear()
{
    std::lock_guard<std::mutex> l (lock);
    messages.clear();
}

bool TestTap::waitFor (const std::function<bool (const juce::String&)>& predicate, int count, int timeoutMs)
{
    return pumpUntil ([&]
                      {
                          // Counts afresh on each pass over everything since the last clear(), so
                          // messages that came before the call count too.
                          int n = 0;

                          for (auto& text : getTexts())
                              n += predicate (text) ? 1 : 0;

                          return n >= count;
                      },
                      timeoutMs);
}

bool pressUntil (const char* combination, const std::function<bool()>& done, int timeoutMs)
{
    const auto command = juce::String ("xdotool key ") + combination;

    return pumpUntil ([&]
                      {
                          // Each pass presses once, then waits up to 1 s. The outer deadline is
                          // checked only between passes, and the final check there is itself
                          // another press.
                          std::system (command.toRawUTF8());
                          return pumpUntil (done, 1000);
                      },
                      timeoutMs);
}

bool pumpUntil (const std::function<bool()>& done, int timeoutMs)
{
    const auto deadline = juce::Time::getMillisecondCounter() + (uint32_t) timeoutMs;

    while (! done())
    {
        // One last check counts a condition that the latest dispatch made true.
        if ((int32_t) (juce::Time::getMillisecondCounter() - deadline) >= 0)
            return done();

        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    }

    return true;
}

int findFreeUdpPort()
{
    // Going out of scope closes the probe and frees the port for the caller; nothing reserves it
    // until then.
    juce::DatagramSocket probe (false);
    probe.bindToPort (0, wire::loopbackAddress);
    return probe.getBoundPort();
}

int findFreeTcpPort()
{
    juce::StreamingSocket probe;
    probe.createListener (0, wire::loopbackAddress);
    return probe.getBoundPort();
}
