/*
 * Converts between fader travel and decibels through the fader law, and turns mouse events on a
 * grabbed fader into values. A press fixes the distance between pointer and thumb, each drag
 * subtracts it before mapping the position to a level, and the release ends the grab or completes
 * a double press.
 */
#include "ui/Faders.h"

#include "files/DiagnosticLog.h"

#include <cstdarg>
#include <cstdio>

void faderLog (const char* format, ...)
{
    if (! diagnostics::highRateEnabled())
        return;

    char line[256];
    va_list args;
    va_start (args, format);
    std::vsnprintf (line, sizeof (line), format, args);
    va_end (args);
    diagnostics::append ("fader_diag.log", line);
}

//==============================================================================
LogFader::LogFader()
{
    setRange (-60.0, 12.0, 0.1);
}

double LogFader::proportionOfLengthToValue (double proportion)
{
    return faderPosToDb ((float) proportion);
}

double LogFader::valueToProportionOfLength (double value)
{
    return (double) dbToFaderPos (value);
}

void LogFader::configureAsLevelFader (double initialDb)
{
    setSliderStyle (juce::Slider::LinearVertical);
    setRange (-60.0, 12.0, 0.1);
    setTextBoxStyle (juce::Slider::NoTextBox, false, 0, 0);
    setDoubleClickReturnValue (true, 0.0);
    setValue (initialDb, juce::dontSendNotification);
}

void configureCentredSlider (juce::Slider& slider, double range, double step, double value)
{
    slider.setSliderStyle (juce::Slider::LinearHorizontal);
    slider.setRange (-range, range, step);
    // The range is set first because setValue clamps to it.
    slider.setValue (value, juce::dontSendNotification);
    slider.setTextBoxStyle (juce::Slider::NoTextBox, false, 0, 0);
    slider.setDoubleClickReturnValue (true, 0.0);
}

//==============================================================================
void GrabFader::mouseDown (const juce::MouseEvent& e)
{
    const float h = (float) getHeight();
    faderLog ("DOWN pos=%.1f h=%.1f top=%.1f bot=%.1f popup=%d mods=%d\n", (double) e.position.y, (double) h,
              (double) (FaderTravel::topFraction * h), (double) (FaderTravel::bottomFraction * h),
              e.mods.isPopupMenu() ? 1 : 0, e.mods.getRawFlags());

    // A popup press leaves grabbed false, so its drags are ignored, and lastDownMs unchanged, so
    // it cannot count as the first of two presses.
    if (e.mods.isPopupMenu())
        return;

    const uint32_t now = juce::Time::getMillisecondCounter();
    doubleClickArmed = (now - lastDownMs) < doublePressMs;
    lastDownMs = now;
    grabbed = true;

    const float thumb = FaderTravel::thumbY (dbToFaderPos (getValue()), h);
    // Pressing at y = 110 with the thumb at 100 stores 10; a drag to 130 then puts the thumb at
    // 120, so the press itself moves nothing.
    grabOffset = e.position.y - thumb;
    faderLog ("GRAB pos=%.1f thumb=%.1f off=%.1f val=%.2f\n", (double) e.position.y, (double) thumb, (double) grabOffset, getValue());
}

void GrabFader::mouseDrag (const juce::MouseEvent& e)
{
    faderLog ("DRAG pos=%.1f grabbed=%d\n", (double) e.position.y, grabbed ? 1 : 0);

    if (! grabbed)
        return;

    // One move past the limit disarms the rest of this press, even if the pointer comes back.
    if (doubleClickArmed && e.getDistanceFromDragStart() > doublePressSlopPixels)
        doubleClickArmed = false;

    const double h = getHeight();
    const double fy = (double) (e.position.y - grabOffset);
    // y grows downwards, so the distance is measured from the bottom: with travel from 20 to 180,
    // fy = 60 gives 120 / 160 = 0.75.
    const double prop = (FaderTravel::bottomFraction * h - fy) / (FaderTravel::bottomFraction * h - FaderTravel::topFraction * h);

    setValue (faderPosToDb ((float) juce::jlimit (0.0, 1.0, prop)), juce::sendNotificationSync);
    faderLog ("SET fy=%.1f prop=%.3f val=%.2f\n", fy, prop, getValue());
}

void GrabFader::mouseUp (const juce::MouseEvent& e)
{
    faderLog ("UP pos=%.1f grabbed=%d dbl=%d\n", (double) e.position.y, grabbed ? 1 : 0, doubleClickArmed ? 1 : 0);

    // The reset waits for the release, so it overrides small moves made during the second press.
    if (doubleClickArmed)
    {
        doubleClickArmed = false;
        setValue (0.0, juce::sendNotificationSync);
    }

    grabbed = false;
}
