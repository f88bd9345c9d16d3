#pragma once

#include "output/OutputPicker.h"
#include "services/Hotkeys.h"

#include <juce_core/juce_core.h>

#include <functional>

/** What the panels may ask of the window that owns them: the output choice, the headphone
    correction, toasts and the other panels. The main component implements it, so the panels
    never need to know the mixer's interface classes. Message thread only. */
class PanelHost
{
public:
    virtual ~PanelHost() = default;

    virtual void showToast (const juce::String& text) = 0;
    virtual void hideSettings() = 0;
    virtual void showSupport() = 0;

    // The headphone output (device list and channel pairs). The devices are asked on the
    // output's own thread: a list asked for comes later, through followOutputList.
    virtual void requestOutputList() = 0;
    /** The last list built; empty before the first. */
    virtual juce::Array<output::OutputEntry> buildOutputList() = 0;
    virtual int findCurrentOutputIndex (const juce::Array<output::OutputEntry>& list) const = 0;
    virtual void selectAsioOutputPair (const juce::String& deviceName, int pair) = 0;
    virtual int getAsioOutputPair() const = 0;
    /** True from a switch asked for until it has been carried out. */
    virtual bool isSwitchingOutput() const = 0;

    /** Calls `onNewList` whenever a new list is there, also after devices came or went once a
        list was asked for; nullptr to stop. */
    virtual void followOutputList (std::function<void()> onNewList) = 0;

    // Headphone correction.
    virtual const juce::String& getCorrectionModel() const = 0;
    virtual const juce::String& getCorrectionCurveText() const = 0;
    virtual void applyCorrectionCurve (const juce::String& model, const juce::String& text) = 0;
    virtual void setCorrectionMaster (bool on) = 0;
    virtual void setCorrectionEnabled (bool liveMode, bool on) = 0;
    virtual void setSafeHeadroom (bool on) = 0;
    virtual bool getCorrectionMaster() const = 0;
    virtual bool getSafeHeadroom() const = 0;

    // The hotkeys: slot 0 mode A, 1 mode B, 2 toggle.
    virtual Hotkey getHotkey (int slot) const = 0;
    virtual void setHotkey (int slot, int key, int mods) = 0;
    virtual void resetHotkeys() = 0;
};
