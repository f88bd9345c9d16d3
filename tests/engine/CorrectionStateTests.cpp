/*
 * Checks how a headphone curve, the master switch, the switches for modes A and B and the safe
 * headroom together set the monitor level. The tests call the setters of CorrectionState and read
 * the outcome from the shared engine, the toasts, the settings file and the log. Where sound
 * matters, a sine is sent through that same engine and its level compared with a reading taken
 * before the curve was applied, so the engine's fixed gains cancel out. A restart is played by a
 * second receiver, engine and state in the same sandbox, where loadCorrection reads what the first
 * state saved.
 */
#include "files/DiagnosticLog.h"
#include "EngineFixture.h"
#include "files/SettingsFile.h"
#include "engine/CorrectionState.h"
#include "platform/Utf8.h"
#include "support/SettingsSandbox.h"

namespace
{
    // A -6.2 dB preamp in front of a 0 dB peak: the level drop alone, no change of tone.
    const char* const flatCurve = "Preamp: -6.2 dB\nFilter 1: ON PK Fc 1000 Hz Gain 0 dB Q 1\n";
    // A real boost at 1 kHz, to see whether anything is filtered.
    const char* const boostCurve = "Preamp: -6 dB\nFilter 1: ON PK Fc 1000 Hz Gain 6 dB Q 1\n";

    struct CorrectionTest : public ::testing::Test, public EngineFixture
    {
        CorrectionTest() { tap = addTap (1, 2, 6); } // the broadcast channel: heard in both modes

        /** The output's level in dB for a steady 1 kHz sine of amplitude 0.5, after settling. */
        float outputDb()
        {
            float peak = 0.0f;

            // The first four blocks (1024 frames, about 21 ms at 48 kHz) only let the level
            // settle; the peak comes from the last four.
            for (int block = 0; block < 8; ++block)
            {
                std::vector<float> sine (512);

                // Interleaved stereo: frame i fills samples 2i and 2i + 1 with the same value, so
                // 256 frames need 512 floats.
                for (int i = 0; i < 256; ++i)
                    sine[(size_t) (2 * i)] = sine[(size_t) (2 * i + 1)]
                        = 0.5f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * 1000.0 * (double) (phase + i) / 48000.0);

                // Carried on across blocks and calls. A period is 48 frames and 256 is not a
                // multiple of that, so starting each block at phase 0 would put a step into the
                // sine and disturb the reading.
                phase += 256;
                push (tap, sine);
                const auto out = render (256);

                // With 48 samples to a period, one falls at most 3.75 degrees from the crest, so a
                // sampled peak reads less than 0.02 dB low whatever phase shift a filter adds.
                if (block >= 4)
                    peak = std::max (peak, out.getMagnitude (0, 0, 256));
            }

            return juce::Decibels::gainToDecibels (peak);
        }

        juce::File file() const { return sandbox.settingsFile ("headphoneCorrection.json"); }

        // Members are built in this order and destroyed in reverse, so the sandbox is there before
        // the state and outlasts it, as does the toast list that the state's callback writes to.
        SettingsSandbox sandbox { "tidelark-correction" };
        ChannelState* tap = nullptr;
        int64_t phase = 0;
        juce::StringArray toasts;
        CorrectionState state { engine, [this] (const juce::String& t) { toasts.add (t); } };
    };
} // namespace

TEST_F (CorrectionTest, SafeHeadroomDropsAndRestoresTheLevelInModeA)
{
    engine.liveMode = true;
    const float plain = outputDb();

    state.applyCorrectionCurve ("HD 600", flatCurve);
    EXPECT_EQ (toasts.strings.getLast(), utf8 (u8"耳机校正已加载：HD 600"));
    state.setCorrectionMaster (true);
    state.setCorrectionEnabled (true, true);
    EXPECT_EQ (toasts.strings.getLast(), utf8 (u8"耳机校正已开启：Safe Headroom 使监听音量降低 6.2 dB，推子已体现"));
    EXPECT_NEAR (outputDb(), plain - 6.2f, 0.02f);
    // The user's master and the applied headroom are added, so the drop must be counted exactly
    // once: 0 + -6.2 passes, -6.2 + -6.2 would not.
    EXPECT_NEAR (engine.masterDbA + engine.headroomAppliedA, -6.2, 1e-4) << "the A master fader shows the drop";

    state.setCorrectionEnabled (true, false);
    EXPECT_EQ (toasts.strings.getLast(), utf8 (u8"耳机校正已关闭，监听音量已恢复"));
    EXPECT_NEAR (outputDb(), plain, 0.02f);
    EXPECT_EQ (engine.masterDbA.load(), 0.0f);

    const auto log = diagnostics::logFile ("hp_save.log").loadFileAsString();
    // Only the end of the log is compared, as earlier changes leave lines of their own. The test
    // never sets safe, so safe=1 also shows that the headroom is on by default.
    EXPECT_TRUE (log.endsWith ("SAVE model=HD 600 A=0 B=0 master=1 safe=1\n")) << log;
}

