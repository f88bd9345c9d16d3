/*
 * Draws one mixer channel and lets the user edit it. Control callbacks write straight into the
 * shared channel record, or also send a stream gain through the receiver, and then call onChange.
 * In the other direction, refresh copies the record back into the controls without notifications
 * and repaints only the lamps or meters whose drawn state changed. Live page and live mode decide
 * which level the fader edits and which levels the meters show. Mouse drags on the strip's own
 * surface are passed on as reorder phases 0 (start), 1 (move) and 2 (end).
 */
#include "ui/ChannelStrip.h"

#include "platform/Utf8.h"
#include "style/AppLookAndFeel.h"
#include "style/Icons.h"
#include "style/Roles.h"

ChannelStrip::ChannelStrip (ChannelState& c, UdpReceiver& r, MixerEngine& e, bool live)
    : hold (&c), channel (c), receiver (r), engine (e), livePage (live)
{
    // The page pinned the record (ChannelRegistry::pinForStrip); the strip unpins it when it goes.

    setLookAndFeel (&getAppLookAndFeel());

    nameLabel.setText (channel.getName(), juce::dontSendNotification);
    nameLabel.setJustificationType (juce::Justification::centred);
    nameLabel.setFont (juce::Font (17.0f, juce::Font::bold));
    nameLabel.setColour (juce::Label::textColourId, juce::Colour (0xFFFFFFFF));
    // Clicks on the name fall through to the strip, so a reorder drag can start there too.
    nameLabel.setInterceptsMouseClicks (false, false);

    valueLabel.setJustificationType (juce::Justification::centred);
    valueLabel.setFont (juce::Font (15.0f));
    valueLabel.setColour (juce::Label::textColourId, juce::Colour (0xFFD8D8D8));

    // The fader takes its starting value before the callback is attached, so building a strip does
    // not count as an edit by the user.
    fader.configureAsLevelFader (channel.monitorDb);
    fader.onValueChange = [this] { faderChanged(); };

    // The live page gets no pan, mute or solo: these controls are neither wired nor shown there,
    // and refresh skips the two buttons as well.
    if (! livePage)
    {
        configureCentredSlider (panSlider, 1.0, 0.01, channel.pan);
        panSlider.setTooltip (utf8 (u8"声像"));
        panSlider.onValueChange = [this]
        {
            channel.pan = (float) panSlider.getValue();

            if (onChange != nullptr)
                onChange();
        };

        // The button has already flipped when onClick runs, so the callback copies the new state
        // and does not invert the record itself.
        muteButton.setClickingTogglesState (true);
        muteButton.onClick = [this]
        {
            channel.muted = muteButton.getToggleState();

            if (onChange != nullptr)
                onChange();
        };

        soloButton.setClickingTogglesState (true);
        soloButton.setTooltip (utf8 (u8"独奏"));
        soloButton.onClick = [this]
        {
            channel.solo = soloButton.getToggleState();

            if (onChange != nullptr)
                onChange();
        };
    }

    addAndMakeVisible (nameLabel);
    addAndMakeVisible (fader);

    if (! livePage)
        addAndMakeVisible (panSlider);

    addAndMakeVisible (valueLabel);

    if (! livePage)
    {
        addAndMakeVisible (muteButton);
        addAndMakeVisible (soloButton);
    }

    startTimer (33);
}

ChannelStrip::~ChannelStrip()
{
    // Gives back the one pin taken for this strip, so each pin must be matched by exactly one
    // strip.
    channel.stripPins.fetch_sub (1);
    stopTimer();
    // The look-and-feel is shared, and JUCE expects a component to let go of it before being
    // destroyed.
    setLookAndFeel (nullptr);
}

// Chooses which of the record's two levels the fader shows and edits. The live page always takes
// the stream gain. The other page takes it only in live mode, and even then a broadcast channel
// keeps its monitor level.
bool ChannelStrip::usesStreamGain() const
{
    return livePage || (engine.liveMode && ! channel.isBroadcast);
}

juce::String ChannelStrip::roleName (int role)
{
    return roles::label (role);
}

juce::Colour ChannelStrip::roleColour (int role)
{
    return roles::colour (role);
}

//==============================================================================
void ChannelStrip::faderChanged()
{
    const auto value = (float) fader.getValue();

    if (usesStreamGain())
    {
        // Stored as well as sent, so the next refresh finds record and fader in agreement and does
        // not pull the fader back.
        channel.streamDb = value;
        receiver.sendStreamGain (channel, value);
    }
    else
    {
        channel.monitorDb = value;
        // Marks the level as chosen by the user; a stream gain edit leaves this flag alone.
        channel.monitorDbSet = true;
    }

    if (onChange != nullptr)
        onChange();
}

