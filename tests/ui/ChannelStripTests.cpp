/*
 * Tests the channel strip's look, its value line, its fader and its drag gestures. A strip shows a
 * channel record that other code may change: a periodic refresh copies the record into the
 * controls silently, while a user's edit goes the other way, writes the record and calls onChange.
 * On the live page a fader edit also sends the stream gain to the tap's control port. Drags on the
 * strip itself are reported through onReorderDrag as numbered phases. The tests call refresh()
 * themselves or pump messages until the strip's timer has done it.
 */
#include "platform/Utf8.h"
#include "support/TestTap.h"
#include "ui/ChannelStrip.h"

#include <gtest/gtest.h>

namespace
{
    struct StripTest : public ::testing::Test
    {
        ChannelState& channel (int n, int role)
        {
            // The number becomes a 32-digit hex id, so channel 4 gets 31 zeros and a 4. Asking for
            // the same number again returns the record that already exists.
            auto* c = receiver.getOrCreateChannel (wire::textToId (juce::String::toHexString (n).paddedLeft ('0', 32)), 1, 48000.0);
            c->role = role;
            c->isBroadcast = role == 6;
            return *c;
        }

        // The receiver must be declared before the engine, which is built from it and has to be
        // destroyed first.
        UdpReceiver receiver { { findFreeUdpPort(), findFreeUdpPort() } };
        MixerEngine engine { receiver };
    };

    /** Counts lit segments of a meter drawn into an image (sampling each segment's centre). */
    int litSegments (float levelDb, float height)
    {
        juce::Image image (juce::Image::ARGB, 12, (int) height, true);
        {
            // The inner scope ends the Graphics object before any pixel is read, so that all
            // drawing has reached the image.
            juce::Graphics g (image);
            ChannelStrip::drawLevelMeter (g, levelDb, 0.0f, 0.0f, 12.0f, height);
        }

        // These counts must match the meter's own: 22 segments from 240 px up, 14 below. At 240 px
        // one segment is about 10.9 px high.
        const int segments = height >= 240.0f ? 22 : 14;
        const float pitch = height / (float) segments;
        int lit = 0;

        for (int i = 0; i < segments; ++i)
        {
            // Segment 0 is at the bottom, so y is counted up from the lower edge. Any colour other
            // than the unlit grey counts as lit.
            const auto c = image.getPixelAt (6, (int) (height - ((float) i + 0.5f) * pitch));
            lit += c != juce::Colour (0xFF383636) ? 1 : 0;
        }

        return lit;
    }
} // namespace

TEST (ChannelStripLook, RoleBadges)
{
    const std::tuple<int, const char*, juce::uint32> roles[] = {
        { 0, u8"其他", 0xFFC4C6CE }, { 1, u8"人声", 0xFFE69D28 }, { 2, u8"人声", 0xFFE69D28 }, { 3, u8"人声", 0xFFE69D28 }, { 4, u8"效果", 0xFF5AA8C7 },
        { 5, u8"伴奏", 0xFF8F9F6A }, { 6, u8"参考", 0xFF8F7FD0 }, { 7, u8"其他", 0xFFC4C6CE }, { 8, u8"其他", 0xFFC4C6CE },
    };

    for (auto& [role, label, colour] : roles)
    {
        EXPECT_EQ (ChannelStrip::roleName (role), utf8 (label)) << role;
        EXPECT_EQ (ChannelStrip::roleColour (role), juce::Colour (colour)) << role;
    }
}

TEST (ChannelStripLook, MeterSegments)
{
    // Each case is level, height and lit segments. The scale runs from -60 to 0 dB and is clipped
    // at both ends, so -30 dB lights half: 11 of 22, or 7 of 14 at 239 px.
    const std::tuple<float, float, int> cases[] = {
        { -60.0f, 240.0f, 0 }, { -80.0f, 240.0f, 0 }, { 0.0f, 240.0f, 22 }, { 6.0f, 240.0f, 22 },
        { -30.0f, 240.0f, 11 }, { -30.0f, 239.0f, 7 }, { 0.0f, 239.0f, 14 }, { -60.0f, 100.0f, 0 },
    };

    for (auto& [level, height, lit] : cases)
        EXPECT_EQ (litSegments (level, height), lit) << level << " dB, " << height << " px";
}

