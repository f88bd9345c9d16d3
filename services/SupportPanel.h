#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/** The support card; still empty. */
class SupportPanel : public juce::Component
{
public:
    static constexpr int panelWidth = 340;
    static constexpr int panelHeight = 470;

    SupportPanel() { setSize (panelWidth, panelHeight); }
};
