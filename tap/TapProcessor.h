#pragma once

#include "tap/TapLink.h"

#include <juce_audio_processors/juce_audio_processors.h>

/** The TideLark Tap plug-in: passes its track's audio on to the stream at the stream gain the
    mixer sets, and sends a copy to the mixer. Mono or stereo, the same on input and output.

    The link (sockets and sender thread) starts with the first prepareToPlay, so a host that only
    scans the plug-in never announces it to a running mixer; it stops when the plug-in is deleted.

    An instance whose id another live tap holds (a duplicated track, a second standalone) takes a
    fresh id once it plays. A plug-in keeps that one in its state and tells the host its state
    changed; a standalone keeps the id it was given in the settings file all its instances share,
    so each later instance takes a fresh id of its own again. */
class TapProcessor : public juce::AudioProcessor,
                     private juce::AsyncUpdater
{
public:
    TapProcessor();
    ~TapProcessor() override;

    void prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override {}
    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;

    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override { return true; }

    const juce::String getName() const override { return "TideLark Tap"; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    double getTailLengthSeconds() const override { return 0.0; }

    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}

    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;

    void updateTrackProperties (const TrackProperties& properties) override;

    /** The link, for the editor. */
    TapLink& getLink() noexcept { return link; }

private:
    void handleAsyncUpdate() override;

    TapLink link;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TapProcessor)
};
