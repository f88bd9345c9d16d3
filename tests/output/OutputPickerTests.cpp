/*
 * Exercises opening, switching and listing outputs on scripted device types, which record each
 * opening as "type|device|buffer". The fixture tests describe the devices in a DeviceScript, open
 * one through openPreferredOutput and compare the attempts, the audio log, the toasts and the
 * saved devices.json. SinkTest puts a layer over the JACK type that narrows it to the sinks a
 * server reports. The last tests need no devices and run tables of labels, log lines and settings
 * text through the helper functions.
 */
#include "files/DiagnosticLog.h"
#include "output/OutputPicker.h"
#include "files/SettingsFile.h"
#include "support/ScriptedDevices.h"
#include "support/SettingsSandbox.h"
#include "support/TestTap.h"

#include <gtest/gtest.h>

namespace
{
    struct OutputTest : public ::testing::Test
    {
        void SetUp() override
        {
            // Both types share one script, so attempts holds the openings of both in one sequence.
            // ALSA is registered first, and the log lists the outputs in that order.
            deviceManager.addAudioDeviceType (std::make_unique<ScriptedDeviceType> ("ALSA", script));
            deviceManager.addAudioDeviceType (std::make_unique<ScriptedDeviceType> ("JACK", script));
        }

        // Asks for a buffer of 128 while the scripted devices have 256 of their own, so an attempt
        // shows which of the two was used. The result is the name of the device that opened, or
        // empty if none did.
        juce::String open (const juce::String& type, const juce::String& device, int pair = 0)
        {
            return output::openPreferredOutput (deviceManager, type, device, 128, pair, &outcome);
        }

        juce::String currentType() { return deviceManager.getCurrentAudioDeviceType(); }

        // Declared first, so the sandbox is in place before the other members are built and is
        // destroyed after them.
        SettingsSandbox env { "tidelark-output" };
        DeviceScript script;
        juce::AudioDeviceManager deviceManager;
        UdpReceiver receiver { {}, false };
        juce::StringArray toasts;
        output::OpenOutcome outcome;
    };
} // namespace

//==============================================================================
TEST_F (OutputTest, FirstStartOpensTheDefaultOutputWithTheRequestedBuffer)
{
    // An empty script entry is a working device: the log below shows it with two channels and
    // buffers from 64 to 512.
    script.types["ALSA"]["Speakers"] = {};
    script.types["JACK"]["Scarlett 2i2"] = {};
    script.defaultIndex["ALSA"] = 0;

    EXPECT_EQ (open ({}, {}), "Speakers");
    EXPECT_EQ (script.attempts, juce::StringArray ({ "ALSA|Speakers|128" })) << "the fragments are not consulted";
    EXPECT_EQ (currentType(), "ALSA");

    const auto log = diagnostics::logFile ("tidelark_audio_diag.log").loadFileAsString();
    // The whole text is compared, so any change to the wording or order of the log shows up here.
    // targetType stays empty, although type=ALSA is what opened.
    EXPECT_EQ (log, "default outputs:\n  Speakers\nall outputs:\n  [ALSA] Speakers\n  [JACK] Scarlett 2i2\n"
                    "tries:\n  [ALSA] Speakers buffer=128: opened Speakers\n"
                    "target=Speakers\ntargetType=\nopened=Speakers\ntype=ALSA\nbuffer=128\navailable=64,128,256,512,\n"
                    "outChannels=2\n  Out 1\n  Out 2\n");
    EXPECT_EQ (output::describeStartOutcome (outcome), "") << "the output aimed at opened: nothing to say";
}

TEST_F (OutputTest, ADefaultThatRefusesTheBufferOpensWithItsOwn)
{
    script.types["ALSA"]["Speakers"].opensWithRequestedBuffer = false;
    script.defaultIndex["ALSA"] = 0;

    EXPECT_EQ (open ({}, {}), "Speakers");
    // The second try leaves the size to the device. The audio log writes such a try as buffer=0,
    // while the script records the size that came of it, 256.
    EXPECT_EQ (script.attempts, juce::StringArray ({ "ALSA|Speakers|128", "ALSA|Speakers|256" }));
    EXPECT_EQ (deviceManager.getCurrentAudioDevice()->getCurrentBufferSizeSamples(), 256);
}

