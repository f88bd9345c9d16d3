/*
 * Drives a real MixerEngine through MasterStrip objects and checks both directions. A test changes
 * the engine and calls refresh() so the strip picks the change up, or moves a control with a
 * synchronous notification so the engine has changed by the next line. Strips are locals of the
 * test body, so they are gone before the fixture's engine they work on.
 */
#include "files/DiagnosticLog.h"
#include "engine/CorrectionState.h"
#include "support/SettingsSandbox.h"
#include "ui/MasterStrip.h"

#include <gtest/gtest.h>

namespace
{
    // Member order matters: the sandbox comes first so that the settings folder is in place before
    // the receiver and engine exist, and the engine follows the receiver it is built from.
    struct MasterStripTest : public ::testing::Test
    {
        // The whole drop comes from the -6 dB figure, as the one filter has a gain of 0.
        void installSixDbDrop()
        {
            engine.correction.rebuildFilters ({ -6.0f, { FilterSpec { "PK", 1000.0f, 0.0f, 1.0f } } });
            engine.setCorrectionMaster (true);
            engine.setCorrectionEnabledB (true);
        }

        // Sends two press and release pairs straight to the fader. Both events carry a click count
        // of 1 and mouseDoubleClick is not called, so the fader has to recognise the pair from the
        // presses themselves.
        void doublePress (GrabFader& fader)
        {
            // Worked out once from the present value, so the press lands on the thumb and not
            // elsewhere on the track.
            const float y = FaderTravel::thumbY (dbToFaderPos (fader.getValue()), (float) fader.getHeight());
            auto event = [&] (juce::ModifierKeys mods)
            {
                return juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), { 20.0f, y }, mods, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, &fader, &fader,
                                         juce::Time::getCurrentTime(), { 20.0f, y }, juce::Time::getCurrentTime(), 1, false);
            };

            for (int i = 0; i < 2; ++i)
            {
                fader.mouseDown (event (juce::ModifierKeys::leftButtonModifier));
                fader.mouseUp (event ({}));
            }
        }

        SettingsSandbox sandbox { "tidelark-master" };
        UdpReceiver receiver { {}, false };
        MixerEngine engine { receiver };
    };
} // namespace

TEST_F (MasterStripTest, TheFaderShowsTheDropAndIsCappedWhileItLasts)
{
    MasterStrip strip (engine, [] (float) {}, true, false, false);
    strip.setSize (120, 560);
    installSixDbDrop();
    strip.refresh();

    EXPECT_DOUBLE_EQ (strip.getFader().getValue(), -6.0);
    EXPECT_TRUE (strip.isCapped());
    EXPECT_NEAR (strip.getFader().getMaximum(), -6.0, 1e-9);

    // 3 lies above the maximum of -6, so the slider itself holds the value at its upper end.
    strip.getFader().setValue (3.0, juce::sendNotificationSync);
    EXPECT_DOUBLE_EQ (strip.getFader().getValue(), -6.0) << "it cannot be raised past the drop";

    // With a drop of -6 dB, a fader at -10 means a master of -10 + 6 = -4.
    strip.getFader().setValue (-10.0, juce::sendNotificationSync);
    EXPECT_NEAR (engine.masterDbB.load(), -4.0f, 1e-5f) << "the master is the fader minus the headroom";

    // The usual target of 0 dB is out of reach here, being above the maximum.
    doublePress (strip.getFader());
    EXPECT_DOUBLE_EQ (strip.getFader().getValue(), -6.0) << "a double press goes to the cap";

    engine.setCorrectionEnabledB (false);
    strip.refresh();
    EXPECT_FALSE (strip.isCapped());
    EXPECT_EQ (strip.getFader().getMaximum(), 12.0);
    EXPECT_NEAR (strip.getFader().getValue(), engine.masterDbB.load(), 0.05) << "the fader follows the level the engine restores";

    // Moves away from 0 first, so that the return to 0 can be seen.
    strip.getFader().setValue (-20.0, juce::sendNotificationSync);
    doublePress (strip.getFader());
    EXPECT_DOUBLE_EQ (strip.getFader().getValue(), 0.0) << "without the drop a double press returns to 0 dB";
    EXPECT_EQ (engine.masterDbB.load(), 0.0f);
}

