#pragma once

#include "engine/MixerEngine.h"
#include "ui/Faders.h"

#include <juce_gui_basics/juce_gui_basics.h>

/** The "校正" toggle: the headphones icon and its caption, in three looks (off, on, disabled). */
class CorrToggleButton : public juce::ToggleButton
{
public:
    CorrToggleButton();
    void paintButton (juce::Graphics& g, bool hover, bool down) override;
};

/** The headphone column at the right of a page: the mode's master level (shown with the Safe
    Headroom drop included), the correction toggle and, on the monitor page, master mute, the
    output balance and the vocal/accompaniment balance. It edits the engine, not a channel. */
class MasterStrip : public juce::Component, private juce::Timer
{
public:
    MasterStrip (MixerEngine& engine, std::function<void (float)> onBalanceChanged, bool showBalance, bool compactLayout, bool livePage);
    ~MasterStrip() override;

    std::function<void()> onChange;
    std::function<void (bool livePage, bool state)> onCorrectionToggled;

    void paint (juce::Graphics& g) override;
    void resized() override;

    /** Copies the engine into the controls (the 33 ms refresh). */
    void refresh();

    GrabFader& getFader() { return fader; }
    juce::Slider& getPanSlider() { return panSlider; }
    juce::Slider& getBalanceSlider() { return balanceSlider; }
    juce::TextButton& getMuteButton() { return muteButton; }
    CorrToggleButton& getCorrectionToggle() { return correctionToggle; }
    juce::Label& getValueLabel() { return valueLabel; }
    bool isCapped() const { return capped; }

    /** The mode's master as the fader shows it: the level with the Safe Headroom drop included. */
    float shownLevel() const;

private:
    void timerCallback() override { refresh(); }
    int faderTop() const { return compactLayout ? 96 : 214; }
    bool compensationInEffect() const;

    MixerEngine& engine;
    std::function<void (float)> onBalanceChanged;
    const bool showBalance, compactLayout, livePage;
    juce::Label nameLabel, valueLabel;
    GrabFader fader;
    juce::Slider panSlider;
    juce::TextButton muteButton { "M" };
    juce::Label balanceLabel;
    juce::Slider balanceSlider;
    CorrToggleButton correctionToggle;
    bool capped = false;
    std::pair<int, int> shownSegments { -1, -1 };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MasterStrip)
};