TEST_F (OutputTest, WithoutDefaultsAPreferredInterfaceIsChosen)
{
    // No defaultIndex is set, so there is no default to aim at. The second device is chosen
    // although ALSA is registered first and has a device that works.
    script.types["ALSA"]["Laptop"] = {};
    script.types["JACK"]["Focusrite Scarlett 4i4"] = {};

    EXPECT_EQ (open ({}, {}), "Focusrite Scarlett 4i4");
    EXPECT_EQ (script.attempts[0], "JACK|Focusrite Scarlett 4i4|256") << "the pro type opens with its own buffer";
    EXPECT_EQ (currentType(), "JACK");
}

TEST_F (OutputTest, ASavedDeviceThatIsGoneFallsBackToTheDefaults)
{
    script.types["ALSA"]["Speakers"] = {};

    EXPECT_EQ (open ("JACK", "Gone"), "Speakers");
    // The pro attempt finds no such device; the two attempts without a name open nothing;
    // the device manager's own defaults then open the first device there is.
    EXPECT_EQ (script.attempts, juce::StringArray ({ "ALSA|Speakers|256" }));
    const auto log = diagnostics::logFile ("tidelark_audio_diag.log").loadFileAsString();
    // The log keeps the tries that found no device, which the script's attempts cannot show. The
    // JACK try goes straight to buffer=0, while the ALSA side is asked for 128 first.
    EXPECT_TRUE (log.contains ("tries:\n  [JACK] Gone buffer=0: failed\n  [ALSA] (default) buffer=128: failed\n"
                               "  [ALSA] (default) buffer=0: failed\n  the device manager's default: opened Speakers\n"
                               "target=Gone\ntargetType=JACK\nopened=Speakers\n")) << log;

    // The streamer is told, with the name of what plays instead.
    EXPECT_EQ (output::describeStartOutcome (outcome), juce::String::fromUTF8 (u8"耳机输出无法打开，已改用：Speakers"));
}

TEST_F (OutputTest, NothingToOpenReturnsEmpty)
{
    script.types["ALSA"]["Broken"].opens = false;
    script.defaultIndex["ALSA"] = 0;

    EXPECT_EQ (open ({}, {}), "");
    EXPECT_EQ (deviceManager.getCurrentAudioDevice(), nullptr);
    // With nothing open the log ends after the type: the buffer, available and channel lines
    // appear only for an opened device.
    EXPECT_TRUE (diagnostics::logFile ("tidelark_audio_diag.log").loadFileAsString().endsWith ("opened=\ntype=ALSA\n"));
    EXPECT_EQ (output::describeStartOutcome (outcome), juce::String::fromUTF8 (u8"没有可用的耳机输出"));
}

//==============================================================================
TEST_F (OutputTest, SwitchingPairsSavesTellsAndSkipsTheEntryInUse)
{
    // Six channels make three pairs, numbered 0 to 2.
    script.types["JACK"]["system"].outputs = { "playback_1", "playback_2", "playback_3", "playback_4", "playback_5", "playback_6" };
    ASSERT_EQ (open ("JACK", "system"), "system");

    output::Switcher switcher (deviceManager, receiver, [&] (const juce::String& t) { toasts.add (t); });
    EXPECT_EQ (switcher.asioOutputPair, 0);

    switcher.selectAsioOutputPair ("system", 0);
    EXPECT_TRUE (toasts.isEmpty()) << "picking the entry in use does nothing";
    EXPECT_FALSE (env.settingsFile ("devices.json").exists());

    switcher.selectAsioOutputPair ("system", 2);
    EXPECT_EQ (script.attempts.strings.getLast(), "JACK|system|256");
    // Pair p uses channels 2p and 2p + 1 counted from 0. Pair 2 therefore sets bits 4 and 5, which
    // the toast shows to the user as 5/6.
    EXPECT_EQ (deviceManager.getCurrentAudioDevice()->getActiveOutputChannels(), juce::BigInteger (0b110000));
    EXPECT_EQ (toasts, juce::StringArray ({ juce::String::fromUTF8 (u8"耳机输出已切换：通道 5/6") }));
    EXPECT_EQ (switcher.asioOutputPair, 2);
    // The receiver has to hold the block size the device really runs with, 256, and not the 128
    // that open() asked for.
    EXPECT_EQ (receiver.blockSize.load(), 256);

    // Line ends are checked on the raw text, because they are lost once the JSON is parsed.
    const auto text = env.settingsFile ("devices.json").loadFileAsString();
    EXPECT_TRUE (text.contains ("\r\n")) << "CR LF line ends";
    const auto json = settings::read (env.settingsFile ("devices.json"));
    EXPECT_EQ (json["outputType"].toString(), "JACK");
    EXPECT_EQ (json["outputDevice"].toString(), "system");
    EXPECT_EQ ((int) json["asioOutputPair"], 2);
    EXPECT_EQ (output::loadAsioOutputPair(), 2);
    EXPECT_EQ (output::loadDeviceSelection().outputDevice, "system");

    EXPECT_TRUE (diagnostics::logFile ("tidelark_audio_diag.log").loadFileAsString().endsWith ("--- switch channel ---\ntype=JACK\nname=system\nbuffer=256\navailable=64,128,256,512,\n"));
}