// Brings changes made outside the strip, such as a scene or preset, into its controls. Setters use
// dontSendNotification because a notified fader would run faderChanged, which stores or sends the
// value as if the user had moved it.
void ChannelStrip::refresh()
{
    if (const auto name = channel.getName(); name != nameLabel.getText())
        nameLabel.setText (name, juce::dontSendNotification);

    const bool stream = usesStreamGain();
    const float shown = stream ? channel.streamDb : channel.monitorDb;

    // Gaps of up to 0.05 dB are ignored: with the fader at -6.0, a record of -6.03 leaves it in
    // place and -6.1 moves it. The text below still shows the record's value.
    if (std::abs (shown - fader.getValue()) > 0.05)
        fader.setValue (shown, juce::dontSendNotification);

    if (! livePage)
    {
        if (channel.muted != muteButton.getToggleState())
            muteButton.setToggleState (channel.muted, juce::dontSendNotification);

        if (channel.solo != soloButton.getToggleState())
            soloButton.setToggleState (channel.solo, juce::dontSendNotification);
    }

    juce::String prefix;

    if (stream)
        prefix = utf8 ((channel.isBroadcast || channel.role == UdpReceiver::broadcastRole) ? u8"直播间 " : u8"直播增益 ");
    else
        prefix = utf8 (u8"监听 ");

    valueLabel.setText (prefix + juce::String (shown, 1) + " dB", juce::dontSendNotification);

    if (const auto pacing = pacingText (channel, engine.outputBlockMs.load (std::memory_order_relaxed)); pacing != getTooltip())
    {
        setTooltip (pacing);
        nameLabel.setTooltip (pacing);
    }

    // Only what changed is drawn again: thirty refreshes a second of every strip add up.
    const auto looks = currentLooks();

    // The top 24 pixels hold both lamps, whose bezels reach down to about y = 18.
    if (looks.activeLamp != shownLooks.activeLamp || looks.levelLamp != shownLooks.levelLamp)
        repaint (0, 0, getWidth(), 24);

    // Starting at x = 12, 28 pixels cover both meters (12 to 24 and 28 to 40). These numbers must
    // follow the positions used in paint.
    if (looks.leftSegments != shownLooks.leftSegments || looks.rightSegments != shownLooks.rightSegments)
        repaint (12, fader.getY(), 28, fader.getHeight());

    shownLooks = looks;
}

// Builds the tooltip, or an empty text when the channel has no storage, is simulated or has no
// clock measurement yet.
juce::String ChannelStrip::pacingText (const ChannelState& channel, float outputBlockMs)
{
    const auto* storage = channel.getStorage();

    if (storage == nullptr || channel.simulated || ! storage->clock.report.measured.load (std::memory_order_relaxed))
        return {};

    const auto& report = storage->clock.report;
    // Buffer depth plus one output block: 20 ms and 10 ms read as 30.0. A negative sum is shown as
    // 0.0. Drift is rounded, and only positive values need a sign added, so 12.4 becomes +12.
    const float latencyMs = report.depthMs.load (std::memory_order_relaxed) + outputBlockMs;
    const int ppm = juce::roundToInt (report.driftPpm.load (std::memory_order_relaxed));

    return utf8 (u8"延迟 ") + juce::String (std::max (0.0f, latencyMs), 1) + utf8 (u8" 毫秒 · 时钟漂移 ")
           + (ppm > 0 ? "+" : "") + juce::String (ppm) + " ppm"
           + (report.resampling.load (std::memory_order_relaxed) ? utf8 (u8" · 已重采样") : juce::String());
}

// Reduces the levels to what is visible, so a change within one segment causes no repaint. The
// choice between tap and meter levels must match the one in paint, or repaints would follow the
// wrong signal.
ChannelStrip::Looks ChannelStrip::currentLooks() const
{
    const bool tapLevels = engine.liveMode && ! channel.isBroadcast;
    const float height = (float) fader.getHeight();
    Looks looks;
    looks.activeLamp = channel.active;
    looks.levelLamp = (tapLevels ? channel.tapLevelDb : channel.meterDb) > -45.0f;
    looks.leftSegments = litSegmentCount (tapLevels ? channel.tapLevelDb : channel.meterLeftDb, height);
    looks.rightSegments = litSegmentCount (tapLevels ? channel.tapLevel2Db : channel.meterRightDb, height);
    return looks;
}