TEST_F (MasterStripTest, TheToggleNeedsACurveAndWorksItsMode)
{
    MasterStrip strip (engine, {}, false, true, true);
    strip.setSize (120, 452);
    strip.refresh();

    auto& toggle = strip.getCorrectionToggle();
    EXPECT_FALSE (toggle.isEnabled());

    // The look is checked by one pixel of a snapshot at scale 1. 0x22 is 34, so a red value from
    // 27 to 41 passes, and red and blue may differ by 4 at most.
    const auto grey = toggle.createComponentSnapshot (toggle.getLocalBounds(), true, 1.0f).getPixelAt (5, 15);
    EXPECT_LT (std::abs (grey.getRed() - 0x22), 8) << grey.toString();
    EXPECT_LE (std::abs (grey.getRed() - grey.getBlue()), 4) << "grey, no orange";

    // Installs a curve without switching the correction on: having a curve is enough to enable the
    // toggle.
    engine.correction.rebuildFilters ({ -3.0f, { FilterSpec { "PK", 1000.0f, 2.0f, 1.0f } } });
    strip.refresh();
    ASSERT_TRUE (toggle.isEnabled());

    juce::Array<std::pair<bool, bool>> calls;
    strip.onCorrectionToggled = [&] (bool live, bool state) { calls.add ({ live, state }); };
    // triggerClick() only posts a message, so nothing has happened until the dispatch loop on the
    // next line has run.
    toggle.triggerClick();
    juce::MessageManager::getInstance()->runDispatchLoopUntil (50);

    EXPECT_TRUE (engine.correctionEnabledA);
    EXPECT_EQ (calls.size(), 1);
    // juce::Array returns a default pair for an index out of range, so this fails cleanly when no
    // call was made.
    EXPECT_TRUE (calls[0].first && calls[0].second);
    EXPECT_TRUE (diagnostics::logFile ("hp_save.log").loadFileAsString().contains ("CLICK mode=1 state=1 cbSet=1\n"));

    const auto on = toggle.createComponentSnapshot (toggle.getLocalBounds(), true, 1.0f).getPixelAt (5, 15);
    EXPECT_GT (on.getRed(), on.getBlue() + 20) << "orange when on: " << on.toString();
}

TEST_F (MasterStripTest, TheLiveLayoutIsCompact)
{
    // Both strips share an engine and get the same size, so the differences in layout come from
    // the constructor arguments alone.
    MasterStrip live (engine, {}, false, true, true), monitor (engine, [] (float) {}, true, false, false);

    for (auto* s : { &live, &monitor })
        s->setSize (120, 452);

    EXPECT_TRUE (live.getMuteButton().getBounds().isEmpty());
    EXPECT_TRUE (live.getPanSlider().getBounds().isEmpty());
    EXPECT_EQ (live.getBalanceSlider().getParentComponent(), nullptr);
    EXPECT_EQ (live.getCorrectionToggle().getY(), 54);
    EXPECT_EQ (live.getFader().getY(), 96);

    // The mute button ends at 92 + 30 = 122, which leaves 8 pixels before the toggle at 130.
    EXPECT_EQ (monitor.getMuteButton().getBounds(), juce::Rectangle<int> (12, 92, 96, 30));
    EXPECT_EQ (monitor.getCorrectionToggle().getY(), 130);
    EXPECT_EQ (monitor.getFader().getY(), 214);

    // "PAN" is painted on the monitor strip only.
    auto goldPixels = [] (MasterStrip& s)
    {
        const auto image = s.createComponentSnapshot ({ 0, 168, 120, 14 }, true, 1.0f);
        // Counts pixels with red above 150 and blue below 130: (200, 160, 90) counts, while white
        // and neutral grey do not.
        int n = 0;

        for (int y = 0; y < image.getHeight(); ++y)
            for (int x = 0; x < 84; ++x) // the scale's labels start at x = 88
                n += image.getPixelAt (x, y).getRed() > 150 && image.getPixelAt (x, y).getBlue() < 130 ? 1 : 0;

        return n;
    };

    EXPECT_EQ (goldPixels (live), 0);
    EXPECT_GT (goldPixels (monitor), 5);
}

TEST_F (MasterStripTest, TheBalanceSliderCallsItsHandler)
{
    juce::Array<float> balances;
    int changes = 0;
    MasterStrip strip (engine, [&] (float db) { balances.add (db); }, true, false, false);
    strip.onChange = [&] { ++changes; };

    strip.getBalanceSlider().setValue (-2.5, juce::sendNotificationSync);
    // -2.5 is exact in binary, so the conversion from the slider's double to float allows a plain
    // comparison.
    EXPECT_EQ (balances, juce::Array<float> ({ -2.5f }));
    EXPECT_EQ (changes, 1);

    strip.getMuteButton().setToggleState (true, juce::sendNotificationSync);
    EXPECT_TRUE (engine.masterMutedB);
    strip.getPanSlider().setValue (0.4, juce::sendNotificationSync);
    EXPECT_FLOAT_EQ (engine.masterPan.load(), 0.4f);
    // One change each for the balance, the mute and the pan.
    EXPECT_EQ (changes, 3);
}
