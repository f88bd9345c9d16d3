#include "engine/MixerEngine.h"
#include "link/TapSimulator.h"
#include "support/AppProcess.h"
#include "support/AppTest.h"
#include "support/EndToEnd.h"
#include "support/TestTap.h"
#include "support/ToneAnalysis.h"
#include "ui/MainComponent.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <gtest/gtest.h>

TEST (JackOutput, TheSimulatorIsHeardThroughARealDevice)
{
    E2E_REQUIRE_JACK();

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
    const auto clientPorts = juce::StringArray::fromLines (runJackTool ("jack_lsp | grep '^TideLark[^:]*:out_'").trim());
    const auto active = device->getActiveOutputChannels();
    juce::StringArray ourPorts;

    for (auto& port : clientPorts)
        if (active[port.fromLastOccurrenceOf ("_", false, false).getIntValue() - 1])
            ourPorts.add (port);

    ASSERT_EQ (ourPorts.size(), 2) << clientPorts.joinIntoString (",");

    auto channels = e2e::recordPorts (ourPorts, 2);

    deviceManager.removeAudioCallback (&player);
    player.setSource (nullptr);

    ASSERT_EQ (channels.size(), 2u);
    ASSERT_GT (channels[0].size(), 48000u);

    // Leave out the first and last tenth of a second, where the recorder connects and disconnects.
    for (auto& c : channels)
        c = std::vector<float> (c.begin() + 4800, c.end() - 4800);

    const double frequencies[] = { 440.0, 660.0, 880.0, 220.0 };
    const double amplitudes[] = { 0.30, 0.16, 0.10, 0.34 };

    // The simulator and JACK's dummy driver keep time with different clocks and neither runs with
    // real-time priority here, so the rings now and then run dry (a channel sits out a block) or
    // overfill (the engine trims them); on a busy machine that happens often, and a thread that
    // misses its turn can cost two or three blocks in a row. So: every tone is there at its level,
    // the gaps add up to little and none is long enough to be heard as a dropout.
    for (auto& side : channels)
    {
        EXPECT_LE (longestSilence (side), 8 * 128) << "no gap longer than a few blocks";
        EXPECT_LT (silentFraction (side), 0.02) << "the gaps add up to little";

        // Each tone's level is the median over 100 ms windows: a block that a ring skipped or
        // trimmed shifts that tap's phase, and one measurement over the whole recording would add
        // the parts before and after the shift out of phase, reading a whole tone as a faint one.
        for (int i = 0; i < 4; ++i)
        {
            // Within 1 dB of a mono tap in the middle: a pan law or a gain 3 or 6 dB off is outside.
            const double level = e2e::medianToneLevel (side, frequencies[i]) / (amplitudes[i] * 0.70710677);
            EXPECT_NEAR (e2e::toDb (level), 0.0, 1.0) << frequencies[i];
        }

        EXPECT_LT (toneAmplitude (side, 330.0, 48000.0), 0.02) << "no tone where none was sent";
    }
}

namespace
{
    /** The playback ports that TideLark's outputs are connected to. */
    juce::StringArray connectedPlaybackPorts()
    {
        juce::StringArray result;

        for (auto& c : e2e::jackConnections())
            if (c.port.startsWith ("TideLark") && c.connectedTo.startsWith ("system:playback_"))
                result.addIfNotAlreadyThere (c.connectedTo);

        result.sort (true);
        return result;
    }
} // namespace

TEST (JackOutput, ChoosingPairTwoMovesTheOutputsAndARestartKeepsIt)
{
    E2E_REQUIRE_JACK();

    AppSandbox sandbox;
    const ScopedSettingsEnvironment inSandbox (sandbox);
    {
        UdpReceiver receiver ({ findFreeUdpPort(), findFreeUdpPort() });
        MixerEngine engine (receiver);
        juce::AudioDeviceManager deviceManager;
        output::OutputControl outputs (deviceManager, receiver, engine, nullptr);
        outputs.start ([&] { EXPECT_EQ (output::openPreferredOutput (deviceManager, {}, {}, 128, 0), "system"); });
        ASSERT_TRUE (pumpUntil ([&] { return outputs.getState().device == "system"; }, 5000)) << "opened on the output's own thread";
        EXPECT_EQ (connectedPlaybackPorts(), juce::StringArray ({ "system:playback_1", "system:playback_2" }));

        MainComponent main (receiver, engine, outputs);
        main.selectAsioOutputPair ("system", 2);
        ASSERT_TRUE (pumpUntil ([&] { return main.getToastMessage().isNotEmpty(); }, 5000));

        EXPECT_EQ (connectedPlaybackPorts(), juce::StringArray ({ "system:playback_5", "system:playback_6" }));
        EXPECT_EQ (main.getToastMessage(), juce::String::fromUTF8 (u8"耳机输出已切换：通道 5/6"));
        EXPECT_EQ (outputs.getAsioOutputPair(), 2);
        EXPECT_EQ (output::loadDeviceSelection().outputType, "JACK");
        EXPECT_EQ (output::loadDeviceSelection().outputDevice, "system");
        EXPECT_EQ (output::loadAsioOutputPair(), 2);
    }

    // The real program, started again, opens the same pair.
    AppProcess app (sandbox, { "--auto-quit-after", "6000" });
    EXPECT_TRUE (pumpUntil ([] { return connectedPlaybackPorts() == juce::StringArray ({ "system:playback_5", "system:playback_6" }); }, 5000))
        << connectedPlaybackPorts().joinIntoString (",") << "\n"
        << sandbox.logText();
    EXPECT_TRUE (app.waitForExit (10000)) << sandbox.logText();
}
