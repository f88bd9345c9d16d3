#include "engine/MixerEngine.h"
#include "link/TapSimulator.h"
#include "support/AppProcess.h"
#include "support/TestTap.h"
#include "support/ToneAnalysis.h"
#include "support/WavFile.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <gtest/gtest.h>

TEST (JackOutput, TheSimulatorIsHeardThroughARealDevice)
{
    if (std::getenv ("TIDELARK_NO_JACK") != nullptr || runCommand ("jack_lsp 2>/dev/null").isEmpty())
        GTEST_SKIP() << "needs a running JACK server (the test command starts one)";

    const UdpReceiver::Ports ports { findFreeUdpPort(), findFreeUdpPort() };
    UdpReceiver receiver (ports);
    receiver.startThread();
    MixerEngine engine (receiver);
    TapSimulator sim ({ ports.audio, ports.control, findFreeUdpPort() });
    sim.startThread();

    juce::AudioDeviceManager deviceManager;
    juce::AudioDeviceManager::AudioDeviceSetup setup;
    setup.bufferSize = 128;
    deviceManager.initialise (0, 2, nullptr, false, {}, &setup);
    deviceManager.setCurrentAudioDeviceType ("JACK", true);
    auto* device = deviceManager.getCurrentAudioDevice();
    ASSERT_NE (device, nullptr);
    EXPECT_EQ (device->getName(), "system");

    juce::AudioSourcePlayer player;
    player.setSource (&engine);
    deviceManager.addAudioCallback (&player);

    // Release the hold the way the pages do, once the taps are live.
    ASSERT_TRUE (pumpUntil ([&] { return receiver.snapshotChannels().size() == 5; }, 3000));
    engine.releaseStartupHold();
    pumpUntil ([] { return false; }, 500);

    // Record only the ports that play: a recorder on another port would switch that one on too.
    const auto clientPorts = juce::StringArray::fromLines (runCommand ("jack_lsp | grep '^TideLark[^:]*:out_'").trim());
    const auto active = device->getActiveOutputChannels();
    juce::StringArray ourPorts;

    for (auto& port : clientPorts)
        if (active[port.fromLastOccurrenceOf ("_", false, false).getIntValue() - 1])
            ourPorts.add (port);

    ASSERT_EQ (ourPorts.size(), 2) << clientPorts.joinIntoString (",");

    const auto file = juce::File::createTempFile (".wav");
    runCommand ("jack_rec -f '" + file.getFullPathName() + "' -d 2 -b 16 " + ourPorts.joinIntoString (" ") + " >/dev/null 2>&1");

    deviceManager.removeAudioCallback (&player);
    player.setSource (nullptr);

    auto channels = readWavFile (file);
    file.deleteFile();
    ASSERT_EQ (channels.size(), 2u);
    ASSERT_GT (channels[0].size(), 48000u);

    // Leave out the first and last tenth of a second, where the recorder connects and disconnects.
    for (auto& c : channels)
        c = std::vector<float> (c.begin() + 4800, c.end() - 4800);

    const double frequencies[] = { 440.0, 660.0, 880.0, 220.0 };
    const double amplitudes[] = { 0.30, 0.16, 0.10, 0.34 };

    for (auto& side : channels)
    {
        EXPECT_LE (longestSilence (side), 128) << "no gap longer than one block";

        for (int i = 0; i < 4; ++i)
            EXPECT_NEAR (toneAmplitude (side, frequencies[i], 48000.0) / (amplitudes[i] * 0.70710677), 1.0, 0.03) << frequencies[i];
    }
}
