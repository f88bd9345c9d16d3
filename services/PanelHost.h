#pragma once

#include "output/OutputPicker.h"
#include "services/Hotkeys.h"

#include <juce_core/juce_core.h>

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

    // The headphone output (device list and channel pairs).
    virtual juce::Array<output::OutputEntry> buildOutputList() = 0;
    virtual int findCurrentOutputIndex (const juce::Array<output::OutputEntry>& list) const = 0;
    virtual void selectAsioOutputPair (const juce::String& deviceName, int pair) = 0;
    virtual int getAsioOutputPair() const = 0;

    /** Starts or stops telling `listener` when the device types' lists change. */
    virtual void listenForDeviceChanges (juce::AudioIODeviceType::Listener* listener, bool listen) = 0;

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