//==============================================================================
void ChannelStrip::resized()
{
    const int w = getWidth(), h = getHeight(), top = faderTop();

    nameLabel.setBounds (0, 18, w, 22);
    muteButton.setBounds (12, 62, 46, 30);
    soloButton.setBounds (62, 62, 46, 30);
    panSlider.setBounds (12, 168, w - 24, 22);
    // The meters and the scale take their top and height from these bounds, so they follow the
    // fader. Its height never drops below 100 pixels.
    fader.setBounds (44, top, 40, std::max (h - top - 26, 100));
    valueLabel.setBounds (0, h - 24, w, 16);
}

void ChannelStrip::paint (juce::Graphics& g)
{
    const float w = (float) getWidth();
    drawPanelBackground (g, getLocalBounds().toFloat(), 6.0f);

    const bool tapLevels = engine.liveMode && ! channel.isBroadcast;
    const float lampLevel = tapLevels ? channel.tapLevelDb : channel.meterDb;
    const float leftLevel = tapLevels ? channel.tapLevelDb : channel.meterLeftDb;
    const float rightLevel = tapLevels ? channel.tapLevel2Db : channel.meterRightDb;

    drawLed (g, 11.0f, 8.0f, 7.0f, channel.active, juce::Colour (0xFF2ECC71));
    drawLed (g, w - 18.0f, 8.0f, 7.0f, lampLevel > -45.0f, juce::Colour (0xFFE69D28));

    if (! livePage)
    {
        g.setColour (Palette::gold());
        g.setFont (juce::Font (13.0f));
        g.drawText ("PAN", juce::Rectangle<float> (0.0f, 152.0f, w, 14.0f), juce::Justification::centred, true);
    }

    // Without the button row above it, the live page's badge moves up from 108 to 54.
    const float badgeY = livePage ? 54.0f : 108.0f;
    g.setColour (juce::Colour (0xFF3A3838));
    g.fillRoundedRectangle (12.0f, badgeY, w - 24.0f, 30.0f, 4.0f);
    g.setColour (juce::Colour (0xFF242323));
    g.drawRoundedRectangle (12.5f, badgeY + 0.5f, w - 25.0f, 29.0f, 4.0f, 1.0f);

    if (w > 32.0f)
    {
        g.setColour (juce::Colour (0x1EFFFFFF));
        g.fillRect (16.0f, badgeY + 1.0f, w - 32.0f, 1.0f);
    }

    const int role = channel.role;

    // Icons are drawn for roles 1 to 6; another role shows only its label. The casts put the icon
    // on whole pixels.
    if (role >= 1 && role <= 6)
        drawRoleIcon (role, g, { (float) (int) (w / 2.0f - 28.0f), (float) (int) (badgeY + 6.0f), 18.0f, 18.0f }, roleColour (role));

    g.setColour (juce::Colour (0xFFF7F7F9));
    g.setFont (juce::Font (14.0f));
    g.drawText (roleName (role), juce::Rectangle<float> (w / 2.0f - 6.0f, badgeY, 60.0f, 30.0f), juce::Justification::centredLeft, true);

    const float top = (float) fader.getY(), height = (float) fader.getHeight();
    drawLevelMeter (g, leftLevel, 12.0f, top, 12.0f, height);
    drawLevelMeter (g, rightLevel, 28.0f, top, 12.0f, height);

    drawScale (g, top, height);
}

void ChannelStrip::drawScale (juce::Graphics& g, float faderTop, float faderHeight)
{
    // The marks use the fader's travel, which is a fraction of its height, and the same dB
    // mapping, so each label lines up with the thumb position for that level.
    const float travelTop = faderTop + FaderTravel::topFraction * faderHeight;
    const float travelBottom = faderTop + FaderTravel::bottomFraction * faderHeight;
    const std::pair<double, const char*> marks[] = { { 6.0, "+6" }, { 0.0, "0" }, { -6.0, "-6" }, { -12.0, "-12" }, { -24.0, "-24" }, { -60.0, "INF" } };

    g.setColour (Palette::gold());
    g.setFont (juce::Font (9.0f));

    for (auto& [db, label] : marks)
    {
        // Position 0 is the bottom of the travel and 1 the top. The 5 pixels are half the label's
        // height and centre it on its mark.
        const float y = travelBottom - dbToFaderPos (db) * (travelBottom - travelTop) - 5.0f;
        g.drawText (label, juce::Rectangle<float> (88.0f, y, 26.0f, 10.0f), juce::Justification::centredLeft, true);
    }
}

