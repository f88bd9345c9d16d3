#pragma once

#include "services/PanelHost.h"

#include <juce_gui_basics/juce_gui_basics.h>

/** The update offer card; still empty. */
class UpdatePanel : public juce::Component
{
public:
    static constexpr int panelWidth = 420;
    static constexpr int panelHeight = 280;

    explicit UpdatePanel (PanelHost& owner) : host (owner) { setSize (panelWidth, panelHeight); }

private:
    PanelHost& host;
};
