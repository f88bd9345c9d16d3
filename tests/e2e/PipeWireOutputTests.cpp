// The output on a PipeWire desktop: the real binary, started as a user starts it (no pw-jack), on a
// PipeWire server of the test's own that is also the ALSA default, with null sinks standing in for
// headphones and an interface; judged by what a sink's monitor records and what the server says
// of the program's node.

#include "link/WireProtocol.h"
#include "support/AppProcess.h"
#include "support/EndToEnd.h"
#include "support/JackServer.h"
#include "support/Jalv.h"
#include "support/PipeWireSession.h"
#include "support/SpawnedProcess.h"
#include "support/TestTap.h"
#include "support/WavFile.h"
#include "tap/TapCore.h"

#include <gtest/gtest.h>

#include <csignal>

using namespace e2e;

namespace
{
    /** The program plays through the framework's JACK device here too, which sanitizer runs without
        JACK leave out. */
    bool havePipeWire() { return haveDisplay() && std::getenv ("TIDELARK_NO_JACK") == nullptr && PipeWireSession::isInstalled(); }

    /** The line of the audio log that starts with `prefix`, once it is there. */
    juce::String logLine (const AppSandbox& sandbox, const juce::String& prefix, int timeoutMs)
    {
        juce::String found;

        pumpUntil ([&]
                   {
                       for (auto& line : juce::StringArray::fromLines (sandbox.logs().getChildFile ("tidelark_audio_diag.log").loadFileAsString()))
                           if (line.startsWith (prefix))
                               found = line;

                       return found.isNotEmpty();
                   },
                   timeoutMs);

        return found;
    }

    int valueOf (const juce::String& line, const juce::String& key)
    {
        return line.fromFirstOccurrenceOf (" " + key + "=", false, false).getIntValue();
    }

    /** The simulator's four tones on both sides of a recording, in dB: 220, 440, 660 and 880 Hz. */
    std::vector<double> toneLevels (const std::vector<std::vector<float>>& channels)
    {
        std::vector<double> levels;

        for (auto& side : channels)
            for (double frequency : { 220.0, 440.0, 660.0, 880.0 })
                levels.push_back (toDb (medianToneLevel (side, frequency)));

        return levels;
    }

    /** Records ports of the server for whole seconds, through PipeWire's JACK library. */
    std::vector<std::vector<float>> recordPorts (const PipeWireSession& session, const juce::StringArray& ports, int seconds)
    {
        const auto file = juce::File::createTempFile (".wav");
        session.run ("jack_rec -f '" + file.getFullPathName() + "' -d " + juce::String (seconds) + " -b 16 '" + ports.joinIntoString ("' '")
                         + "' >/dev/null",
                     true);
        auto channels = readWavFile (file);
        file.deleteFile();
        return channels;
    }

    /** What the program plays into a sink, recorded from the sink's monitor ports. */
    std::vector<std::vector<float>> recordMonitor (const PipeWireSession& session, const juce::String& sink, int seconds)
    {
        return recordPorts (session, { sink + ":monitor_FL", sink + ":monitor_FR" }, seconds);
    }

    /** The environment of a program that a user starts on this desktop: PipeWire is its server, and
        ALSA's default device too. */
    juce::StringArray desktopEnvironment (const PipeWireSession& session)
    {
        auto environment = session.clientEnvironment();
        environment.add ("ALSA_CONFIG_PATH=" + session.alsaConfig().getFullPathName());
        return environment;
    }

    /** The properties of the server's node named `nodeName`, from pw-dump. */
    juce::var nodeProperties (const PipeWireSession& session, const juce::String& nodeName)
    {
        const auto dump = juce::JSON::parse (session.run ("pw-dump"));

        if (auto* objects = dump.getArray())
            for (auto& object : *objects)
                if (object["type"].toString() == "PipeWire:Interface:Node" && object["info"]["props"]["node.name"].toString() == nodeName)
                    return object["info"]["props"];

        return {};
    }

