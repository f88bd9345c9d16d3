#pragma once

#include "engine/MixerEngine.h"
#include "ui/Faders.h"

#include <juce_gui_basics/juce_gui_basics.h>

/** One channel's 120-pixel column: name, lamps, role badge, meters, the level fader with its
    scale and value line; the monitor variant adds mute, solo and pan.

    On the live page the fader edits the stream gain, which goes straight to the tap; on the
    monitor page it edits the monitor level. Every edit is written into the channel record and
    reported through onChange; a 33 ms refresh follows changes made elsewhere.
*/
class ChannelStrip : public juce::Component, public juce::SettableTooltipClient, private juce::Timer
{
public:
    ChannelStrip (ChannelState& channel, UdpReceiver& receiver, MixerEngine& engine, bool livePage);
    ~ChannelStrip() override;

    std::function<void()> onChange;

    /** Reorder drags: phase 0 start, 1 move, 2 end. */
    std::function<void (int phase, const juce::MouseEvent&)> onReorderDrag;

    /** True when the fader edits the stream gain rather than the monitor level. */
    bool usesStreamGain() const;

    static juce::String roleName (int role);
    static juce::Colour roleColour (int role);

    void paint (juce::Graphics& g) override;
    void resized() override;
    void mouseDown (const juce::MouseEvent& e) override;
    void mouseDrag (const juce::MouseEvent& e) override;
    void mouseUp (const juce::MouseEvent& e) override;

    /** Copies the record into the controls (the 33 ms refresh). */
    void refresh();

    /** What the strip's tooltip says of its tap's pacing: the latency from arrival to the
        headphones and the drift of its clock; empty while nothing is measured. */
    static juce::String pacingText (const ChannelState& channel, float outputBlockMs);

    static void drawLed (juce::Graphics& g, float x, float y, float size, bool lit, juce::Colour colour);
    static void drawLevelMeter (juce::Graphics& g, float levelDb, float x, float y, float width, float height);

    /** How many segments a meter of this height lights for a level. */
    static int litSegmentCount (float levelDb, float height);

    /** The dB marks beside a fader's travel, at x = 88. */
    static void drawScale (juce::Graphics& g, float faderTop, float faderHeight);

    static constexpr int stripWidth = 120;

    ChannelState& getChannel() const { return channel; }
    GrabFader& getFader() { return fader; }
    juce::Slider& getPanSlider() { return panSlider; }
    juce::Label& getValueLabel() { return valueLabel; }
    juce::ToggleButton& getMuteButton() { return muteButton; }
    juce::ToggleButton& getSoloButton() { return soloButton; }

private:
    void timerCallback() override { refresh(); }
    void faderChanged();

    /** What the lamps and meters show; the refresh repaints only the parts that change. */
    struct Looks
    {
        bool activeLamp = false, levelLamp = false;
        int leftSegments = -1, rightSegments = -1;
    };

    Looks currentLooks() const;
    Looks shownLooks;
    int faderTop() const { return livePage ? 96 : 214; }

    // Held, and pinned against recycling, for as long as the strip shows it.
    const ChannelRef hold;
    ChannelState& channel;
    bool dragging = false;
    juce::Point<float> pressPosition;
    juce::Label nameLabel, valueLabel;
    GrabFader fader;
    juce::Slider panSlider;
    juce::ToggleButton muteButton { "M" }, soloButton { "S" };
    UdpReceiver& receiver;
    MixerEngine& engine;
    const bool livePage;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ChannelStrip)
};