void ChannelStrip::drawLed (juce::Graphics& g, float x, float y, float size, bool lit, juce::Colour colour)
{
    const juce::Point<float> c (x + size / 2.0f, y + size / 2.0f);
    // The dark bezel is 1.9 times the lamp's size, about 13 pixels for a lamp of 7, so it reaches
    // beyond the x, y, size square passed in.
    const float bezel = 1.9f * size;

    g.setColour (juce::Colour (0xFF0B0B0B));
    g.fillEllipse (c.x - bezel / 2.0f, c.y - bezel / 2.0f, bezel, bezel);
    g.setColour (juce::Colours::black);
    g.drawEllipse (c.x - bezel / 2.0f, c.y - bezel / 2.0f, bezel, bezel, 1.0f);

    g.setColour (lit ? colour : juce::Colour (0xFF262626));
    g.fillEllipse (x, y, size, size);

    if (lit)
    {
        g.setColour (juce::Colours::white.withAlpha ((juce::uint8) 0x66));
        g.fillEllipse (c.x - 0.3f * size, c.y - 0.34f * size, 0.38f * size, 0.3f * size);
        g.setColour (juce::Colours::black.withAlpha ((juce::uint8) 0x33));
        g.drawEllipse (x, y, size, size, 0.6f);
    }
}

// Maps -60 to 0 dB onto the meter and counts the segments reached in full. At -45 dB the fraction
// is 0.25, which is 5.5 of 22 segments, so 5 light up, or 3 of 14 on a short meter. Levels outside
// the range light none or all.
int ChannelStrip::litSegmentCount (float levelDb, float height)
{
    const float fraction = juce::jlimit (0.0f, 1.0f, (levelDb + 60.0f) / 60.0f);
    const int segments = height >= 240.0f ? 22 : 14;
    int lit = 0;

    while (lit < segments && (float) (lit + 1) / (float) segments <= fraction)
        ++lit;

    return lit;
}

void ChannelStrip::drawLevelMeter (juce::Graphics& g, float levelDb, float x, float y, float width, float height)
{
    // The segment count must follow the same height rule as litSegmentCount, or the lit share
    // would be wrong.
    const int segments = height >= 240.0f ? 22 : 14;
    const int litCount = litSegmentCount (levelDb, height);
    const float pitch = height / (float) segments;
    // With 22 segments, indexes 0 to 11 are green, 12 to 16 orange and 17 to 21 red; the first red
    // one lights at about -10.9 dB.
    const int greenUpTo = segments == 22 ? 12 : 8;
    const int orangeUpTo = segments == 22 ? 17 : 11;

    g.setColour (juce::Colour (0xFF161616));
    g.fillRoundedRectangle (x, y, width, height, 3.0f);
    g.setColour (juce::Colour (0xFF0A0A0A));
    g.drawRoundedRectangle (x, y, width, height, 3.0f, 1.0f);

    for (int i = 0; i < segments; ++i)
    {
        const bool lit = i < litCount;
        juce::Colour colour (0xFF383636);

        if (lit)
            colour = i < greenUpTo ? juce::Colour (0xFF2ECC71) : (i < orangeUpTo ? juce::Colour (0xFFE69D28) : juce::Colour (0xFFC84B43));

        g.setColour (colour);
        // Segment 0 sits at the bottom, and each is inset by one pixel, which leaves a two-pixel
        // gap between neighbours.
        g.fillRect (x + 1.0f, y + height - (float) (i + 1) * pitch + 1.0f, width - 2.0f, pitch - 2.0f);
    }
}

//==============================================================================
void ChannelStrip::mouseDown (const juce::MouseEvent& e)
{
    // Events from child components are ignored, so moving the fader or pressing a button cannot
    // start a reorder.
    if (onReorderDrag == nullptr || e.eventComponent != this || ! e.mods.isLeftButtonDown())
        return;

    dragging = false;
    pressPosition = e.position;
}

void ChannelStrip::mouseDrag (const juce::MouseEvent& e)
{
    if (onReorderDrag == nullptr || e.eventComponent != this || ! e.mods.isLeftButtonDown())
        return;

    // A press must travel more than 6 pixels to become a drag, so a slightly shaky click reorders
    // nothing. The event that crosses this limit reports both the start and a first move.
    if (! dragging && e.position.getDistanceFrom (pressPosition) > 6.0f)
    {
        dragging = true;
        onReorderDrag (0, e);
    }

    if (dragging)
        onReorderDrag (1, e);
}

void ChannelStrip::mouseUp (const juce::MouseEvent& e)
{
    if (onReorderDrag == nullptr || e.eventComponent != this || ! dragging)
        return;

    // Cleared first: the page may rebuild (and delete) this strip when it hears of the end.
    dragging = false;
    // A copy is called because deleting the strip would also destroy the member callback while it
    // is still running. Nothing may touch the strip after this call.
    auto callback = onReorderDrag;
    callback (2, e);
}
