// The output survives its server: the real binary on a JACK server of the test's own, which the
// test stops and starts again, with a tap streaming all the while.
#include "support/AppProcess.h"
#include "support/EndToEnd.h"
#include "support/JackServer.h"
#include "support/TapPlayer.h"

#include <gtest/gtest.h>

using namespace e2e;

namespace
{
    /** The ports a port of TideLark's plays into. */
    juce::StringArray connectionsOf (const juce::String& port)
    {
        juce::StringArray result;

        for (auto& c : jackConnections())
            if (c.port == port)
                result.add (c.connectedTo);

        return result;
    }

    bool playsIntoTheFirstPair()
    {
        return connectionsOf ("TideLark:out_1").contains ("system:playback_1") && connectionsOf ("TideLark:out_2").contains ("system:playback_2");
    }

    double peak (const std::vector<float>& x, size_t from, size_t count)
    {
        double p = 0.0;

        for (size_t i = from; i < std::min (x.size(), from + count); ++i)
            p = std::max (p, (double) std::abs (x[i]));

        return p;
    }

    /** How many times the audio log notes a lost output. */
    int lossesNoted (const juce::File& log)
    {
        const auto text = log.loadFileAsString();
        int count = 0;

        for (int at = text.indexOf ("--- output lost ---"); at >= 0; at = text.indexOf (at + 1, "--- output lost ---"))
            ++count;

        return count;
    }
} // namespace

//==============================================================================
TEST (OutputRecovery, AServerThatGoesAndComesBackIsPlayedAgainAndItsBlockSizeReachesTheTaps)
{
    if (! haveDisplay() || std::getenv ("TIDELARK_NO_JACK") != nullptr || runCommand ("command -v jackd").isEmpty())
        GTEST_SKIP() << "needs an X server and jackd";

    JackServer server ("tidelark-recover-" + juce::String (getpid()));
    ASSERT_TRUE (server.start (128));

    // This process's own JACK tools (jack_lsp, jack_rec) talk to the test's server too.
    const ScopedServerChoice choice (server.name);

    AppSandbox sandbox;
    TapPlayer taps;
    auto& tap = taps.add (juce::String ("e1").paddedRight ('0', 32), "Vocal", 1, 1, TapPlayer::sine (1000.0, 0.25f));
    taps.start();

    AppProcess app (sandbox, { "--auto-quit-after", "90000" }, { "JACK_DEFAULT_SERVER=" + server.name });
    ASSERT_TRUE (pumpUntil (playsIntoTheFirstPair, 8000));
    waitMs (3000); // past the start-up hold

    const double reference = 0.25 * 0.70710678; // a mono tap in the middle
    EXPECT_NEAR (toDb (medianToneLevel (record (1)[0], 1000.0) / reference), 0.0, 1.0);

    // The server stops: the loss is noted once, and the taps are still answered.
    const auto log = sandbox.logs().getChildFile ("tidelark_audio_diag.log");
    server.stop();
    ASSERT_TRUE (pumpUntil ([&] { return log.loadFileAsString().contains ("--- output lost ---\ntype=JACK\nname=system\npair=0\n"); }, 3000))
        << log.loadFileAsString();
    tap.clear();
    EXPECT_TRUE (tap.waitFor ([] (auto& m) { return m.startsWith ("SET_BLOCK") || m.startsWith ("APPALIVE"); }, 2, 4000));
    EXPECT_TRUE (app.isRunning());
    EXPECT_EQ (lossesNoted (log), 1) << "while the server is away, the loss is noted once";

    // It starts again: within 4 s TideLark plays into the same ports, fading in from silence.
    ASSERT_TRUE (server.start (128));
    std::vector<std::vector<float>> recording;

    {
        // Closed while its server still runs: a client whose server has gone may not come back.
        FirstBlockRecorder recorder (server.name, { "TideLark:out_1", "TideLark:out_2" }, 8);
        EXPECT_TRUE (pumpUntil (playsIntoTheFirstPair, 4000)) << "connected again within 4 s";
        ASSERT_TRUE (pumpUntil ([&] { return recorder.isConnected(); }, 6000));
        waitMs (2000);
        recording = recorder.take();
    }

    ASSERT_EQ (recording.size(), 2u);
    const auto& left = recording[0];
    const auto first = (size_t) std::distance (left.begin(), std::find_if (left.begin(), left.end(), [] (float x) { return std::abs (x) > 1.0e-4f; }));
    ASSERT_LT (first + 48000, left.size()) << "the tone is heard again";

    const double steady = peak (left, left.size() - 24000, 24000);
    EXPECT_NEAR (toDb (medianToneLevel (std::vector<float> (left.end() - 48000, left.end()), 1000.0) / reference), 0.0, 1.0);
    EXPECT_LT (peak (left, first, 16), 0.3 * steady) << "no full-scale step: the first block rises from silence";

    const auto text = log.loadFileAsString();
    EXPECT_GT (text.indexOf ("--- output restored ---\ntype=JACK\nname=system\npair=0\nbuffer=128\n"), text.indexOf ("--- output lost ---"));
    EXPECT_TRUE (text.startsWith ("default outputs:")) << "the start-up dump stays, and the story follows it";

    EXPECT_EQ (lossesNoted (log), 1) << "and not again once it is back";

    // A restart with another block size: the taps are told.
    server.stop();
    ASSERT_TRUE (pumpUntil ([&] { return lossesNoted (log) >= 2; }, 3000));
    tap.clear();
    ASSERT_TRUE (server.start (256));
    EXPECT_TRUE (tap.waitFor ([] (auto& m) { return m == "SET_BLOCK 256"; }, 1, 6000));
    EXPECT_TRUE (pumpUntil (playsIntoTheFirstPair, 2000));
    EXPECT_EQ (lossesNoted (log), 2) << "the second stop is noted once too";
}
