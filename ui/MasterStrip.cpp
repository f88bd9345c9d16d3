/*
 * Draws the correction toggle and keeps a column of master controls in step with the engine.
 * Moving a control writes into the engine's fields and then tells the page through a callback. In
 * the other direction a 33 ms timer runs refresh, which reads the fields back and sets the
 * controls without notification, so the two directions do not feed each other. The livePage flag
 * picks the A or B set of fields, while pan and the meter levels are shared by both.
 */
#include "ui/MasterStrip.h"

#include "files/DiagnosticLog.h"
#include "engine/CorrectionState.h"
#include "platform/Utf8.h"
#include "style/AppLookAndFeel.h"
#include "style/Icons.h"
#include "ui/ChannelStrip.h"

//==============================================================================
CorrToggleButton::CorrToggleButton() : juce::ToggleButton (utf8 (u8"校正")) {}

void CorrToggleButton::paintButton (juce::Graphics& g, bool, bool)
{
    const float w = (float) getWidth(), h = (float) getHeight();
    const bool enabled = isEnabled(), on = getToggleState();

    g.setColour (juce::Colour (0x2A000000));
    g.fillRoundedRectangle (0.0f, 2.0f, w, h, 5.0f);

    juce::Colour top (0xFF4E4B4A), bottom (0xFF343231), outline (0xFF1B1A1A);

    if (! enabled)
    {
        top = juce::Colour (0xFF262524);
        bottom = juce::Colour (0xFF1F1E1D);
        outline = juce::Colour (0xFF141414);
    }
    else if (on)
    {
        g.setColour (juce::Colour (0x38F0701F));
        g.fillRoundedRectangle (-2.0f, -2.0f, w + 4.0f, h + 4.0f, 6.0f);
        // The on colours are partly transparent, unlike the other two sets, so the shadow and glow
        // painted before them show through the body.
        top = juce::Colour (0x59F0701F);
        bottom = juce::Colour (0x26F0701F);
        outline = juce::Colour (0xB2F0701F);
    }

    g.setGradientFill (juce::ColourGradient (top, 0.0f, 0.0f, bottom, 0.0f, h, false));
    g.fillRoundedRectangle (0.0f, 0.0f, w, h, 5.0f);
    g.setColour (outline);
    g.drawRoundedRectangle (0.5f, 0.5f, w - 1.0f, h - 1.0f, 5.0f, 1.0f);

    if (w > 8.0f)
    {
        g.setColour (juce::Colour (0x2EFFFFFF));
        g.fillRect (4.0f, 1.0f, w - 8.0f, 1.0f);
    }

    const juce::Font font (14.0f);
    const auto caption = getButtonText();
    const float t = font.getStringWidthFloat (caption);
    // The 24 is the 18 pixel icon plus a 6 pixel gap, so icon and caption are centred as one
    // block. With w at 96 and a 28 pixel caption, x0 is (96 - 52) / 2 = 22 and the caption starts
    // at 46.
    const float x0 = (w - (t + 24.0f)) / 2.0f;

    const juce::Colour iconColour = ! enabled ? juce::Colour (0xFFC4C6CE) : (on ? juce::Colours::white : juce::Colour (0xFFF0701F));
    const juce::Colour textColour = ! enabled ? juce::Colour (0xFFC4C6CE) : (on ? juce::Colour (0xFFFF9636) : juce::Colour (0xFFF7F7F9));

    drawHeadphonesIcon (g, { x0, (h - 18.0f) / 2.0f, 18.0f, 18.0f }, iconColour);
    g.setColour (textColour);
    g.setFont (font);
    g.drawText (caption, juce::Rectangle<float> (x0 + 24.0f, 0.0f, t, h), juce::Justification::centredLeft, false);
}