    /** Where each of TideLark's ports plays, from `jack_lsp -c` on the server: "port > port, …". */
    juce::String connections (const PipeWireSession& session)
    {
        juce::StringArray result;

        for (auto& c : parseConnections (session.run ("jack_lsp -c", true)))
            if (c.port.startsWith ("TideLark:"))
                result.add (c.port + " > " + c.connectedTo);

        result.sort (false);
        return result.joinIntoString (", ");
    }

    /** Runs the output list in a process of its own as a client of the session; what it printed. */
    juce::StringArray listOutputs (const PipeWireSession& session, const AppSandbox& sandbox, const juce::StringArray& arguments)
    {
        SpawnedProcess::Options options;
        options.environment = desktopEnvironment (session);
        options.environment.addArray ({ "XDG_CONFIG_HOME=" + sandbox.config.getFullPathName(), "TMPDIR=" + sandbox.tmp.getFullPathName() });
        options.output = sandbox.root.getNonexistentChildFile ("outputs", ".txt");

        // TIDELARK_E2E_OUTPUT_LISTER runs another build's, as TIDELARK_E2E_BINARY does for the program.
        const char* other = std::getenv ("TIDELARK_E2E_OUTPUT_LISTER");
        std::vector<std::string> command { other != nullptr && *other != 0 ? other : TIDELARK_OUTPUT_LISTER };

        for (auto& a : arguments)
            command.push_back (a.toStdString());

        SpawnedProcess lister (command, options);
        EXPECT_TRUE (lister.waitForExit (30000));
        EXPECT_EQ (lister.getExitCode(), 0);

        // Its own lines, without what the libraries may say on the same output.
        juce::StringArray lines;

        for (auto& line : juce::StringArray::fromLines (options.output.loadFileAsString()))
            if (line.upToFirstOccurrenceOf ("=", false, false).containsOnly ("abcdefghijklmnopqrstuvwxyz") && line.containsChar ('='))
                lines.add (line);

        return lines;
    }
} // namespace

#define REQUIRE_PIPEWIRE()                                                                                    \
    if (! havePipeWire())                                                                                     \
    GTEST_SKIP() << "needs an X server, JACK devices, and PipeWire (pipewire, wireplumber, pipewire-jack " \
                    "and dbus, which tools/test installs)"

