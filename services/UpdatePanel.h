#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

class MainComponent;

/** The update offer card; still empty. */
class UpdatePanel : public juce::Component
{
public:
    static constexpr int panelWidth = 420;
    static constexpr int panelHeight = 280;

    explicit UpdatePanel (MainComponent& owner) : mainComponent (owner) { setSize (panelWidth, panelHeight); }

private:
    MainComponent& mainComponent;
};
