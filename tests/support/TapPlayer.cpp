#include "support/TapPlayer.h"

#include <chrono>
#include <cmath>
#include <thread>

TapPlayer::TapPlayer (int audio, int control) : juce::Thread ("TapPlayer"), audioPort (audio), controlPort (control) {}

TapPlayer::~TapPlayer()
{
    stopThread (2000);
}

TestTap& TapPlayer::add (const juce::String& idText, const juce::String& name, int role, int channels, Signal signal, bool broadcast)
{
    auto tap = std::make_unique<Tap>();
    tap->link = std::make_unique<TestTap> (idText);
    tap->name = name;
    tap->role = role;
    tap->channels = channels;
    tap->signal = std::move (signal);
    tap->broadcast = broadcast;
    auto& link = *tap->link;

    std::lock_guard<std::mutex> l (lock);
    taps.push_back (std::move (tap));
    return link;
}

TapPlayer::Signal TapPlayer::sine (double frequency, float amplitude)
{
    return [=] (int, int64_t frame)
    {
        const double phase = std::fmod ((double) frame * frequency / sampleRate, 1.0);
        return (float) (amplitude * std::sin (2.0 * juce::MathConstants<double>::pi * phase));
    };
}

TapPlayer::Signal TapPlayer::noise (float amplitude)
{
    return [=] (int, int64_t frame)
    {
        // A hash of the frame number: the same sample for the same frame, on any tap.
        uint64_t x = (uint64_t) frame * 0x9E3779B97F4A7C15ull + 0x1234567ull;
        x ^= x >> 31;
        x *= 0xBF58476D1CE4E5B9ull;
        x ^= x >> 29;
        return amplitude * (float) ((double) (x >> 11) / (double) (1ull << 53) * 2.0 - 1.0);
    };
}

void TapPlayer::announce (Tap& tap)
{
    auto& link = *tap.link;
    link.sendText (controlPort, "NAME " + link.idText + " " + tap.name + " " + juce::String (link.getPort()));
    link.sendText (controlPort, "ROLE " + link.idText + " " + juce::String (tap.role));

    if (tap.broadcast)
        link.sendText (controlPort, "BROADCAST " + link.idText);
}

void TapPlayer::run()
{
    using clock = std::chrono::steady_clock;
    const auto period = std::chrono::nanoseconds ((int64_t) framesPerDatagram * 1000000000 / sampleRate);
    auto next = clock::now();
    auto nextAnnouncement = next;
    std::vector<float> samples;
    std::vector<uint8_t> datagram;

    while (! threadShouldExit())
    {
        std::this_thread::sleep_until (next);
        const auto now = clock::now();

        // After a stall, carry on from now rather than sending a burst.
        if (now - next > std::chrono::milliseconds (100))
            next = now;

        next += period;
        const bool announceNow = now >= nextAnnouncement;

        if (announceNow)
            nextAnnouncement = now + std::chrono::seconds (1);

        std::lock_guard<std::mutex> l (lock);

        for (auto& tap : taps)
        {
            if (announceNow || tap->sequence == 0)
                announce (*tap);

            samples.resize ((size_t) (framesPerDatagram * tap->channels));

            for (int i = 0; i < framesPerDatagram; ++i)
                for (int c = 0; c < tap->channels; ++c)
                    samples[(size_t) (i * tap->channels + c)] = tap->signal (c, tap->frame + i);

            datagram.resize ((size_t) wire::audioHeaderSize + samples.size() * sizeof (float));
            const auto size = wire::writeAudioDatagram (datagram.data(), datagram.size(), tap->link->id, tap->channels, sampleRate,
                                                        tap->sequence++, samples.data(), framesPerDatagram);
            tap->link->sendBytes (audioPort, datagram.data(), size);
            tap->frame += framesPerDatagram;
        }
    }
}
