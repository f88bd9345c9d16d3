/*
 * Checks the mapping between decibels and fader position, then the mouse behaviour of the fader
 * built on it. The mapping is tested alone at its breakpoints, between them and outside its range.
 * The mouse tests build a new rig, set a value without notification, and feed press, drag and
 * release straight into the fader's handlers. They then look at the value and at how often the
 * change callback ran, so silent moves and surplus callbacks are both caught.
 */
#include "ui/Faders.h"

#include <gtest/gtest.h>

#include <thread>

TEST (FaderLaw, BreakpointsAndWorkedValues)
{
    const std::pair<float, double> breakpoints[] = { { 0.08f, -60.0 }, { 0.16f, -48.0 }, { 0.26f, -36.0 }, { 0.40f, -24.0 },
                                                     { 0.60f, -12.0 }, { 0.82f, 0.0 },   { 0.92f, 6.0 },   { 1.00f, 12.0 } };

    // Compared with exact equality in both directions, so a breakpoint must come back as the
    // table's own number, without interpolation error.
    for (auto& [pos, db] : breakpoints)
    {
        EXPECT_EQ (dbToFaderPos (db), pos) << db;
        EXPECT_EQ (faderPosToDb (pos), db) << pos;
    }

    // Between breakpoints the law is linear. For example, -6 dB is halfway from -12 (0.60) to 0
    // (0.82), which gives 0.71, and -3 dB is three quarters of the way: 0.60 + 0.75 * 0.22 =
    // 0.765.
    const std::pair<double, float> worked[] = { { -6.0, 0.71f }, { -3.0, 0.765f }, { -18.0, 0.50f }, { 3.0, 0.87f } };

    for (auto& [db, pos] : worked)
    {
        EXPECT_NEAR (dbToFaderPos (db), pos, 1e-6f) << db;
        EXPECT_NEAR (faderPosToDb (pos), db, 1e-4) << pos;
    }

    EXPECT_EQ (dbToFaderPos (20.0), 1.0f);
    EXPECT_EQ (faderPosToDb (1.5f), 12.0);
    // The lowest segment drops 12 dB per 0.08 of travel, so going on from -60 dB at 0.08 down to 0
    // arrives at -72 dB.
    EXPECT_NEAR (faderPosToDb (0.0f), -72.0, 1e-4) << "the lowest segment extends below the travel";
    EXPECT_NEAR (dbToFaderPos (-72.0), 0.0f, 1e-6f);
}

namespace
{
    /** A fader in a bare parent, driven with synthesised mouse events. */
    struct FaderRig
    {
        FaderRig()
        {
            fader.configureAsLevelFader (0.0);
            fader.setBounds (0, 0, 40, 300);
            fader.onValueChange = [this] { ++changes; };
        }

        // Worked out from the current value at each call, so readings before and after a drag give
        // the distance moved. The 300 must match the height set in the constructor.
        float thumbY() const { return FaderTravel::thumbY (dbToFaderPos (fader.getValue()), 300.0f); }

        juce::MouseEvent event (float y, float downY, juce::ModifierKeys mods = juce::ModifierKeys::leftButtonModifier)
        {
            auto source = juce::Desktop::getInstance().getMainMouseSource();
            return juce::MouseEvent (source, { 20.0f, y }, mods, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, &fader, &fader, juce::Time::getCurrentTime(),
                                     { 20.0f, downY }, juce::Time::getCurrentTime(), 1, false);
        }

        // Remembers where the button went down, because later drag and release events carry that
        // point as well. Call it before drag() or release().
        void press (float y) { fader.mouseDown (event (y, y)); down = y; }
        void drag (float y) { fader.mouseDrag (event (y, down)); }
        void release (float y) { fader.mouseUp (event (y, down, {})); }

        GrabFader fader;
        int changes = 0;
        float down = 0.0f;
    };
} // namespace

TEST (GrabFader, APressFarFromTheThumbChangesNothing)
{
    FaderRig rig;
    rig.fader.setValue (-12.0, juce::dontSendNotification);
    rig.press (250.0f);
    rig.release (250.0f);
    EXPECT_EQ (rig.fader.getValue(), -12.0);
    EXPECT_EQ (rig.changes, 0);
}

TEST (GrabFader, DragsAreRelativeToWhereTheThumbWasGrabbed)
{
    FaderRig rig;
    rig.fader.setValue (-12.0, juce::dontSendNotification);
    const float before = rig.thumbY();

    // Grabbed 30 px above the thumb's centre, then moved 10 px further up.
    rig.press (before - 30.0f);
    rig.drag (before - 40.0f);
    rig.release (before - 40.0f);

    EXPECT_NEAR (rig.thumbY(), before - 10.0f, 0.5f) << "the thumb moved 10 px, not to the pointer";
    EXPECT_GT (rig.changes, 0);
}

TEST (GrabFader, DragsPastTheEndsStopThere)
{
    FaderRig rig;
    rig.press (rig.thumbY());
    rig.drag (-500.0f);
    EXPECT_EQ (rig.fader.getValue(), 12.0);
    const int changes = rig.changes;
    rig.drag (-600.0f);
    rig.drag (-700.0f);
    EXPECT_EQ (rig.changes, changes) << "no callbacks beyond the top";

    rig.drag (900.0f);
    EXPECT_EQ (rig.fader.getValue(), -60.0);
    const int atBottom = rig.changes;
    rig.drag (1000.0f);
    EXPECT_EQ (rig.changes, atBottom);
    rig.release (1000.0f);
}

TEST (GrabFader, DoublePressReturnsToZeroUnlessMovedOrSlow)
{
    struct Case
    {
        int gapMs;
        float secondMove;
        bool resets;
    };

    // Together the cases place the time limit between 300 and 500 ms and the movement limit
    // between 3 and 5 px.
    const Case cases[] = { { 300, 0.0f, true }, { 300, 3.0f, true }, { 300, 5.0f, false }, { 500, 0.0f, false } };

    for (auto& c : cases)
    {
        FaderRig rig;
        rig.fader.setValue (-20.0, juce::dontSendNotification);
        const float y = rig.thumbY();

        rig.press (y);
        rig.release (y);
        // The events are stamped with the current time, so the gap has to really pass.
        std::this_thread::sleep_for (std::chrono::milliseconds (c.gapMs));
        rig.press (y);

        if (c.secondMove != 0.0f)
            rig.drag (y - c.secondMove);

        rig.release (y - c.secondMove);

        if (c.resets)
            EXPECT_EQ (rig.fader.getValue(), 0.0) << c.gapMs << " ms, moved " << c.secondMove;
        else
            EXPECT_NE (rig.fader.getValue(), 0.0) << c.gapMs << " ms, moved " << c.secondMove;

        if (c.secondMove >= 5.0f)
            EXPECT_GT (rig.fader.getValue(), -20.0) << "the dragged value is kept";
    }
}

TEST (GrabFader, TheRightButtonDoesNothing)
{
    FaderRig rig;
    rig.fader.setValue (-6.0, juce::dontSendNotification);
    const auto right = juce::ModifierKeys::rightButtonModifier;
    // Calls the handlers directly because press() and drag() use the left button.
    rig.fader.mouseDown (rig.event (rig.thumbY(), rig.thumbY(), right));
    rig.fader.mouseDrag (rig.event (10.0f, rig.thumbY(), right));
    rig.fader.mouseUp (rig.event (10.0f, rig.thumbY(), {}));
    EXPECT_EQ (rig.fader.getValue(), -6.0);
    EXPECT_EQ (rig.changes, 0);
}