//==============================================================================
MasterStrip::MasterStrip (MixerEngine& e, std::function<void (float)> balanceCallback, bool balance, bool compact, bool live)
    : engine (e), onBalanceChanged (std::move (balanceCallback)), showBalance (balance), compactLayout (compact), livePage (live)
{
    nameLabel.setText (utf8 (u8"耳机监听"), juce::dontSendNotification);
    nameLabel.setJustificationType (juce::Justification::centred);
    nameLabel.setFont (juce::Font (17.0f, juce::Font::bold));
    nameLabel.setColour (juce::Label::textColourId, juce::Colour (0xFFFFFFFF));

    valueLabel.setJustificationType (juce::Justification::centred);
    valueLabel.setFont (juce::Font (15.0f));
    valueLabel.setColour (juce::Label::textColourId, juce::Colour (0xFFD8D8D8));

    correctionToggle.setClickingTogglesState (true);
    setLookAndFeel (&getAppLookAndFeel());

    fader.configureAsLevelFader (0.0);
    // The fader holds the shown level, so the headroom is taken off again before storing. With a
    // headroom of -6 dB, a fader at -10 stores a master of -4, and shownLevel gives -10 back.
    fader.onValueChange = [this]
    {
        const double headroom = livePage ? engine.headroomAppliedA : engine.headroomAppliedB;
        (livePage ? engine.masterDbA : engine.masterDbB) = (float) (fader.getValue() - headroom);

        if (onChange != nullptr)
            onChange();
    };

    configureCentredSlider (panSlider, 1.0, 0.01, engine.masterPan);
    panSlider.setTooltip (utf8 (u8"立体声平衡（声像）"));
    panSlider.onValueChange = [this]
    {
        engine.masterPan = (float) panSlider.getValue();

        if (onChange != nullptr)
            onChange();
    };

    muteButton.setClickingTogglesState (true);
    muteButton.setTooltip (utf8 (u8"静音监听输出"));
    muteButton.onClick = [this]
    {
        (livePage ? engine.masterMutedA : engine.masterMutedB) = muteButton.getToggleState();

        if (onChange != nullptr)
            onChange();
    };

    if (showBalance)
    {
        balanceLabel.setText (utf8 (u8"人声↔伴奏"), juce::dontSendNotification);
        balanceLabel.setJustificationType (juce::Justification::centred);
        balanceLabel.setColour (juce::Label::textColourId, juce::Colour (0xFFD3AC60));
        balanceLabel.setFont (juce::Font (15.0f));

        configureCentredSlider (balanceSlider, 6.0, 0.1, 0.0);
        // Without a balance callback the move does nothing, so onChange is not called either. The
        // value leaves only through the callback: refresh never sets this slider from the engine.
        balanceSlider.onValueChange = [this]
        {
            if (onBalanceChanged == nullptr)
                return;

            onBalanceChanged ((float) balanceSlider.getValue());

            if (onChange != nullptr)
                onChange();
        };
    }

    // The button has already flipped its state when this runs. The flag is stored before
    // updateCorrectionState, so that the engine updates from the new choice, and the page hears of
    // it last, through onCorrectionToggled and not onChange.
    correctionToggle.onClick = [this]
    {
        const bool state = correctionToggle.getToggleState();
        (livePage ? engine.correctionEnabledA : engine.correctionEnabledB) = state;
        engine.updateCorrectionState();
        diagnostics::append (CorrectionState::logName, "CLICK mode=" + juce::String (livePage ? 1 : 0) + " state=" + juce::String (state ? 1 : 0)
                                                           + " cbSet=" + juce::String (onCorrectionToggled != nullptr ? 1 : 0) + "\n");

        if (onCorrectionToggled != nullptr)
            onCorrectionToggled (livePage, state);
    };

    addAndMakeVisible (correctionToggle);
    addAndMakeVisible (nameLabel);
    addAndMakeVisible (valueLabel);
    addAndMakeVisible (fader);
    addAndMakeVisible (panSlider);
    addAndMakeVisible (muteButton);

    if (showBalance)
    {
        addAndMakeVisible (balanceLabel);
        addAndMakeVisible (balanceSlider);
    }

    setSize (120, 452);
    startTimer (33);
}

MasterStrip::~MasterStrip()
{
    stopTimer();
    setLookAndFeel (nullptr);
}

float MasterStrip::shownLevel() const
{
    return livePage ? (float) (engine.masterDbA + engine.headroomAppliedA) : (float) (engine.masterDbB + engine.headroomAppliedB);
}

// The last condition is this mode's own flag, so switching the correction off for A does not lift
// the cap on a strip that works on B.
bool MasterStrip::compensationInEffect() const
{
    // A curve none of whose sections plays takes nothing off the level, so nothing is capped.
    return engine.correctionMaster && engine.safeHeadroom && engine.correction.playsCurve()
        && (livePage ? engine.correctionEnabledA : engine.correctionEnabledB);
}

