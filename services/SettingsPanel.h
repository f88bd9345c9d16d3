#pragma once

#include "services/PanelHost.h"

#include <juce_gui_basics/juce_gui_basics.h>

/** The settings window (headphone output, correction, hotkeys, support); still empty. */
class SettingsPanel : public juce::Component
{
public:
    static constexpr int panelWidth = 400;
    static constexpr int panelHeight = 594;

    explicit SettingsPanel (PanelHost& owner) : host (owner) { setSize (panelWidth, panelHeight); }

private:
    PanelHost& host;
};
