#pragma once

#include "link/TapClient.h"
#include "support/TestTap.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

/** How a tap of a TapPlayer sends: frames per datagram (the host's block), and how many ppm fast
    (or, below zero, slow) its host's clock runs. */
struct TapPacing
{
    int framesPerDatagram = 128;
    double ppm = 0.0;
};

/** Taps that stream like a host's: every 128 frames at 48 kHz, paced by the clock, all of them
    in the same moment (as a host sends at the end of each block), and each one announcing
    itself once a second as the plug-in does (wire::TapClient: NAME, BROADCAST for the live bus,
    ROLE). Each tap has its own control socket, which records what the mixer sends it.

    A tap may have a pacing of its own: another host block (frames per datagram), and a clock
    that runs fast or slow by some ppm, as a host on another audio device does. Its datagrams
    still say 48000; only their pace, frames / (48000 × (1 + ppm·10⁻⁶)) seconds apart, shows
    the other clock. Taps with the same pacing send in the same moment. */
class TapPlayer : private juce::Thread
{
public:
    /** One sample of one channel at a frame count: the tap's periods since the player was created,
        times its frames per datagram. */
    using Signal = std::function<float (int channel, int64_t frame)>;

    TapPlayer (int audioPort = wire::audioPort, int controlPort = wire::controlPort);
    ~TapPlayer() override;

    using Pacing = TapPacing;

    /** Adds a tap; it starts sending with its next period. Returns its control socket. */
    TestTap& add (const juce::String& idText, const juce::String& name, int role, int channels, Signal signal, bool broadcast = false,
                  Pacing pacing = {});

    void start() { startThread(); }

    static Signal sine (double frequency, float amplitude);

    /** The same white noise on every channel and for every tap using it with the same seed;
        another seed gives a noise independent of it. */
    static Signal noise (float amplitude, uint64_t seed = 0x1234567ull);

    static constexpr int framesPerDatagram = 128; // the default host block
    static constexpr int sampleRate = 48000;

private:
    struct Tap
    {
        Tap (const juce::String& idText, int mixerControl, const Pacing& pacing, std::chrono::steady_clock::time_point origin);

        std::unique_ptr<TestTap> link;
        wire::TapClient client;
        int channels = 1;
        Signal signal;
        wire::TapPacer pacer;
        uint64_t sequence = 0;
        int64_t frame = 0;
    };

    void run() override;
    void send (Tap& tap, std::vector<float>& samples, std::vector<uint8_t>& datagram);

    const int audioPort, controlPort;
    std::mutex lock;
    std::vector<std::unique_ptr<Tap>> taps;
    const std::chrono::steady_clock::time_point created = std::chrono::steady_clock::now();
};