//==============================================================================
TEST (PipeWireOutput, APlainStartPlaysTheDefaultSinkAtTheLevelOfTheJackPath)
{
    REQUIRE_PIPEWIRE();

    if (runCommand ("command -v jackd").isEmpty())
        GTEST_SKIP() << "needs jackd for the reference";

    // The reference: the same mix through JACK's dummy backend, recorded from TideLark's ports.
    std::vector<double> reference;
    {
        JackServer jack ("tidelark-reference-" + juce::String (getpid()));
        ASSERT_TRUE (jack.start (128));
        const ScopedServerChoice choice (jack.name);

        AppSandbox sandbox;
        AppProcess app (sandbox, { "--autostart-sim", "--auto-quit-after", "60000" }, { "JACK_DEFAULT_SERVER=" + jack.name });
        ASSERT_TRUE (logLine (sandbox, "STARTUP ", 15000).startsWith ("STARTUP type=JACK name=system ")) << sandbox.logText();
        waitMs (4000); // past the start-up hold and the fade-in
        reference = toneLevels (record (2));
        app.sendSignal (SIGTERM);
        EXPECT_TRUE (app.waitForExit (5000));
    }

    ASSERT_EQ (reference.size(), 8u);

    PipeWireSession session;
    ASSERT_TRUE (session.start()) << session.logText();
    ASSERT_TRUE (session.addSink ("phones", "Test Phones", "FL,FR")) << session.logText();

    AppSandbox sandbox;
    AppProcess app (sandbox, { "--autostart-sim", "--auto-quit-after", "60000" }, desktopEnvironment (session));

    // Through PipeWire's JACK library, to the sink by its own name and with its own two channels.
    const auto startup = logLine (sandbox, "STARTUP ", 15000);
    EXPECT_TRUE (startup.startsWith ("STARTUP type=JACK name=Test Phones buffer=")) << sandbox.logText();
    EXPECT_TRUE (startup.endsWith (" rate=48000 outChans=2")) << startup;

    const auto server = logLine (sandbox, "SERVER ", 100);
    EXPECT_TRUE (server.startsWith ("SERVER name=PipeWire socket=" + session.folder.getFullPathName() + "/runtime/pipewire-0 library=/")) << server;
    EXPECT_TRUE (server.endsWith ("/pipewire-0.3/jack/libjack.so.0 latency=128/48000")) << server;
    EXPECT_EQ (connections (session), "TideLark:out_1 > Test Phones:playback_FL, TideLark:out_2 > Test Phones:playback_FR");

    waitMs (4000);
    const auto levels = toneLevels (recordMonitor (session, "Test Phones", 2));
    ASSERT_EQ (levels.size(), 8u);

    // The headphones get what the meters show: the level of the JACK path, tone by tone.
    for (size_t i = 0; i < levels.size(); ++i)
    {
        EXPECT_GT (reference[i], -30.0) << "the reference holds the tone " << i;
        EXPECT_NEAR (levels[i], reference[i], 0.1) << "tone " << i % 4 << (i < 4 ? ", left" : ", right");
    }
}

//==============================================================================
TEST (PipeWireOutput, TheBlockSizeIsAskedOfTheGraphNotForcedOnIt)
{
    REQUIRE_PIPEWIRE();

    PipeWireSession session;
    ASSERT_TRUE (session.start()) << session.logText();
    ASSERT_TRUE (session.addSink ("phones", "Test Phones", "FL,FR")) << session.logText();

    struct Case
    {
        const char* userLatency; // what a user may have set in the environment
        const char* asked;
        int mostGranted;
    };

    const Case cases[] = { { nullptr, "128/48000", 256 }, { "256/48000", "256/48000", 256 } };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.asked);
        auto environment = desktopEnvironment (session);

        if (c.userLatency != nullptr)
            environment.add ("PIPEWIRE_LATENCY=" + juce::String (c.userLatency));

        AppSandbox sandbox;
        AppProcess app (sandbox, { "--auto-quit-after", "60000" }, environment);
        const auto startup = logLine (sandbox, "STARTUP ", 15000);
        ASSERT_TRUE (startup.startsWith ("STARTUP type=JACK name=Test Phones ")) << sandbox.logText();

        // The graph runs at the shortest cycle its nodes ask for: the program's.
        EXPECT_GT (valueOf (startup, "buffer"), 0) << startup;
        EXPECT_LE (valueOf (startup, "buffer"), c.mostGranted) << startup;
        EXPECT_EQ (logLine (sandbox, "SERVER ", 100).fromLastOccurrenceOf (" latency=", false, false), juce::String (c.asked));

        // Asked as the node's latency; the graph's quantum is not forced.
        const auto node = nodeProperties (session, "TideLark");
        EXPECT_EQ (node["node.latency"].toString(), juce::String (c.asked));
        EXPECT_TRUE (node["node.force-quantum"].isVoid()) << juce::JSON::toString (node);
        EXPECT_TRUE (session.run ("pw-metadata -n settings 0 clock.force-quantum").contains ("value:'0'"));

        app.sendSignal (SIGTERM);
        EXPECT_TRUE (app.waitForExit (5000));
    }
}