TEST_F (OutputTest, AFailedSwitchSaysSoEvenWhenTheFallbackOpensSomethingElse)
{
    script.types["JACK"]["system"] = {};
    script.types["JACK"]["wireless"].opens = false;
    ASSERT_EQ (open ("JACK", "system"), "system");

    output::Switcher switcher (deviceManager, receiver, [&] (const juce::String& t) { toasts.add (t); });
    switcher.selectAsioOutputPair ("wireless", 1);

    EXPECT_NE (deviceManager.getCurrentAudioDevice(), nullptr) << "the fallback opened another device";
    // A device is open at this point, so success has to be judged by the device that was picked
    // and not by whether something plays.
    EXPECT_EQ (toasts, juce::StringArray ({ juce::String::fromUTF8 (u8"无法打开所选通道，已保持当前设置") }));
    EXPECT_EQ (deviceManager.getCurrentAudioDevice()->getName(), "system");
    EXPECT_EQ (output::loadDeviceSelection().outputDevice, "wireless") << "the file holds the new choice all the same";
}

TEST_F (OutputTest, TheListAsksOtherDevicesOnTheirOwnAndLeavesTheOneInUsePlaying)
{
    script.types["JACK"]["system"].outputs = { "playback_1", "playback_2", "playback_3", "playback_4" };
    script.types["JACK"]["USB"].outputs = { "Left", "Right" };
    script.types["ALSA"]["Speakers"] = {};
    ASSERT_EQ (open ("JACK", "system", 1), "system");

    output::Switcher switcher (deviceManager, receiver, [] (const juce::String&) {});
    // Set to match the pair just opened: findCurrentOutputIndex needs it to tell the two "system"
    // entries apart.
    switcher.asioOutputPair = 1;
    // Cleared after the opening, so that whatever is found in attempts later comes from building
    // the list.
    script.attempts.clear();

    const auto list = switcher.buildOutputList();
    // Four channels of "system" give two entries and "USB" gives one. "Speakers" belongs to a type
    // that is not in use and is not listed.
    ASSERT_EQ (list.size(), 3);
    EXPECT_EQ (list[0].label, juce::String::fromUTF8 (u8"system · playback_ 1/2"));
    EXPECT_EQ (list[1].label, juce::String::fromUTF8 (u8"system · playback_ 3/4"));
    EXPECT_EQ (list[2].label, juce::String::fromUTF8 (u8"USB · Left / Right"));
    EXPECT_EQ (switcher.findCurrentOutputIndex (list), 1);
    EXPECT_TRUE (script.attempts.isEmpty()) << "nothing is opened: " << script.attempts.joinIntoString (",");
    EXPECT_EQ (deviceManager.getCurrentAudioDevice()->getName(), "system");
    // Bits 2 and 3 are pair 1, as opened: building the list has not touched the channels that are
    // playing.
    EXPECT_EQ (deviceManager.getCurrentAudioDevice()->getActiveOutputChannels(), juce::BigInteger (0b1100));

    // A device that goes is left out of the next list.
    script.types["JACK"].erase ("USB");
    EXPECT_EQ (switcher.buildOutputList().size(), 2);
    EXPECT_TRUE (script.attempts.isEmpty());
}