TEST_F (StripTest, ValueLinesOnBothPages)
{
    auto& vocal = channel (1, 1);
    auto& bus = channel (2, 6);
    vocal.streamDb = 0.0f;
    vocal.monitorDb = -3.5f;
    bus.streamDb = -2.0f;

    ChannelStrip liveVocal (vocal, receiver, engine, true), liveBus (bus, receiver, engine, true), monitorVocal (vocal, receiver, engine, false);

    // No message loop runs in this test, so the strips have to be refreshed by hand before their
    // labels are read.
    for (auto* s : { &liveVocal, &liveBus, &monitorVocal })
        s->refresh();

    EXPECT_EQ (liveVocal.getValueLabel().getText(), utf8 (u8"直播增益 0.0 dB"));
    EXPECT_EQ (liveBus.getValueLabel().getText(), utf8 (u8"直播间 -2.0 dB"));
    EXPECT_EQ (monitorVocal.getValueLabel().getText(), utf8 (u8"监听 -3.5 dB"));

    // In A mode a monitor strip of a track (not the bus) works on the stream gain too.
    engine.liveMode = true;
    // The record is unchanged; the mode alone switches the line from the monitor gain of -3.5 dB
    // to the stream gain of 0.0 dB.
    monitorVocal.refresh();
    EXPECT_EQ (monitorVocal.getValueLabel().getText(), utf8 (u8"直播增益 0.0 dB"));
}

TEST_F (StripTest, ChangesMadeElsewhereMoveTheFaderWithoutOnChange)
{
    auto& vocal = channel (3, 1);
    ChannelStrip strip (vocal, receiver, engine, false);
    int changes = 0;
    strip.onChange = [&] { ++changes; };

    vocal.monitorDb = -12.0f;
    vocal.muted = true;
    EXPECT_TRUE (pumpUntil ([&] { return strip.getFader().getValue() == -12.0; }, 200)) << "within one 33 ms refresh";
    EXPECT_TRUE (strip.getMuteButton().getToggleState());

    // This is 0.04 dB away from the fader's value, below the 0.05 dB needed to move it. The label
    // would read -12.0 either way, so the fader check is the one that tells.
    vocal.monitorDb = -12.04f;
    strip.refresh();
    EXPECT_EQ (strip.getFader().getValue(), -12.0) << "changes under 0.05 dB leave the fader";
    EXPECT_EQ (strip.getValueLabel().getText(), utf8 (u8"监听 -12.0 dB"));
    EXPECT_EQ (changes, 0);

    // The user's edits write the record and report.
    strip.getPanSlider().setValue (0.5, juce::sendNotificationSync);
    EXPECT_EQ (vocal.pan.load(), 0.5f);
    strip.getFader().setValue (-6.0, juce::sendNotificationSync);
    EXPECT_EQ (vocal.monitorDb.load(), -6.0f);
    EXPECT_TRUE (vocal.monitorDbSet);
    EXPECT_EQ (changes, 2);
}

