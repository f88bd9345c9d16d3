/*
 * Plays sine tones as a handful of taps on the loopback, so a mixer can be run without real ones.
 * The constructor fills the taps from a fixed table, then starts the control thread; the audio
 * thread, started by the owner, announces the taps and then sends a datagram for each of them per
 * cycle. Gains arriving on the control thread go into each tap's atomic level, the one tap field
 * both threads touch after construction, and the renderer picks them up from there.
 */
#include "link/TapSimulator.h"

#include "link/TapClient.h"
#include "link/UdpReceiver.h"

#include <chrono>
#include <cmath>
#include <thread>

namespace
{
    struct TapDefinition
    {
        const char* nameUtf8;
        double frequency;
        float amplitude;
        int role;
        bool broadcast;
    };

    // The live bus row leaves frequency and amplitude at zero because renderTap mixes the other
    // rows for a broadcast tap.
    constexpr TapDefinition definitions[TapSimulator::numTaps] = {
        { u8"人声成品", 440.0, 0.30f, 1, false },
        { u8"干声", 660.0, 0.16f, 2, false },
        { u8"混响", 880.0, 0.10f, 4, false },
        { u8"伴奏", 220.0, 0.34f, 5, false },
        { u8"直播总线", 0.0, 0.0f, 6, true },
    };
} // namespace

//==============================================================================
class TapSimulator::ControlThread : public juce::Thread
{
public:
    explicit ControlThread (TapSimulator& s) : juce::Thread ("Sim Control"), simulator (s) {}

    void run() override
    {
        char buffer[512];

        while (! threadShouldExit())
        {
            // Without a bound port the loop idles in 10 ms waits instead of spinning.
            if (simulator.controlSocket.getBoundPort() <= 0)
            {
                wait (10);
                continue;
            }

            if (simulator.controlSocket.waitUntilReady (true, 10) != 1)
                continue;

            const int size = simulator.controlSocket.read (buffer, 511, false);

            if (size > 0)
                if (auto text = wire::decodeText (buffer, size))
                    simulator.handleControlMessage (*text);
        }
    }

private:
    TapSimulator& simulator;
};

//==============================================================================
TapSimulator::TapSimulator() : TapSimulator (Ports {}) {}

TapSimulator::TapSimulator (Ports p)
    : juce::Thread ("TapSimulator"), ports (p)
{
    for (size_t i = 0; i < taps.size(); ++i)
    {
        auto& d = definitions[i];
        auto& tap = taps[i];
        tap.name = juce::String::fromUTF8 (d.nameUtf8);
        // The id is hashed from the name, as in UdpReceiver::seedDemoChannels, so a seeded channel
        // and its simulated tap share one record. Renaming a tap here alone would split them.
        tap.id = UdpReceiver::demoTapId (tap.name);
        tap.idText = wire::idToText (tap.id);
        tap.frequency = d.frequency;
        tap.amplitude = d.amplitude;
        tap.role = d.role;
        tap.broadcast = d.broadcast;
    }

    controlSocket.bindToPort (ports.simulatorControl, wire::loopbackAddress); // a taken port just leaves it deaf
    // Started only once the taps are filled in, since the thread compares their id texts.
    controlThread = std::make_unique<ControlThread> (*this);
    controlThread->startThread();
}

TapSimulator::~TapSimulator()
{
    // Both threads use members of this object, so they are stopped before any member is destroyed.
    stopThread (2000);
    controlThread->stopThread (2000);
}

//==============================================================================
void TapSimulator::renderTap (int index, double offset, float* dest) const noexcept
{
    const auto& tap = taps[(size_t) index];
    constexpr double twoPi = 2.0 * juce::MathConstants<double>::pi;

    for (int j = 0; j < framesPerDatagram; ++j)
    {
        // The offset carries on from the last block, so sample 0 follows the previous sample 255
        // without a jump in phase.
        const double t = j / sampleRate + offset;
        double value = 0.0;

        if (tap.broadcast)
        {
            for (auto& other : taps)
                if (! other.broadcast)
                    value += std::sin (twoPi * other.frequency * t) * other.amplitude * std::pow (10.0, other.level.load() / 20.0);

            // At 0 dB the four amplitudes add up to 0.90, so the scaled mix peaks at 0.405 at
            // most.
            value *= 0.45;
        }
        else
        {
            // Level is in decibels: -20 turns an amplitude of 0.30 into 0.03. It is read for each
            // sample, so a new gain can take effect mid-block.
            value = std::sin (twoPi * tap.frequency * t) * tap.amplitude * std::pow (10.0, tap.level.load() / 20.0);
        }

        dest[j] = (float) value;
    }
}

void TapSimulator::announce()
{
    // Each tap announces itself as a real one does, once: all five answer on the one control port.
    for (auto& tap : taps)
        for (auto& text : wire::announcementMessages ({ tap.idText.toStdString(), tap.name.toStdString(), tap.role, tap.broadcast,
                                                        ports.simulatorControl }))
            controlSocket.write (wire::loopbackAddress, ports.mixerControl, text.data(), (int) text.size());
}

void TapSimulator::run()
{
    announce();
    wait (50);

    using clock = std::chrono::steady_clock;
    const auto period = std::chrono::duration_cast<clock::duration> (std::chrono::duration<double> (framesPerDatagram / sampleRate));
    auto next = clock::now();
    uint8_t datagram[wire::audioHeaderSize + framesPerDatagram * 4];

    while (! threadShouldExit())
    {
        for (int i = 0; i < numTaps; ++i)
        {
            renderTap (i, timeOffset, samples);
            const auto size = wire::writeAudioDatagram (datagram, sizeof (datagram), taps[(size_t) i].id, 1, (uint32_t) sampleRate,
                                                        blockCounter, samples, framesPerDatagram);
            audioSocket.write (wire::loopbackAddress, ports.mixerAudio, datagram, (int) size);
        }

        // Advanced after the loop, so all taps in a cycle share one counter and one start time.
        ++blockCounter;
        timeOffset += framesPerDatagram / sampleRate;

        // Real-time pacing; after a stall, start afresh instead of sending a burst.
        next += period;
        const auto now = clock::now();

        // Ten periods are about 53 ms; a shorter lag is caught up by sending without pauses.
        if (next < now - 10 * period)
            next = now;

        // The wait ends early on a stop request and leaves the last stretch to the finer sleep:
        // with 4.9 ms left it waits 3 ms.
        if (const auto ms = std::chrono::duration_cast<std::chrono::milliseconds> (next - now).count(); ms > 1)
            wait ((int) ms - 1);

        std::this_thread::sleep_until (next);
    }
}

void TapSimulator::handleControlMessage (const juce::String& text)
{
    // Held to the range a real tap allows; a gain that is no finite number changes nothing.
    const auto message = wire::readMixerMessage (text);

    if (message.kind != wire::MixerMessage::Kind::streamGain)
        return;

    for (auto& tap : taps)
    {
        if (tap.idText.toStdString() == message.idText)
        {
            tap.level = message.gainDb;
            break;
        }
    }
}
