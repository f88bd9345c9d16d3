#pragma once

#include "style/FaderLaw.h"

#include <juce_gui_basics/juce_gui_basics.h>

//==============================================================================
/** A level fader whose position follows the fader law. */
class LogFader : public juce::Slider
{
public:
    LogFader();

    double proportionOfLengthToValue (double proportion) override;
    double valueToProportionOfLength (double value) override;

    /** The usual set-up of a level fader: vertical, -60 … +12 dB in 0.1 dB steps, no text box,
        double click back to 0 dB. */
    void configureAsLevelFader (double initialDb);
};

/** A fader that is grabbed where it is pressed: only relative movement changes the value, and
    a second press within 400 ms, moved no more than 4 pixels, returns it to 0 dB. Value
    changes reach the owner synchronously, inside the mouse event. */
class GrabFader : public LogFader
{
public:
    void mouseDown (const juce::MouseEvent& e) override;
    void mouseDrag (const juce::MouseEvent& e) override;
    void mouseUp (const juce::MouseEvent& e) override;

    static constexpr uint32_t doublePressMs = 400;
    static constexpr int doublePressSlopPixels = 4;

private:
    bool grabbed = false;
    float grabOffset = 0.0f;
    uint32_t lastDownMs = 0;
    bool doubleClickArmed = false;
};

/** A horizontal slider over -range … +range without a text box, whose double click returns it
    to the centre: the pan, balance and vocal/accompaniment controls. */
void configureCentredSlider (juce::Slider& slider, double range, double step, double value);

/** Diagnostic lines about fader mouse handling, written to "fader_diag.log" only while the
    environment variable TIDELARK_DIAGNOSTICS is set to 1. */
void faderLog (const char* format, ...);
