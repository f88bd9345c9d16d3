#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

class MainComponent;

/** SettingsPanel; its contents arrive with its own part of the program. */
class SettingsPanel : public juce::Component
{
public:
    static constexpr int panelWidth = 400;
    static constexpr int panelHeight = 594;

    explicit SettingsPanel (MainComponent& owner) : mainComponent (owner) { setSize (panelWidth, panelHeight); }

private:
    MainComponent& mainComponent;
};
