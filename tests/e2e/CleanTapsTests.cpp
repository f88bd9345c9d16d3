// Clean taps across clocks and block sizes. The real tap runs in jalv on a JACK server of its
// own (another clock, another host block), or self-paced taps run a little fast and a little
// slow, and the real TideLark plays them on a second server. A bare JACK client on TideLark's
// server, recorded by the same recorder in the same moments, shows what the machine drops by
// itself (a dummy server without real-time scheduling misses a cycle now and then). The goal:
// TideLark adds no glitch of its own. tools/glitch-scan counts the glitches.

#include "support/AppProcess.h"
#include "support/EndToEnd.h"
#include "support/Jalv.h"
#include "support/JackServer.h"
#include "support/SpawnedProcess.h"
#include "support/TapPlayer.h"
#include "tap/TapCore.h"

#include <gtest/gtest.h>

#include <map>
#include <unistd.h>

using namespace e2e;

namespace
{
    constexpr int settleSeconds = 2;

    // How far a tap's queue may stray from the depth TideLark aims at for it, in either direction.
    constexpr double depthBandMs = 2.0;

    // jack_simple_client plays this tone on its first port.
    constexpr double bareToneHz = 240.0;

    bool haveTools()
    {
        for (auto* tool : { "jackd", "jack_rec", "jack_simple_client", "jack_connect", "/usr/bin/python3" })
            if (runCommand (juce::String ("command -v ") + tool).isEmpty())
                return false;

        return true;
    }

    //==============================================================================
    /** What tools/glitch-scan found in one channel of a recording. */
    struct Scan
    {
        bool tone = false;
        int glitches = 0;
        double perMinute = 0.0, analysedSeconds = 0.0, frequency = 0.0, longestGapMs = 0.0;
        juce::String events, error;
    };

    std::ostream& operator<< (std::ostream& out, const Scan& s)
    {
        if (! s.tone)
            return out << "no tone (" << s.error << ")";

        return out << s.glitches << " glitches in " << juce::String (s.analysedSeconds, 1) << " s (tone at " << juce::String (s.frequency, 3)
                   << " Hz, longest gap " << juce::String (s.longestGapMs, 1) << " ms)" << s.events;
    }

    Scan glitchScan (const juce::File& wav, int channel, double frequency)
    {
        const auto output = runCommand ("/usr/bin/python3 '" TIDELARK_SOURCE_DIR "/tools/glitch-scan' '" + wav.getFullPathName() + "' --channel "
                                        + juce::String (channel) + " --freq " + juce::String (frequency) + " --settle " + juce::String (settleSeconds)
                                        + " --json 2>&1");
        const auto json = juce::JSON::parse (output);
        Scan scan;
        scan.tone = (bool) json["tone"];

        if (! scan.tone)
        {
            scan.error = output.trim().getLastCharacters (500);
            return scan;
        }

        scan.glitches = (int) json["glitches"];
        scan.perMinute = (double) json["glitches_per_minute"];
        scan.analysedSeconds = (double) json["analysed_s"];
        scan.frequency = (double) json["frequency_hz"];
        scan.longestGapMs = (double) json["longest_gap_ms"];

        if (auto* events = json["events"].getArray())
            for (auto& e : *events)
            {
                scan.events << "\n    " << juce::String ((double) e["time_s"], 3) << " s:";

                if (auto* kinds = e["kinds"].getArray())
                    for (auto& k : *kinds)
                        scan.events << " " << k.toString();
            }

        return scan;
    }

    //==============================================================================
    /** One TAP_CLOCK line of TideLark's audio log. */
    struct ClockReading
    {
        juce::String line, mode;
        double targetMs = 0.0, depthMs = 0.0, driftPpm = 0.0;
    };

    /** The TAP_CLOCK lines in `text`, by the tap's id (its first 8 hex digits). */
    std::map<juce::String, std::vector<ClockReading>> clockReadings (const juce::String& text)
    {
        std::map<juce::String, std::vector<ClockReading>> readings;

        for (auto& line : juce::StringArray::fromLines (text))
        {
            if (! line.contains ("TAP_CLOCK "))
                continue;

            auto field = [&] (const char* name) { return line.fromFirstOccurrenceOf (juce::String (" ") + name + "=", false, false).upToFirstOccurrenceOf (" ", false, false); };
            ClockReading r;
            r.line = line.fromFirstOccurrenceOf ("TAP_CLOCK ", true, false);
            r.mode = field ("mode");
            r.targetMs = field ("target_ms").getDoubleValue();
            r.depthMs = field ("depth_ms").getDoubleValue();
            r.driftPpm = field ("drift_ppm").getDoubleValue();
            readings[field ("id")].push_back (r);
        }

        return readings;
    }

    //==============================================================================
    /** TideLark on a JACK server of the test's own at the output block, with a bare JACK client
        beside it; records TideLark's two ports and the bare client's in one go. */
    class CleanTapsTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            if (! haveDisplay() || std::getenv ("TIDELARK_NO_JACK") != nullptr || ! haveTools())
                GTEST_SKIP() << "needs an X server, jackd and JACK's example tools";

