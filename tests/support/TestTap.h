#pragma once

#include "link/WireProtocol.h"

#include <juce_events/juce_events.h>

#include <functional>
#include <mutex>
#include <vector>

/** A tap for tests: a real loopback socket on a port of its own, which records every message
    it receives (with the sender's port) and can send audio and control datagrams. */
class TestTap : private juce::Thread
{
public:
    struct Message
    {
        juce::String text;
        int senderPort = 0;
        uint32_t receivedMs = 0;
    };

    explicit TestTap (const juce::String& idText);
    ~TestTap() override;

    int getPort() const { return socket.getBoundPort(); }

    const juce::String idText;
    const wire::TapId id;

    void sendText (int port, const juce::String& text);
    void sendBytes (int port, const void* data, size_t size);
    void sendAudio (int port, const std::vector<float>& interleaved, int channels, uint32_t rate = 48000);

    std::vector<Message> getMessages() const;
    std::vector<juce::String> getTexts() const;
    void clear();

    /** Waits (pumping the message loop) until `count` messages satisfy `predicate`. */
    bool waitFor (const std::function<bool (const juce::String&)>& predicate, int count, int timeoutMs);

private:
    void run() override;

    juce::DatagramSocket socket { false };
    mutable std::mutex lock;
    std::vector<Message> messages;
};

/** Runs the message loop until `done` returns true or the time is up; returns `done()`. */
bool pumpUntil (const std::function<bool()>& done, int timeoutMs);

/** Sends a key combination through the X server (xdotool) once a second until `done` returns
    true, at most `timeoutMs`; a second try covers a modifier that another test held down at
    the same moment. Returns `done()`. */
bool pressUntil (const char* combination, const std::function<bool()>& done, int timeoutMs = 8000);

/** A free loopback UDP port (bound and released at once). */
int findFreeUdpPort();

/** A loopback TCP port that nothing listens on at the moment. */
int findFreeTcpPort();
