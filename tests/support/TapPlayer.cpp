#include "support/TapPlayer.h"

#include <chrono>
#include <cmath>
#include <thread>

TapPlayer::TapPlayer (int audio, int control) : juce::Thread ("TapPlayer"), audioPort (audio), controlPort (control) {}

TapPlayer::Tap::Tap (const juce::String& idText, int mixerControl, const Pacing& pacing, std::chrono::steady_clock::time_point origin)
    : link (std::make_unique<TestTap> (idText)),
      client ([socket = link.get(), mixerControl] (const std::string& text) { socket->sendBytes (mixerControl, text.data(), text.size()); }),
      pacer (pacing.framesPerDatagram, sampleRate, wire::TapPacer::rateFactorForPpm (pacing.ppm), origin)
{
}

TapPlayer::~TapPlayer()
{
    stopThread (2000);
}

TestTap& TapPlayer::add (const juce::String& idText, const juce::String& name, int role, int channels, Signal signal, bool broadcast,
                        Pacing pacing)
{
    jassert (pacing.framesPerDatagram > 0 && pacing.framesPerDatagram <= wire::maxFramesPerDatagram);

    // Every tap counts its periods from the player's creation, so that taps of the same pacing
    // send together; a tap added later starts at its next period from now, with the frames of
    // that period: taps that send one signal send the same frames at the same moment, however
    // long the ones before took to set up.
    auto tap = std::make_unique<Tap> (idText, controlPort, pacing, created);
    tap->pacer.skipTo (std::chrono::steady_clock::now());
    tap->frame = tap->pacer.getPeriod() * pacing.framesPerDatagram;
    tap->client.setIdentity ({ idText.toStdString(), name.toStdString(), role, broadcast, tap->link->getPort() });
    tap->channels = channels;
    tap->signal = std::move (signal);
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

TapPlayer::Signal TapPlayer::noise (float amplitude, uint64_t seed)
{
    return [=] (int, int64_t frame)
    {
        // A hash of the frame number: the same sample for the same frame, on any tap.
        uint64_t x = (uint64_t) frame * 0x9E3779B97F4A7C15ull + seed;
        x ^= x >> 31;
        x *= 0xBF58476D1CE4E5B9ull;
        x ^= x >> 29;
        return amplitude * (float) ((double) (x >> 11) / (double) (1ull << 53) * 2.0 - 1.0);
    };
}

void TapPlayer::send (Tap& tap, std::vector<float>& samples, std::vector<uint8_t>& datagram)
{
    const int frames = tap.pacer.getFramesPerDatagram();
    samples.resize ((size_t) (frames * tap.channels));

    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < tap.channels; ++c)
            samples[(size_t) (i * tap.channels + c)] = tap.signal (c, tap.frame + i);

    datagram.resize ((size_t) wire::audioHeaderSize + samples.size() * sizeof (float));
    const auto size = wire::writeAudioDatagram (datagram.data(), datagram.size(), tap.link->id, tap.channels, sampleRate,
                                                tap.sequence++, samples.data(), frames);
    tap.link->sendBytes (audioPort, datagram.data(), size);
    tap.frame += frames;
}

void TapPlayer::run()
{
    using clock = std::chrono::steady_clock;
    auto nextAnnouncement = clock::now();
    std::vector<float> samples;
    std::vector<uint8_t> datagram;

    while (! threadShouldExit())
    {
        // The next moment any tap is due (every few ms at most, so that a tap added meanwhile is
        // not kept waiting).
        auto next = clock::now() + std::chrono::milliseconds (5);

        {
            std::lock_guard<std::mutex> l (lock);

            for (auto& tap : taps)
                next = std::min (next, tap->pacer.due());
        }

        std::this_thread::sleep_until (next);
        const auto now = clock::now();
        const bool announceNow = now >= nextAnnouncement;

        if (announceNow)
            nextAnnouncement = now + std::chrono::seconds (1);

        std::lock_guard<std::mutex> l (lock);

        for (auto& tap : taps)
        {
            if (announceNow || tap->sequence == 0)
                tap->client.announce (juce::Time::getMillisecondCounter());

            if (tap->pacer.due() > now)
                continue;

            // After a stall, carry on from now rather than sending a burst.
            if (now - tap->pacer.due() > std::chrono::milliseconds (100))
                tap->pacer.restart (now);

            send (*tap, samples, datagram);
            tap->pacer.advance();
        }
    }
}