            // Judged against a bare client in the same minutes, these need a machine that is not
            // busy with anything else; tools/test leaves them to be asked for.
            if (std::getenv ("TIDELARK_CLEAN_TAPS") == nullptr)
                GTEST_SKIP() << "set TIDELARK_CLEAN_TAPS=1 to run (several minutes; wants a quiet machine)";
        }

        /** Starts the output's server and the bare client on it. */
        void startOutput (int block)
        {
            ASSERT_TRUE (output.start (block));
            choice = std::make_unique<ScopedServerChoice> (output.name);
            bare = std::make_unique<SpawnedProcess> (std::vector<std::string> { "jack_simple_client", "bare", output.name.toStdString() });
            ASSERT_TRUE (pumpUntil ([] { return runJackTool ("jack_lsp").contains ("bare:output1"); }, 10000));
        }

        /** Starts TideLark, waits until it plays and its start-up hold is over. */
        void startApp()
        {
            app = std::make_unique<AppProcess> (sandbox, juce::StringArray { "--auto-quit-after", "170000" },
                                                 juce::StringArray { "JACK_DEFAULT_SERVER=" + output.name, "TIDELARK_TAP_CLOCK_LOG_MS=1000" });
            ASSERT_TRUE (waitForPlayingPorts (20000)) << sandbox.logText();
            waitMs (3000); // past the start-up hold, with the taps heard a while
        }

        /** Records TideLark's left and right and the bare client for `seconds`; channels 0, 1, 2. */
        juce::File record (int seconds)
        {
            auto ports = playingPorts();
            ports.removeRange (2, ports.size());
            ports.add ("bare:output1");

            std::vector<std::string> argv { "jack_rec", "-f", recording.getFullPathName().toStdString(), "-d", std::to_string (seconds), "-b", "16" };

            for (auto& p : ports)
                argv.push_back (p.toStdString());

            // Two JACK clients that open at the same moment sometimes fail ("Cannot open jackrec
            // client"); a recorder that did not come up is started again.
            std::unique_ptr<SpawnedProcess> recorder;

            for (int attempt = 0; attempt < 5; ++attempt)
            {
                recorder = std::make_unique<SpawnedProcess> (argv);

                if (pumpUntil ([&] { return ! recorder->isRunning() || runJackTool ("jack_lsp").contains ("jackrec:"); }, 10000) && recorder->isRunning())
                    break;
            }

            EXPECT_TRUE (recorder->waitForExit ((seconds + 30) * 1000)) << "jack_rec ends";
            EXPECT_TRUE (recording.getSize() > (juce::int64) seconds * 48000 * 3 * 2) << "a recording of " << seconds << " s";
            return recording;
        }

        /** The audio log's text so far. */
        juce::String audioLog() const { return sandbox.logs().getChildFile ("tidelark_audio_diag.log").loadFileAsString(); }

        // Torn down from the bottom up: the programs first, then the servers they use.
        JackServer output { "tidelark-clean-out-" + juce::String (getpid()) };
        JackServer host { "tidelark-clean-host-" + juce::String (getpid()) };
        std::unique_ptr<ScopedServerChoice> choice;
        AppSandbox sandbox;
        std::unique_ptr<SpawnedProcess> bare, tone;
        std::unique_ptr<Jalv> jalv;
        std::unique_ptr<TapPlayer> taps;
        std::unique_ptr<AppProcess> app;
        const juce::File recording = sandbox.root.getChildFile ("out.wav");
    };

    //==============================================================================
    struct Blocks
    {
        int host, output;
    };

    void PrintTo (const Blocks& b, std::ostream* out) { *out << "host block " << b.host << ", TideLark's block " << b.output; }

    class CleanTapsAcrossBlocks : public CleanTapsTest, public ::testing::WithParamInterface<Blocks>
    {
    };
} // namespace

