#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

class MainComponent;

/** The settings window (headphone output, correction, hotkeys, support); still empty. */
class SettingsPanel : public juce::Component
{
public:
    static constexpr int panelWidth = 400;
    static constexpr int panelHeight = 594;

    explicit SettingsPanel (MainComponent& owner) : mainComponent (owner) { setSize (panelWidth, panelHeight); }

private:
    MainComponent& mainComponent;
};