TEST_F (CorrectionTest, WithTheMasterSwitchOffNothingIsFiltered)
{
    const float plain = outputDb();
    state.applyCorrectionCurve ("Boost", boostCurve);
    // Mode B is switched on while the master switch is still off, so the toast reports a drop of
    // 0.0 dB although the curve's preamp is -6 dB.
    state.setCorrectionEnabled (false, true);
    EXPECT_EQ (toasts.strings.getLast(), utf8 (u8"耳机校正已开启：Safe Headroom 使监听音量降低 0.0 dB，推子已体现"));
    EXPECT_NEAR (outputDb(), plain, 0.01f);

    state.setCorrectionMaster (true);
    // The drop and the boost must arrive together: either one alone would leave the level 6 dB
    // off.
    EXPECT_NEAR (outputDb(), plain - 6.0f + 6.0f, 0.1f) << "-6 dB preamp, +6 dB at 1 kHz";
}

TEST_F (CorrectionTest, SafeHeadroomOffRaisesTheOutputAndRestoresTheMaster)
{
    engine.masterDbB = -3.0f;
    const float plain = outputDb();
    state.applyCorrectionCurve ("HD 600", flatCurve);
    state.setCorrectionMaster (true);
    state.setCorrectionEnabled (false, true);
    EXPECT_NEAR (outputDb(), plain - 6.2f, 0.02f);
    EXPECT_EQ (engine.savedMasterDbB.load(), -3.0);

    // The correction itself stays on. Only the 6.2 dB drop goes, and the user's -3 dB must come
    // through unchanged.
    state.setSafeHeadroom (false);
    EXPECT_EQ (toasts.strings.getLast(), utf8 (u8"Safe Headroom 已关闭：加载曲线不再改变监听音量"));
    EXPECT_NEAR (outputDb(), plain, 0.02f) << "up by |preamp|";
    EXPECT_EQ (engine.masterDbB.load(), -3.0f);
}

TEST_F (CorrectionTest, EndingTheHeadroomAfterStartUpNeverJumpsUp)
{
    // Start-up: the saved correction is loaded before the pages restore the user's master.
    state.applyCorrectionCurve ("HD 600", flatCurve);
    state.setCorrectionMaster (true);
    state.setCorrectionEnabled (false, true);

    UdpReceiver receiver2 ({}, false);
    MixerEngine engine2 (receiver2);
    CorrectionState restarted (engine2, [] (const juce::String&) {});
    restarted.loadCorrection();
    // The expected value is a float widened to double, because -6.2f is not the same number as the
    // double -6.2 and an exact comparison with that would fail.
    EXPECT_EQ (engine2.headroomAppliedB.load(), (double) -6.2f);
    engine2.masterDbB = -20.0f; // the monitor page restores the user's level

    // Ending the headroom must respect a master changed since loading; putting back the earlier 0
    // dB would make the monitor 20 dB louder at once.
    restarted.setCorrectionMaster (false);
    EXPECT_EQ (engine2.masterDbB.load(), -20.0f) << "not up to the 0 dB saved before the page restored -20";
}

TEST_F (CorrectionTest, ARestartRestoresEverything)
{
    state.applyCorrectionCurve (utf8 (u8"森海塞尔 HD 600"), flatCurve);
    state.setCorrectionMaster (true);
    state.setSafeHeadroom (true);
    // A ends on and B off, so a load that mixed up the two modes would show.
    state.setCorrectionEnabled (true, true);
    state.setCorrectionEnabled (false, false);

    const auto text = file().loadFileAsString();
    EXPECT_LT (text.indexOf ("\"model\""), text.indexOf ("\"curveText\""));
    EXPECT_LT (text.indexOf ("\"curveText\""), text.indexOf ("\"master\""));
    EXPECT_LT (text.indexOf ("\"safeHeadroom\""), text.indexOf ("\"enabledA\""));
    // Line breaks inside the curve text are escaped in JSON, so a match here comes from the file's
    // own line ends.
    EXPECT_TRUE (text.contains ("\r\n"));

    UdpReceiver receiver2 ({}, false);
    MixerEngine engine2 (receiver2);
    CorrectionState restarted (engine2, [] (const juce::String&) {});
    restarted.loadCorrection();

    EXPECT_EQ (restarted.correctionModel, utf8 (u8"森海塞尔 HD 600"));
    EXPECT_EQ (restarted.correctionCurveText, juce::String (flatCurve));
    EXPECT_TRUE (engine2.correctionMaster && engine2.safeHeadroom && engine2.correctionEnabledA);
    EXPECT_FALSE (engine2.correctionEnabledB);
    EXPECT_EQ (engine2.headroomAppliedA.load(), (double) -6.2f);
    EXPECT_EQ (engine2.headroomAppliedB.load(), 0.0);
}

