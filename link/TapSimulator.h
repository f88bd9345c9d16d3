#pragma once

#include "link/WireProtocol.h"

#include <juce_core/juce_core.h>

#include <array>
#include <atomic>
#include <memory>

/** Five taps inside the program, for demonstrations, screenshots and tests.

    The "TapSimulator" thread announces the taps on the mixer's control port and then streams
    one 256-frame mono datagram per tap, paced to real time (one cycle per 256/48000 s). The
    "Sim Control" thread listens on port 47223 and applies SET_STREAM_GAIN to the tap it names,
    held to the range a real tap allows, so the live bus carries the other four tones at their
    stream gains.
*/
class TapSimulator : public juce::Thread
{
public:
    struct Ports
    {
        int mixerAudio = wire::audioPort;
        int mixerControl = wire::controlPort;
        int simulatorControl = wire::simulatorPort;
    };

    /** Binds the control socket and starts "Sim Control". The audio thread starts with startThread(). */
    explicit TapSimulator (Ports ports);
    TapSimulator();
    ~TapSimulator() override;

    static constexpr int numTaps = 5;
    static constexpr int framesPerDatagram = 256;
    static constexpr double sampleRate = 48000.0;

    struct Tap
    {
        wire::TapId id;
        juce::String idText;
        juce::String name;
        double frequency;
        float amplitude;
        int role;
        bool broadcast;
        std::atomic<float> level { 0.0f };
    };

    /** The tap at `index`, in announcement order. */
    const Tap& getTap (int index) const { return taps[(size_t) index]; }

    /** Fills one tap's block of samples for the cycle that starts at `timeOffset` seconds. */
    void renderTap (int index, double timeOffset, float* dest) const noexcept;

private:
    class ControlThread;

    void run() override;
    void announce();
    void handleControlMessage (const juce::String& text);

    const Ports ports;
    std::array<Tap, numTaps> taps;
    juce::DatagramSocket audioSocket { false };
    juce::DatagramSocket controlSocket { false };
    std::unique_ptr<ControlThread> controlThread;
    float samples[framesPerDatagram] {};
    uint64_t blockCounter = 0;
    double timeOffset = 0.0;

    JUCE_DECLARE_NON_COPYABLE (TapSimulator)
};