TEST_F (OutputTest, APairWhoseChannelsConnectAMomentAfterTheOpeningCountsAsSwitched)
{
    // As on PipeWire: the device opens at once, and its ports are linked one by one a little later.
    script.types["JACK"]["system"].outputs = { "playback_1", "playback_2", "playback_3", "playback_4" };
    // The channels connect only 300 ms after the opening, so a check made right after it would
    // call a working switch failed.
    script.types["JACK"]["system"].connectsAfterMs = 300;
    ASSERT_EQ (open ("JACK", "system"), "system");

    output::Switcher switcher (deviceManager, receiver, [&] (const juce::String& t) { toasts.add (t); });
    switcher.selectAsioOutputPair ("system", 1);

    ASSERT_TRUE (pumpUntil ([&] { return ! toasts.isEmpty(); }, 3000));
    // Exactly one toast: no failure may be reported before the channels have connected.
    EXPECT_EQ (toasts, juce::StringArray ({ juce::String::fromUTF8 (u8"耳机输出已切换：通道 3/4") }));
    EXPECT_EQ (deviceManager.getCurrentAudioDevice()->getActiveOutputChannels(), juce::BigInteger (0b1100));
}

//==============================================================================
namespace
{
    /** The pro type on a PipeWire server: three clients take audio in, two of them are sinks. A
        sink's client name is not always its description (the server numbers a clash). */
    struct SinkTest : public OutputTest
    {
        // Replaces the base SetUp without calling it, so JACK is registered once, inside the sink
        // layer, and ahead of ALSA.
        void SetUp() override
        {
            script.types["JACK"]["USB Headphones-61"].outputs = { "playback_FL", "playback_FR" };
            script.types["JACK"]["Plug-in Host"].outputs = { "in_1", "in_2" };
            script.types["JACK"]["Interface"].outputs = { "playback_FL", "playback_FR", "playback_RL", "playback_RR" };
            script.types["ALSA"]["Default ALSA Output"] = {};
            script.defaultIndex["ALSA"] = 0;

            // Each sink has a node name, a description, the client name under which the device
            // list knows it, and its channels. "Plug-in Host" is in the script but not here, which
            // is what keeps it out of the outputs.
            sinks.sinks = { { "phones", "USB Headphones", "USB Headphones-61", { "FL", "FR" } },
                            { "interface", "Interface", "Interface", { "FL", "FR", "RL", "RR" } } };
            // The default is given by node name and is the second sink, so a test can tell it from
            // simply taking the first.
            sinks.defaultNodeName = "interface";

            // The order the platform's device manager gives them on PipeWire: the sinks first.
            auto jack = std::make_unique<output::SinkDeviceType> (std::make_unique<ScriptedDeviceType> ("JACK", script),
                                                                  [this] { return answers ? std::optional (sinks) : std::nullopt; });
            // Taken before jack is moved away. The device manager owns the type from the next line
            // on, and this pointer only looks at it.
            sinkType = jack.get();
            deviceManager.addAudioDeviceType (output::guardDeviceType (std::move (jack)));
            deviceManager.addAudioDeviceType (std::make_unique<ScriptedDeviceType> ("ALSA", script));
        }

        // The query lambda reads these two members at each call, so a test changes the server's
        // reply by changing them. With answers false it returns nullopt, as if the server did not
        // reply.
        platform::AudioSinks sinks;
        bool answers = true;
        output::SinkDeviceType* sinkType = nullptr;
    };
} // namespace

