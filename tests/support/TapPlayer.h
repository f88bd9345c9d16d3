#pragma once

#include "support/TestTap.h"

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

/** Taps that stream like a host's: every 128 frames at 48 kHz, paced by the clock, all of them
    in the same moment (as a host sends at the end of each block), and each one announcing its
    NAME, ROLE and, for the live bus, BROADCAST once a second. Each tap has its own control
    socket, which records what the mixer sends it. */
class TapPlayer : private juce::Thread
{
public:
    /** One sample of one channel at a frame count since the start. */
    using Signal = std::function<float (int channel, int64_t frame)>;

    TapPlayer (int audioPort = wire::audioPort, int controlPort = wire::controlPort);
    ~TapPlayer() override;

    /** Adds a tap; it starts sending with the next period. Returns its control socket. */
    TestTap& add (const juce::String& idText, const juce::String& name, int role, int channels, Signal signal, bool broadcast = false);

    void start() { startThread(); }

    static Signal sine (double frequency, float amplitude);

    /** The same white noise on every channel and for every tap using it (a fixed seed). */
    static Signal noise (float amplitude);

    static constexpr int framesPerDatagram = 128;
    static constexpr int sampleRate = 48000;

private:
    struct Tap
    {
        std::unique_ptr<TestTap> link;
        juce::String name;
        int role = 0, channels = 1;
        Signal signal;
        bool broadcast = false;
        uint64_t sequence = 0;
        int64_t frame = 0;
    };

    void run() override;
    void announce (Tap& tap);

    const int audioPort, controlPort;
    std::mutex lock;
    std::vector<std::unique_ptr<Tap>> taps;
};