//==============================================================================
TEST (PipeWireOutput, OnlySinksAreOutputsAndAChosenSinkIsKeptByItsNodeName)
{
    REQUIRE_PIPEWIRE();

    PipeWireSession session;
    ASSERT_TRUE (session.start()) << session.logText();
    ASSERT_TRUE (session.addSink ("interface", "Test Interface", "FL,FR,RL,RR")) << session.logText();
    ASSERT_TRUE (session.addSink ("phones", "Test Phones", "FL,FR")) << session.logText();
    ASSERT_TRUE (session.setDefaultSink ("phones")) << session.logText();

    // A JACK program with an input that is no sink, as a plug-in host or a recorder is.
    SpawnedProcess::Options options;
    options.environment = session.clientEnvironment();
    SpawnedProcess otherClient ({ "pw-jack", "jack_delay" }, options);
    ASSERT_TRUE (pumpUntil ([&] { return session.run ("jack_lsp", true).contains ("jack_delay:in"); }, 5000));

    AppSandbox sandbox;
    const auto dot = juce::String::fromUTF8 (u8" · ");

    // The default sink opens; each sink is listed by its description with its own channel pairs,
    // the one in use first, and nothing else.
    const auto listed = listOutputs (session, sandbox, {});
    EXPECT_EQ (listed.joinIntoString ("\n"), "opened=Test Phones\n"
                                             "entry=Test Phones|0|Test Phones" + dot + "FL / FR\n"
                                             "entry=Test Interface|0|Test Interface" + dot + "FL / FR\n"
                                             "entry=Test Interface|1|Test Interface" + dot + "RL / RR\n"
                                             "current=0");

    // Picking the interface's second pair saves the sink by its node name.
    const auto picked = listOutputs (session, sandbox, { "--select", "2" });
    EXPECT_TRUE (picked.contains (juce::String::fromUTF8 (u8"toast=耳机输出已切换：通道 3/4"))) << picked.joinIntoString ("\n");
    EXPECT_TRUE (picked.contains ("saved=JACK|interface|1")) << picked.joinIntoString ("\n");

    // The program, started again, plays into that pair of that sink, not the default one.
    AppProcess app (sandbox, { "--auto-quit-after", "60000" }, desktopEnvironment (session));
    EXPECT_TRUE (logLine (sandbox, "STARTUP ", 15000).startsWith ("STARTUP type=JACK name=Test Interface ")) << sandbox.logText();
    EXPECT_EQ (connections (session), "TideLark:out_3 > Test Interface:playback_RL, TideLark:out_4 > Test Interface:playback_RR");

    const auto log = sandbox.logs().getChildFile ("tidelark_audio_diag.log").loadFileAsString();
    EXPECT_TRUE (log.contains ("all outputs:\n  [JACK] Test Interface\n  [JACK] Test Phones\n  [ALSA] ")) << log;
    EXPECT_FALSE (log.contains ("jack_delay")) << log;

    app.sendSignal (SIGTERM);
    EXPECT_TRUE (app.waitForExit (5000));
}

//==============================================================================
TEST (PipeWireOutput, PipeWiresOwnSwitchKeepsTheProgramOnTheSystemsJackLibrary)
{
    REQUIRE_PIPEWIRE();

    PipeWireSession session;
    ASSERT_TRUE (session.start()) << session.logText();
    ASSERT_TRUE (session.addSink ("phones", "Test Phones", "FL,FR")) << session.logText();

    auto environment = desktopEnvironment (session);
    environment.addArray ({ "PIPEWIRE_NOJACK=1", "JACK_DEFAULT_SERVER=tidelark-test-no-such-server" });

    AppSandbox sandbox;
    AppProcess app (sandbox, { "--auto-quit-after", "60000" }, environment);
    EXPECT_EQ (logLine (sandbox, "SERVER ", 15000), "SERVER name=JACK library=libjack.so.0 socket=" + session.folder.getFullPathName()
                                                        + "/runtime/pipewire-0 note=PIPEWIRE_NOJACK is set");
    EXPECT_TRUE (connections (session).isEmpty()) << "nothing plays into the sink through PipeWire's JACK library";

    app.sendSignal (SIGTERM);
    EXPECT_TRUE (app.waitForExit (5000));
}