//==============================================================================
TEST_P (CleanTapsAcrossBlocks, TheRealTapOnAnotherServerIsNoLessCleanThanABareClient)
{
    if (juce::String (TIDELARK_TAP_LV2_PATH).isEmpty() || runCommand ("command -v jalv").isEmpty())
        GTEST_SKIP() << "needs the LV2 plug-in (not built under sanitizers) and jalv";

    const auto blocks = GetParam();
    ASSERT_NO_FATAL_FAILURE (startOutput (blocks.output));

    // The host: its own server (its own clock) at its own block, jack_simple_client's tone into
    // both inputs of the tap.
    ASSERT_TRUE (host.start (blocks.host));
    const juce::String onHost = "JACK_DEFAULT_SERVER=" + host.name;
    tone = std::make_unique<SpawnedProcess> (std::vector<std::string> { "jack_simple_client", "tone", host.name.toStdString() });
    ASSERT_TRUE (pumpUntil ([&] { return runJackTool (onHost + " jack_lsp").contains ("tone:output1"); }, 10000));

    tap::TapSettings settings;
    settings.id = wire::textToId ("c1ea7a90" + juce::String().paddedRight ('0', 22) + "5a");
    settings.name = "Clean";
    settings.role = 1;
    jalv = std::make_unique<Jalv> ("tap", settings, juce::StringArray { onHost });

    for (auto* input : { "audio_in_1", "audio_in_2" })
        ASSERT_TRUE (pumpUntil ([&] { return runJackTool (onHost + " jack_connect tone:output1 " + jalv->port (input) + " >/dev/null 2>&1; " + onHost
                                                         + " jack_lsp -c tone:output1 2>/dev/null").contains ("   " + jalv->port (input)); }, 15000))
            << "the tone plays into " << jalv->port (input);

    ASSERT_NO_FATAL_FAILURE (startApp());

    // At least 20 s judged after the settling time (and the scan's few ms at either end).
    const auto wav = record (settleSeconds + 21);
    const auto heard = glitchScan (wav, 0, bareToneHz);
    const auto floor = glitchScan (wav, 2, bareToneHz);

    ASSERT_TRUE (floor.tone) << floor;
    ASSERT_TRUE (heard.tone) << heard << "\n" << sandbox.logText() << "--- the host's server\n" << runJackTool (onHost + " jack_lsp -c")
                             << "--- TideLark's server\n" << runJackTool ("jack_lsp -c");
    EXPECT_GE (heard.analysedSeconds, 20.0);
    EXPECT_LE (heard.glitches, floor.glitches + 1) << "host block " << blocks.host << ", TideLark's block " << blocks.output
                                                  << "\n  TideLark: " << heard << "\n  bare client: " << floor << "\n" << sandbox.logText();
}

INSTANTIATE_TEST_SUITE_P (HostAndOutputBlocks, CleanTapsAcrossBlocks,
                          ::testing::Values (Blocks { 64, 128 }, Blocks { 128, 128 }, Blocks { 256, 128 }, Blocks { 512, 128 }, Blocks { 1024, 128 },
                                             Blocks { 128, 1024 }),
                          [] (const auto& p) { return "Host" + std::to_string (p.param.host) + "Output" + std::to_string (p.param.output); });

//==============================================================================
TEST_F (CleanTapsTest, TapsFastAndSlowByFiveHundredPpmPlayCleanAndKeepTheirDepth)
{
    ASSERT_NO_FATAL_FAILURE (startOutput (128));

    // Two hosts on clocks of their own, one 500 ppm fast, one 500 ppm slow; each plays its tone on
    // one side only, so that each side of the output holds one tap.
    struct Drifting
    {
        const char* idPrefix;
        double ppm, frequency;
        int side;
    };

    const Drifting drifting[] = { { "c1ea7f01", +500.0, 300.0, 0 }, { "c1ea7f02", -500.0, 500.0, 1 } };
    taps = std::make_unique<TapPlayer>();

    for (auto& d : drifting)
    {
        const auto sine = TapPlayer::sine (d.frequency, 0.25f);
        taps->add (juce::String (d.idPrefix).paddedRight ('0', 30) + "5a", d.ppm > 0 ? "Fast" : "Slow", d.ppm > 0 ? 1 : 2, 2,
                   [sine, side = d.side] (int channel, int64_t frame) { return channel == side ? sine (channel, frame) : 0.0f; }, false,
                   TapPlayer::Pacing { 128, d.ppm });
    }

    taps->start();
    ASSERT_NO_FATAL_FAILURE (startApp());

    const auto logBefore = audioLog().length();
    const auto wav = record (settleSeconds + 61);
    const auto clocks = clockReadings (audioLog().substring (logBefore));
    const auto floor = glitchScan (wav, 2, bareToneHz);
    ASSERT_TRUE (floor.tone) << floor;

    for (auto& d : drifting)
    {
        SCOPED_TRACE (juce::String (d.ppm > 0 ? "the fast tap, " : "the slow tap, ") + juce::String (d.frequency) + " Hz");
        const auto heard = glitchScan (wav, d.side, d.frequency);
        EXPECT_TRUE (heard.tone) << heard << "\n" << sandbox.logText();
        EXPECT_GE (heard.analysedSeconds, 60.0);
        EXPECT_LE (heard.glitches, floor.glitches + 1) << "\n  TideLark: " << heard << "\n  bare client: " << floor;

        // Its queue held near the depth TideLark measured for it, over the whole recording.
        const auto found = clocks.find (d.idPrefix);

        if (found == clocks.end())
        {
            ADD_FAILURE() << "no TAP_CLOCK line for " << d.idPrefix << " while recording\n" << sandbox.logText();
            continue;
        }

        const auto& readings = found->second;
        EXPECT_GE (readings.size(), 30u) << "a line a second";
        juce::String outside;

        for (auto& r : readings)
            if (std::abs (r.depthMs - r.targetMs) > depthBandMs)
                outside << "\n    " << r.line;

        EXPECT_TRUE (outside.isEmpty()) << "depth more than " << depthBandMs << " ms from the target in " << outside;
    }
}
