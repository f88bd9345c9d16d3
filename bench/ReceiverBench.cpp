// Throughput of the plug-in link's receive thread on loopback: audio datagrams per second
// that are validated and queued without loss. 64 taps × 48 kHz stereo in 128-frame datagrams
// need 24,000 per second.

#include "link/UdpReceiver.h"

#include <benchmark/benchmark.h>
#include <juce_events/juce_events.h>

#include <thread>

namespace
{
    constexpr int numTaps = 64;
    constexpr int framesPerDatagram = 128;
    constexpr int samplesPerDatagram = framesPerDatagram * 2;

    int freePort()
    {
        juce::DatagramSocket probe (false);
        probe.bindToPort (0, wire::loopbackAddress);
        return probe.getBoundPort();
    }

    /** Sends 64 taps' datagrams round-robin, with at most `window` datagrams in flight
        (sent but not yet queued), and fails if any sample goes missing. */
    void receiveThroughput (benchmark::State& state)
    {
        const int window = (int) state.range (0);
        constexpr int perTap = 16; // datagrams per tap and iteration; the rings hold 256
        const UdpReceiver::Ports ports { freePort(), freePort() };
        UdpReceiver receiver (ports);
        receiver.startThread();

        juce::DatagramSocket sender (false);
        sender.bindToPort (0, wire::loopbackAddress);

        std::vector<std::vector<uint8_t>> datagrams;
        std::vector<float> samples ((size_t) samplesPerDatagram, 0.25f);

        for (int t = 0; t < numTaps; ++t)
        {
            wire::TapId id {};
            id[0] = (uint8_t) t;
            id[15] = 0xbe;
            datagrams.emplace_back ((size_t) wire::audioHeaderSize + samples.size() * 4);
            wire::writeAudioDatagram (datagrams.back().data(), datagrams.back().size(), id, 2, 48000, 0, samples.data(), framesPerDatagram);
        }

        auto& registry = receiver.getRegistry();
        auto processed = [&]
        {
            int queued = 0;
            registry.forEachRecord ([&] (ChannelState& channel) { queued += channel.getNumQueued(); });
            return queued / samplesPerDatagram;
        };

        constexpr int total = numTaps * perTap;

        for (auto _ : state)
        {
            int sent = 0, done = 0;
            const auto deadline = juce::Time::getMillisecondCounter() + 5000;

            while (done < total && juce::Time::getMillisecondCounter() < deadline)
            {
                while (sent < total && sent - done < window)
                {
                    auto& d = datagrams[(size_t) (sent % numTaps)];
                    sender.write (wire::loopbackAddress, ports.audio, d.data(), (int) d.size());
                    ++sent;
                }

                done = processed();

                if (sent - done >= window)
                    std::this_thread::yield();
            }

            if (done != total)
            {
                state.SkipWithError (("datagrams were lost: " + std::to_string (done) + " of " + std::to_string (total)).c_str());
                break;
            }

            registry.forEachRecord ([] (ChannelState& channel) { channel.discardSamples (ChannelState::ringCapacity); });
        }

        state.SetItemsProcessed (state.iterations() * total);
    }
} // namespace

// items_per_second is datagrams per second; the goal is 24,000.
BENCHMARK (receiveThroughput)->Arg (16)->Arg (64)->Arg (256)->UseRealTime()->Unit (benchmark::kMillisecond);