//==============================================================================
TEST (PipeWireOutput, ASinkOrAServerThatGoesAndComesBackIsPlayedAgain)
{
    REQUIRE_PIPEWIRE();

    PipeWireSession session;
    ASSERT_TRUE (session.start()) << session.logText();
    ASSERT_TRUE (session.addSink ("phones", "Test Phones", "FL,FR")) << session.logText();

    AppSandbox sandbox;
    AppProcess app (sandbox, { "--autostart-sim", "--auto-quit-after", "120000" }, desktopEnvironment (session));
    ASSERT_TRUE (logLine (sandbox, "STARTUP ", 15000).startsWith ("STARTUP type=JACK name=Test Phones ")) << sandbox.logText();

    const auto log = sandbox.logs().getChildFile ("tidelark_audio_diag.log");
    const auto count = [&] (const juce::String& entry)
    {
        const auto text = log.loadFileAsString();
        int n = 0;

        for (int at = text.indexOf (entry); at >= 0; at = text.indexOf (at + 1, entry))
            ++n;

        return n;
    };

    const juce::String lost = "--- output lost ---\ntype=JACK\nname=Test Phones\npair=0\n";
    const juce::String restored = "--- output restored ---\ntype=JACK\nname=Test Phones\npair=0\n";

    // First the sink is unplugged and plugged in again; then the whole server stops and starts.
    for (int round = 1; round <= 2; ++round)
    {
        SCOPED_TRACE (round == 1 ? "the sink goes" : "the server goes");

        if (round == 1)
            ASSERT_TRUE (session.removeSink ("phones", "Test Phones")) << session.logText();
        else
            session.stopServer();

        ASSERT_TRUE (pumpUntil ([&] { return count (lost) == round; }, 4000)) << log.loadFileAsString();
        waitMs (1500);
        EXPECT_EQ (count (lost), round) << "the loss is noted once";
        EXPECT_EQ (count (restored), round - 1) << "nothing comes back while the sink is away";
        ASSERT_TRUE (app.isRunning());

        if (round == 2)
            ASSERT_TRUE (session.startServer()) << session.logText();

        ASSERT_TRUE (session.addSink ("phones", "Test Phones", "FL,FR")) << session.logText();
        ASSERT_TRUE (pumpUntil ([&] { return count (restored) == round; }, 6000)) << log.loadFileAsString();
        EXPECT_EQ (connections (session), "TideLark:out_1 > Test Phones:playback_FL, TideLark:out_2 > Test Phones:playback_FR");

        // Heard again, past the fade-in.
        waitMs (1000);
        const auto levels = toneLevels (recordMonitor (session, "Test Phones", 1));
        ASSERT_EQ (levels.size(), 8u);
        EXPECT_GT (levels[1], -30.0) << "the simulator's 440 Hz tone, left";
    }

    app.sendSignal (SIGTERM);
    EXPECT_TRUE (app.waitForExit (5000));
}

