#pragma once

#include "style/Palette.h"

#include <juce_gui_basics/juce_gui_basics.h>

/** The one dark, orange-accented look of the window.

    Buttons are styled by their whole component ID: the seven toolbar IDs, the two mode IDs,
    and every other button. The vertical fader is drawn on the fader law's geometry.
*/
class AppLookAndFeel : public juce::LookAndFeel_V4
{
public:
    AppLookAndFeel();

    enum class ButtonClass
    {
        toolbar,
        mode,
        ordinary
    };

    static ButtonClass classify (const juce::String& componentId);

    void drawButtonBackground (juce::Graphics&, juce::Button&, const juce::Colour& background, bool hover, bool down) override;
    void drawButtonText (juce::Graphics&, juce::TextButton&, bool hover, bool down) override;
    void drawToggleButton (juce::Graphics&, juce::ToggleButton&, bool hover, bool down) override;
    void drawLinearSlider (juce::Graphics&, int x, int y, int width, int height, float sliderPos, float minSliderPos, float maxSliderPos,
                           juce::Slider::SliderStyle, juce::Slider&) override;
    int getSliderThumbRadius (juce::Slider&) override { return 0; }
};

/** The single look-and-feel, created on first use. */
AppLookAndFeel& getAppLookAndFeel();

/** A raised dark card, for panels (radius 10) and strips (radius 6). */
void drawPanelBackground (juce::Graphics& g, juce::Rectangle<float> area, float cornerRadius);
