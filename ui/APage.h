#pragma once

#include "engine/MixerEngine.h"

#include <juce_gui_basics/juce_gui_basics.h>

/** The live page (A mode): one strip per live-page channel, whose faders set stream gains. */
class APage : public juce::Component
{
public:
    APage (UdpReceiver& receiver, MixerEngine& engine,
           std::function<void (const juce::String&)> onToast,
           std::function<void (bool, bool)> onCorrectionToggled);

    /** Roles with a strip on this page: finished vocal, effects, accompaniment and the live bus. */
    static bool isLivePageRole (int role) { return role == 1 || role == 4 || role == 5 || role == 6; }

    /** Every live-page channel back to 0 dB in the stream, with the tap told at once. */
    void resetStreamGains();

private:
    UdpReceiver& receiver;
    MixerEngine& engine;
    std::function<void (const juce::String&)> onToast;
    std::function<void (bool, bool)> onCorrectionToggled;
};