//==============================================================================
TEST (PipeWireOutput, ATapInThePipeWireGraphIsHeard)
{
    REQUIRE_PIPEWIRE();

    if (juce::String (TIDELARK_TAP_LV2_PATH).isEmpty() || runCommand ("command -v jalv").isEmpty() || runCommand ("command -v jack_simple_client").isEmpty())
        GTEST_SKIP() << "needs the LV2 plug-in (not built under sanitizers), jalv and jack_simple_client";

    PipeWireSession session;
    ASSERT_TRUE (session.start()) << session.logText();
    ASSERT_TRUE (session.addSink ("phones", "Test Phones", "FL,FR")) << session.logText();

    // The host: jalv with the tap, on PipeWire's JACK library as `pw-jack jalv` runs it, and a
    // 240 Hz tone (jack_simple_client's, at 0.2) into the tap's inputs.
    SpawnedProcess::Options options;
    options.environment = session.jackClientEnvironment();
    SpawnedProcess tone ({ "jack_simple_client", "tone" }, options);

    tap::TapSettings settings;
    settings.id = wire::textToId (juce::String ("a1b2").paddedRight ('0', 32));
    settings.name = "Lead";
    settings.role = 1;
    Jalv host ("tap", settings, session.jackClientEnvironment());

    ASSERT_TRUE (pumpUntil ([&] { const auto ports = session.run ("jack_lsp", true); return ports.contains ("tone:output1") && ports.contains (host.port ("audio_in_2")); }, 15000))
        << session.run ("jack_lsp", true);

    for (auto* input : { "audio_in_1", "audio_in_2" })
        ASSERT_TRUE (pumpUntil ([&] { session.run ("jack_connect tone:output1 " + host.port (input), true);
                                      return session.run ("jack_lsp -c tone:output1", true).contains ("   " + host.port (input)); }, 5000))
            << "the tone plays into " << host.port (input);

    AppSandbox sandbox;
    AppProcess app (sandbox, { "--auto-quit-after", "60000" }, desktopEnvironment (session));
    ASSERT_TRUE (logLine (sandbox, "STARTUP ", 15000).startsWith ("STARTUP type=JACK name=Test Phones ")) << sandbox.logText();
    waitMs (3500); // past the start-up hold and the fade-in

    // What TideLark itself plays, so that the tone's own way to the sink does not count.
    const auto played = recordPorts (session, { "TideLark:out_1", "TideLark:out_2" }, 2);

    ASSERT_EQ (played.size(), 2u);

    for (auto& side : played)
        EXPECT_GT (toDb (medianToneLevel (side, 240.0) / 0.2), -20.0) << "the tap's tone in the headphones";

    app.sendSignal (SIGTERM);
    EXPECT_TRUE (app.waitForExit (5000));
}

//==============================================================================
TEST (PipeWireOutput, WithPipeWireDownTheStartFallsThroughToAJackServerThatRuns)
{
    REQUIRE_PIPEWIRE();

    if (runCommand ("command -v jackd").isEmpty())
        GTEST_SKIP() << "needs jackd";

    // A desktop whose sound server is down: ALSA's default device is still PipeWire's, which
    // cannot open, while a JACK server of the user's runs.
    PipeWireSession session;
    JackServer jack ("tidelark-fallthrough-" + juce::String (getpid()));
    ASSERT_TRUE (jack.start (128));
    const ScopedServerChoice choice (jack.name);

    auto environment = desktopEnvironment (session);
    environment.add ("JACK_DEFAULT_SERVER=" + jack.name);

    AppSandbox sandbox;
    AppProcess app (sandbox, { "--auto-quit-after", "60000" }, environment);
    const auto startup = logLine (sandbox, "STARTUP ", 15000);
    EXPECT_TRUE (startup.startsWith ("STARTUP type=JACK name=system ")) << sandbox.logText();

    // Every try is in the audio log: the default device that failed, then the server that opened.
    const auto log = sandbox.logs().getChildFile ("tidelark_audio_diag.log").loadFileAsString();
    const auto tries = log.fromFirstOccurrenceOf ("tries:\n", false, false).upToFirstOccurrenceOf ("target=", false, false);
    EXPECT_TRUE (tries.contains ("[ALSA] Default ALSA Output (currently PipeWire Media Server) buffer=128: failed")) << tries;
    EXPECT_TRUE (tries.trimEnd().endsWith ("[JACK] system buffer=0: opened system")) << tries;
    EXPECT_TRUE (log.contains ("\nopened=system\n")) << log;
    EXPECT_TRUE (waitForPlayingPorts (8000)) << "it plays";

    app.sendSignal (SIGTERM);
    EXPECT_TRUE (app.waitForExit (5000));
}
