#pragma once

#include "platform/WindowRepaints.h"

#include <juce_gui_basics/juce_gui_basics.h>

/** The one document window; its content is the main component. */
class MainWindow : public juce::DocumentWindow
{
public:
    static constexpr juce::uint32 backgroundArgb = 0xFF1E1E1E;

    /** Takes ownership of `content`, sizes itself to it, centres itself and shows. */
    MainWindow (const juce::String& title, juce::Component* content);

    void closeButtonPressed() override;

    /** Hands the keyboard focus on to the content, whose key handling holds the in-window hotkeys. */
    void focusGained (FocusChangeType cause) override;

private:
    platform::WindowRepaints repaints { *this };

    // Shows the controls' tooltips (a strip's tells its tap's latency and drift).
    juce::TooltipWindow tooltips { nullptr, 600 };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainWindow)
};
