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

    void receiveThroughput (benchmark::State& state)
    {
        const int burst = (int) state.range (0); // datagrams per tap before the rings are drained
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

        std::vector<ChannelState*> channels ((size_t) numTaps * 2);
        const int expected = numTaps * burst * samplesPerDatagram;

        for (auto _ : state)
        {
            for (int b = 0; b < burst; ++b)
                for (auto& d : datagrams)
                    sender.write (wire::loopbackAddress, ports.audio, d.data(), (int) d.size());

            const auto deadline = juce::Time::getMillisecondCounter() + 2000;
            int queued = 0;

            while (queued < expected && juce::Time::getMillisecondCounter() < deadline)
            {
                queued = 0;
                const int n = receiver.snapshotChannels (channels.data(), (int) channels.size());

                for (int i = 0; i < std::min (n, (int) channels.size()); ++i)
                    queued += channels[(size_t) i]->getNumQueued();

                if (queued < expected)
                    std::this_thread::yield();
            }

            if (queued != expected)
            {
                state.SkipWithError ("datagrams were lost");
                break;
            }

            const int n = receiver.snapshotChannels (channels.data(), (int) channels.size());

            for (int i = 0; i < n; ++i)
                channels[(size_t) i]->discardSamples (ChannelState::ringCapacity);
        }

        state.SetItemsProcessed (state.iterations() * numTaps * burst);
        state.SetLabel ("datagrams");
    }
} // namespace

// A burst of 4 datagrams per tap (256 in all) stays well inside the socket's receive buffer.
BENCHMARK (receiveThroughput)->Arg (1)->Arg (4)->UseRealTime()->Unit (benchmark::kMillisecond);

int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;
    benchmark::Initialize (&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