TEST_F (SinkTest, OnlySinksAreOutputsAndAFirstStartOpensTheDefaultOne)
{
    EXPECT_EQ (open ({}, {}), "Interface");
    EXPECT_EQ (script.attempts, juce::StringArray ({ "JACK|Interface|256" })) << "through the pro type, with the server's block size";
    // The names follow the order of the sinks and not the alphabetical order of the unfiltered
    // list.
    EXPECT_EQ (sinkType->getDeviceNames (false), juce::StringArray ({ "USB Headphones-61", "Interface" }));
    // Names that are not sinks are refused here as well as left out of the list. The unique_ptr
    // frees the device if one is returned after all.
    EXPECT_EQ (std::unique_ptr<juce::AudioIODevice> (sinkType->createDevice ("Plug-in Host", {})), nullptr);

    const auto log = diagnostics::logFile ("tidelark_audio_diag.log").loadFileAsString();
    EXPECT_TRUE (log.startsWith ("default outputs:\n  Interface\n  Default ALSA Output\nall outputs:\n  [JACK] USB Headphones-61\n  [JACK] Interface\n"
                                 "  [ALSA] Default ALSA Output\ntries:\n  [JACK] Interface buffer=0: opened Interface\n"
                                 "target=Interface\ntargetType=JACK\nopened=Interface\n")) << log;

    // Each sink by its description and with the server's names of its channels; the one in use first.
    output::Switcher switcher (deviceManager, receiver, [&] (const juce::String& t) { toasts.add (t); });
    const auto dot = juce::String::fromUTF8 (u8" · ");
    juce::StringArray labels;

    for (auto& entry : switcher.buildOutputList())
        labels.add (entry.deviceName + "|" + juce::String (entry.pairIndex) + "|" + entry.label);

    // The first field is the client name used for opening, the last the label for the user: "USB
    // Headphones-61" is shown as "USB Headphones".
    EXPECT_EQ (labels.joinIntoString ("\n"), "Interface|0|Interface" + dot + "FL / FR\nInterface|1|Interface" + dot + "RL / RR\n"
                                              "USB Headphones-61|0|USB Headphones" + dot + "FL / FR");
}

TEST_F (SinkTest, ASinkIsSavedByItsNodeNameAndOpenedByItAgain)
{
    ASSERT_EQ (open ({}, {}), "Interface");

    output::Switcher switcher (deviceManager, receiver, [&] (const juce::String& t) { toasts.add (t); });
    switcher.selectAsioOutputPair ("USB Headphones-61", 0);

    EXPECT_EQ (toasts, juce::StringArray ({ juce::String::fromUTF8 (u8"耳机输出已切换：通道 1/2") }));
    EXPECT_EQ (output::loadDeviceSelection().outputType, "JACK");
    // The client name can get another number at the next start, so "phones", the node name, is
    // what goes into the file.
    EXPECT_EQ (output::loadDeviceSelection().outputDevice, "phones");

    // The next start: the same sink, wherever the server numbered its client this time.
    script.types["JACK"]["USB Headphones-72"] = script.types["JACK"]["USB Headphones-61"];
    script.types["JACK"].erase ("USB Headphones-61");
    sinks.sinks[0].deviceName = "USB Headphones-72";
    // Closed to stand for a fresh start. Nothing is rescanned by hand, so the opening has to find
    // the new client name itself.
    deviceManager.closeAudioDevice();

    // The saved node name goes in and the current client name comes out.
    EXPECT_EQ (open ("JACK", "phones"), "USB Headphones-72");
    EXPECT_EQ (currentType(), "JACK");
}

TEST_F (SinkTest, WhenTheServerDoesNotAnswerTheFrameworksListStands)
{
    answers = false;
    sinkType->scanForDevices();

    // Without an answer nothing is filtered: all three clients are listed, "Plug-in Host" among
    // them.
    EXPECT_EQ (sinkType->getDeviceNames (false), juce::StringArray ({ "Interface", "Plug-in Host", "USB Headphones-61" }));
    // A listed name still has no sink behind it, so callers must expect null here.
    EXPECT_EQ (sinkType->findByDeviceName ("Interface"), nullptr);
}

TEST (OutputServer, TheAudioLogNamesTheServerAndWhyPipeWireIsNotUsed)
{
    struct Case
    {
        platform::AudioServer server;
        const char* line;
    };

    // The values are the PipeWire flag, socket, library, latency and note, and empty ones are left
    // out of the line. Without PipeWire the socket moves behind the library, next to the note that
    // gives the reason.
    const Case cases[] = {
        { { true, "/run/user/1000/pipewire-0", "/usr/lib/x86_64-linux-gnu/pipewire-0.3/jack/libjack.so.0", "128/48000", {} },
          "SERVER name=PipeWire socket=/run/user/1000/pipewire-0 library=/usr/lib/x86_64-linux-gnu/pipewire-0.3/jack/libjack.so.0 latency=128/48000\n" },
        { { false, {}, "libjack.so.0", {}, {} }, "SERVER name=JACK library=libjack.so.0\n" },
        { { false, "/run/user/1000/pipewire-0", "libjack.so.0", {}, "PipeWire's JACK library is not installed" },
          "SERVER name=JACK library=libjack.so.0 socket=/run/user/1000/pipewire-0 note=PipeWire's JACK library is not installed\n" },
    };

    for (auto& c : cases)
        EXPECT_EQ (output::describeAudioServer (c.server), juce::String (c.line));
}