TEST_F (StripTest, ALiveFaderDragSendsOneStreamGainPerChangedValue)
{
    TestTap tap (juce::String::toHexString (4).paddedLeft ('0', 32));
    auto& vocal = channel (4, 1);
    // Stream gains go to the record's control port, so this routes them to the test tap.
    vocal.controlPort = tap.getPort();

    ChannelStrip strip (vocal, receiver, engine, true);
    // The strip needs a size before the fader has a height, and the thumb position below is
    // computed from that height.
    strip.setSize (120, 500);
    int changes = 0;
    strip.onChange = [&] { ++changes; };
    auto& fader = strip.getFader();
    const float h = (float) fader.getHeight();
    // The press has to land on the thumb where it currently stands, so the value is turned into a
    // fader position and then into a y coordinate.
    const float thumb = FaderTravel::thumbY (dbToFaderPos (fader.getValue()), h);

    auto event = [&] (float y)
    {
        return juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), { 20.0f, y }, juce::ModifierKeys::leftButtonModifier, 1.0f, 0.0f, 0.0f, 0.0f,
                                 0.0f, &fader, &fader, juce::Time::getCurrentTime(), { 20.0f, thumb }, juce::Time::getCurrentTime(), 1, false);
    };

    fader.mouseDown (event (thumb));

    // The repeated 5 px offset gives the same value twice and must not send twice. The test
    // compares messages with reported changes and so needs no fixed count for the tiny 0.2 px
    // move.
    for (float y : { thumb - 5.0f, thumb - 5.0f, thumb - 10.0f, thumb - 10.2f, thumb - 30.0f })
        fader.mouseDrag (event (y));

    fader.mouseUp (event (thumb - 30.0f));

    ASSERT_GT (changes, 0);
    EXPECT_TRUE (tap.waitFor ([] (auto& m) { return m.startsWith ("SET_STREAM_GAIN "); }, changes, 2000));
    // The wait above ends as soon as enough messages are in; these 200 ms let a surplus one arrive
    // and be counted.
    pumpUntil ([] { return false; }, 200);

    int sent = 0;

    for (auto& m : tap.getTexts())
        sent += m.startsWith ("SET_STREAM_GAIN ") ? 1 : 0;

    EXPECT_EQ (sent, changes);
    EXPECT_EQ (tap.getTexts().back(), "SET_STREAM_GAIN " + vocal.id + " " + juce::String (fader.getValue(), 2));
    EXPECT_FLOAT_EQ (vocal.streamDb.load(), (float) fader.getValue());
}

TEST_F (StripTest, ReorderDragsStartOnlyOnTheStripAfterSixPixels)
{
    auto& vocal = channel (5, 1);
    ChannelStrip strip (vocal, receiver, engine, false);
    strip.setSize (120, 500);
    juce::Array<int> phases;
    strip.onReorderDrag = [&] (int phase, const juce::MouseEvent&) { phases.add (phase); };

    auto event = [&] (juce::Component& target, juce::Point<float> at, juce::Point<float> down)
    {
        return juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), at, juce::ModifierKeys::leftButtonModifier, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f,
                                 &target, &target, juce::Time::getCurrentTime(), down, juce::Time::getCurrentTime(), 1, false);
    };

    const juce::Point<float> name (60.0f, 25.0f);
    strip.mouseDown (event (strip, name, name));
    strip.mouseDrag (event (strip, name + juce::Point<float> (6.0f, 0.0f), name));
    strip.mouseUp (event (strip, name + juce::Point<float> (6.0f, 0.0f), name));
    EXPECT_TRUE (phases.isEmpty()) << "six pixels are not enough";

    strip.mouseDown (event (strip, name, name));
    // A move of 5 px both ways is about 7.1 px in a straight line, so it passes the threshold
    // although neither axis does. This first drag reports the start (0) and a move (1), the next
    // another move, and the release 2.
    strip.mouseDrag (event (strip, name + juce::Point<float> (5.0f, 5.0f), name));
    strip.mouseDrag (event (strip, name + juce::Point<float> (20.0f, 0.0f), name));
    strip.mouseUp (event (strip, name + juce::Point<float> (20.0f, 0.0f), name));
    EXPECT_EQ (phases, juce::Array<int> ({ 0, 1, 1, 2 }));

    // Events that belong to the fader never start one.
    phases.clear();
    auto& fader = strip.getFader();
    // The strip gets these events with the fader as their component, as a parent listening to its
    // child would. The 60 px drag is far beyond the threshold, so only the event's component can
    // keep a reorder from starting.
    strip.mouseDown (event (fader, { 20.0f, 50.0f }, { 20.0f, 50.0f }));
    strip.mouseDrag (event (fader, { 80.0f, 50.0f }, { 20.0f, 50.0f }));
    strip.mouseUp (event (fader, { 80.0f, 50.0f }, { 20.0f, 50.0f }));
    EXPECT_TRUE (phases.isEmpty());
}