TEST_F (CorrectionTest, MissingKeysTakeTheirDefaultsAndBadCurvesChangeNothing)
{
    // Nothing has been saved in this test yet, so the folder is made before the file is written by
    // hand.
    file().getParentDirectory().createDirectory();
    auto* object = new juce::DynamicObject();
    object->setProperty ("model", "M");
    object->setProperty ("curveText", flatCurve);
    object->setProperty ("master", true);
    object->setProperty ("enabledB", true);
    // The var takes over the reference-counted object, so the raw pointer must not be used after
    // this call; the second file gets a new object.
    settings::write (file(), juce::var (object));

    state.loadCorrection();
    EXPECT_TRUE (engine.safeHeadroom) << "a missing safeHeadroom loads as on";
    EXPECT_EQ (engine.headroomAppliedB.load(), (double) -6.2f);

    toasts.clear();
    const auto saved = file().loadFileAsString();
    // The preamp line is valid but no filter follows. The whole text must be refused, or -3 dB
    // would replace the loaded -6.2 dB below.
    state.applyCorrectionCurve ("Broken", "Preamp: -3 dB\nnothing else");
    EXPECT_EQ (toasts, juce::StringArray ({ utf8 (u8"耳机曲线解析失败，请检查文件格式") }));
    EXPECT_EQ (state.correctionModel, "M");
    EXPECT_EQ (engine.correction.spec.preampDb, -6.2f);
    EXPECT_EQ (file().loadFileAsString(), saved);

    // A file with a curve that does not parse: model and text kept, correction stays off.
    object = new juce::DynamicObject();
    object->setProperty ("model", "Bad");
    object->setProperty ("curveText", "garbage");
    object->setProperty ("master", true);
    settings::write (file(), juce::var (object));

    UdpReceiver receiver2 ({}, false);
    MixerEngine engine2 (receiver2);
    CorrectionState restarted (engine2, [] (const juce::String&) {});
    restarted.loadCorrection();
    EXPECT_EQ (restarted.correctionModel, "Bad");
    // The file asks for the master switch on, but without a usable curve it must load as off.
    EXPECT_FALSE (engine2.correctionMaster);
    EXPECT_FALSE (engine2.correction.hasCurve());
}

TEST_F (CorrectionTest, APreampAboveZeroNeverRaisesTheLevel)
{
    const float plain = outputDb();
    state.applyCorrectionCurve ("Hot", "Preamp: +40 dB\nFilter 1: ON PK Fc 1000 Hz Gain 0 dB Q 1\n");
    state.setCorrectionMaster (true);
    state.setCorrectionEnabled (false, true);

    EXPECT_EQ (toasts.strings.getLast(), utf8 (u8"耳机校正已开启：Safe Headroom 使监听音量降低 0.0 dB，推子已体现"));
    EXPECT_EQ (engine.headroomAppliedB.load(), 0.0);
    EXPECT_EQ (engine.masterDbB.load(), 0.0f);
    EXPECT_NEAR (outputDb(), plain, 0.02f) << "held at 0 dB, the preamp neither raises nor lowers";

    state.setSafeHeadroom (false);
    // Switching the headroom off raised the level by the preamp's size in the -6.2 dB case; with
    // the preamp held at 0 dB there is nothing to give back.
    EXPECT_NEAR (outputDb(), plain, 0.02f);
}

TEST_F (CorrectionTest, ACurveLongerThanTheSectionLimitIsReported)
{
    juce::StringArray lines { "Preamp: -6 dB" };

    // The centre frequencies run from 100 to 20099 Hz, all below the 24 kHz limit at 48 kHz, so
    // only the number of filters is out of the ordinary.
    for (int i = 0; i < 20000; ++i)
        lines.add ("Filter " + juce::String (i + 1) + ": ON PK Fc " + juce::String (100 + i) + " Hz Gain 0 dB Q 1");

    const auto text = lines.joinIntoString ("\n");

    state.applyCorrectionCurve ("Long", text);
    EXPECT_EQ (toasts.strings.getLast(), utf8 (u8"耳机校正已加载：Long（曲线有 20000 段，只使用前 64 段）"));
    EXPECT_EQ (engine.correction.getNumPlayingSections(), 64);

    state.applyCorrectionCurve ("Short", flatCurve);
    EXPECT_EQ (toasts.strings.getLast(), utf8 (u8"耳机校正已加载：Short")) << "a curve within the limit loads as before";

    // The saved long curve is cut and logged again at the next start, without a message.
    state.applyCorrectionCurve ("Long", text);
    UdpReceiver receiver2 ({}, false);
    MixerEngine engine2 (receiver2);
    juce::StringArray restartToasts;
    CorrectionState restarted (engine2, [&] (const juce::String& t) { restartToasts.add (t); });
    restarted.loadCorrection();
    EXPECT_EQ (engine2.correction.getNumPlayingSections(), 64);
    EXPECT_TRUE (restartToasts.isEmpty());

    const auto log = diagnostics::logFile ("hp_save.log").loadFileAsString();
    const auto logLines = juce::StringArray::fromLines (log);
    // Three lines: two from applying the long curve twice and one from the restarted load. The
    // short curve adds none.
    EXPECT_EQ (std::count (logLines.begin(), logLines.end(), "LIMIT model=Long filters=20000 used=64"), 3) << log;
}