//==============================================================================
TEST (OutputLabels, PairEntries)
{
    struct Case
    {
        juce::StringArray channels;
        juce::StringArray labels;
    };

    const auto dot = juce::String::fromUTF8 (u8" · ");
    // Names that share a stem before their number are shortened, "Out 1" and "Out 2" to "Out 1/2";
    // others are joined, as in "Left / Right". A fifth channel without a partner is dropped, but a
    // lone channel still gives one entry. If a name is blank or missing, the label falls back to
    // the channel numbers.
    const Case cases[] = {
        { { "Out 1", "Out 2", "Out 3", "Out 4" }, { "Dev" + dot + "Out 1/2", "Dev" + dot + "Out 3/4" } },
        { { "Left", "Right" }, { "Dev" + dot + "Left / Right" } },
        { { "Mono" }, { "Dev" + dot + juce::String::fromUTF8 (u8"通道 1/2") } },
        { { "1", "2", "3", "4", "5" }, { "Dev" + dot + "1 / 2", "Dev" + dot + "3 / 4" } },
        { { " ", "Out 2" }, { "Dev" + dot + juce::String::fromUTF8 (u8"通道 1/2") } },
    };

    for (auto& c : cases)
    {
        juce::Array<output::OutputEntry> list;
        output::appendPairEntries (list, "Dev", c.channels);
        // An ASSERT and not an EXPECT, since the loop below indexes both lists by the same i.
        ASSERT_EQ (list.size(), c.labels.size()) << c.channels.joinIntoString (",");

        for (int i = 0; i < list.size(); ++i)
        {
            EXPECT_EQ (list[i].label, c.labels[i]);
            EXPECT_EQ (list[i].pairIndex, i);
        }
    }

    // Spaces before the digits go too, so "Out  3" becomes "Out". A name made of digits alone
    // becomes empty, which is why "1" and "2" above have no stem to share.
    const std::pair<const char*, const char*> strips[] = { { "Output 12", "Output" }, { "12", "" }, { "L", "L" }, { "Out  3", "Out" } };

    for (auto& [in, out] : strips)
        EXPECT_EQ (output::stripTrailingDigits (in), juce::String (out)) << in;

    // The mask is binary text with the lowest channel on the right: two ones followed by two zeros
    // for each pair before it, so pair 2 is "11" and "0000".
    EXPECT_EQ (output::channelMask (0), "11");
    EXPECT_EQ (output::channelMask (2), "110000");
}

TEST (OutputSettings, ThePairIsReadWithinItsRange)
{
    const SettingsSandbox env ("tidelark-output");
    // Numbers are held between 0 and 63 and lose their fraction, so 99 gives 63 and 1.5 gives 1. A
    // number written as a string, a file that is not an object and text that is not JSON all give
    // 0.
    const std::pair<const char*, int> cases[] = {
        { "{\"asioOutputPair\": -3}", 0 },
        { "{\"asioOutputPair\": 2}", 2 },
        { "{\"asioOutputPair\": 99}", 63 },
        { "{\"asioOutputPair\": \"2\"}", 0 },
        { "{\"asioOutputPair\": 1.5}", 1 },
        { "[1, 2]", 0 },
        { "not json", 0 },
    };

    for (auto& [text, pair] : cases)
    {
        // No setting has been saved in this sandbox yet, so the folder is created before the file
        // is written into it.
        env.settingsFile ("devices.json").getParentDirectory().createDirectory();
        env.settingsFile ("devices.json").replaceWithText (text);
        EXPECT_EQ (output::loadAsioOutputPair(), pair) << text;
    }

    env.settingsFile ("devices.json").deleteFile();
    // A missing file reads as pair 0 and no device, the same empty choice that the first-start
    // tests pass to open().
    EXPECT_EQ (output::loadAsioOutputPair(), 0);
    EXPECT_TRUE (output::loadDeviceSelection().outputDevice.isEmpty());
}