void MasterStrip::refresh()
{
    const float shown = shownLevel();

    // The tolerance is half the 0.1 dB step given to setRange below. A level of -6.04 snaps to
    // -6.0 on the fader, and that difference must not set it again at every tick. A notification
    // here would write the rounded value back into the engine.
    if (std::abs (shown - fader.getValue()) > 0.05)
        fader.setValue (shown, juce::dontSendNotification);

    valueLabel.setText (utf8 (u8"监听 ") + juce::String (shown, 1) + " dB", juce::dontSendNotification);

    // While the Safe Headroom drop is in force, the fader may go down but not above where it stood.
    if (const bool cap = compensationInEffect(); cap != capped)
    {
        capped = cap;
        // The ceiling is the level shown when the cap begins, and it stays there until the cap
        // ends. With -9 shown the range becomes -60 to -9, and a double click then returns to -9
        // instead of 0.
        fader.setRange (-60.0, cap ? juce::jmax (-60.0, (double) shown) : 12.0, 0.1);
        fader.setDoubleClickReturnValue (true, juce::jmin (0.0, fader.getMaximum()));
        // Set again because the setValue above was held to the old range. When a cap at -9 ends
        // with -3 shown, the fader would otherwise stand at -9 until the next refresh.
        fader.setValue (shown, juce::dontSendNotification);
    }

    const bool hasCurve = engine.correction.hasCurve();
    correctionToggle.setEnabled (hasCurve);

    // The flag is static, so one line is logged for the whole process, by whichever strip
    // refreshes first. Its enabled field is 1 only if the toggle is also showing at that moment.
    static std::once_flag logged;
    std::call_once (logged, [&]
                    {
                        diagnostics::append (CorrectionState::logName, "CORR_ENABLE has=" + juce::String (hasCurve ? 1 : 0) + " enabled="
                                                                           + juce::String (correctionToggle.isEnabled() && correctionToggle.isShowing() ? 1 : 0) + "\n");
                    });

    if (const bool enabled = livePage ? engine.correctionEnabledA : engine.correctionEnabledB; correctionToggle.getToggleState() != enabled)
        correctionToggle.setToggleState (enabled, juce::dontSendNotification);

    if (! compactLayout)
    {
        if (const bool muted = livePage ? engine.masterMutedA : engine.masterMutedB; muteButton.getToggleState() != muted)
            muteButton.setToggleState (muted, juce::dontSendNotification);

        if (std::abs (panSlider.getValue() - engine.masterPan) > 0.01)
            panSlider.setValue (engine.masterPan, juce::dontSendNotification);
    }

    // The meters are drawn again only when a segment comes or goes.
    const float height = (float) fader.getHeight();
    const std::pair<int, int> segments { ChannelStrip::litSegmentCount (engine.masterMeterLeftDb, height),
                                         ChannelStrip::litSegmentCount (engine.masterMeterRightDb, height) };

    if (segments != shownSegments)
    {
        shownSegments = segments;
        // Covers the two meters, which paint places at x 12 to 24 and 28 to 40. Moving them there
        // means changing this area too.
        repaint (12, fader.getY(), 28, fader.getHeight());
    }
}

//==============================================================================
void MasterStrip::resized()
{
    const int w = getWidth(), h = getHeight(), top = faderTop();

    nameLabel.setBounds (0, 18, w, 22);

    if (showBalance)
    {
        balanceLabel.setBounds (0, 42, w, 14);
        balanceSlider.setBounds (12, 62, w - 24, 22);
    }

    if (! compactLayout)
    {
        muteButton.setBounds (12, 92, w - 24, 30);
        panSlider.setBounds (12, 184, w - 24, 22);
    }

    // The compact position, 54 to 84, lies over the balance row, so compactLayout and showBalance
    // must not both be set; StripPage passes them as opposites.
    correctionToggle.setBounds (12, compactLayout ? 54 : 130, w - 24, 30);
    // The 26 leaves room for the value label. At a height of 452 in the full layout the fader runs
    // from 214 to 426 and the label starts at 428.
    fader.setBounds (44, top, 40, std::max (h - top - 26, 100));
    valueLabel.setBounds (0, h - 24, w, 16);
}

void MasterStrip::paint (juce::Graphics& g)
{
    const float w = (float) getWidth();
    drawPanelBackground (g, getLocalBounds().toFloat(), 6.0f);

    if (! compactLayout)
    {
        g.setColour (Palette::gold());
        g.setFont (juce::Font (12.0f));
        g.drawText ("PAN", juce::Rectangle<float> (0.0f, 168.0f, w, 14.0f), juce::Justification::centred, true);
    }

    const float top = (float) fader.getY(), height = (float) fader.getHeight();
    ChannelStrip::drawLevelMeter (g, engine.masterMeterLeftDb, 12.0f, top, 12.0f, height);
    ChannelStrip::drawLevelMeter (g, engine.masterMeterRightDb, 28.0f, top, 12.0f, height);
    ChannelStrip::drawScale (g, top, height);
}
