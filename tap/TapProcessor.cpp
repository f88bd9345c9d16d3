/*
 * Joins the host's callbacks to a TapLink: audio blocks go to its engine, saved state and track
 * names to its settings. The link starts out with a random id, which a restored state replaces.
 * When the link's sender thread swaps the id, an async update carries the news to the message
 * thread, which tells the host.
 */
#include "tap/TapProcessor.h"

#include "tap/TapEditor.h"

namespace
{
    tap::TapSettings freshSettings()
    {
        tap::TapSettings settings;
        settings.id = tap::TapSettings::makeRandomId();
        return settings;
    }
} // namespace

TapProcessor::TapProcessor()
    : juce::AudioProcessor (BusesProperties()
                                .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                .withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      link (freshSettings())
{
    link.onIdReplaced = [this] { triggerAsyncUpdate(); };
}

TapProcessor::~TapProcessor()
{
    // The sender thread can trigger an update until it has ended, so cancelling comes second.
    link.stop();
    cancelPendingUpdate();
}

void TapProcessor::handleAsyncUpdate()
{
    // The fresh id is part of the state: the host is to save the session again.
    updateHostDisplay (ChangeDetails().withNonParameterStateChanged (true));
}

void TapProcessor::prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock)
{
    // Prepared before the first start(), so the sender thread begins with an engine that is set
    // up.
    link.getEngine().prepare (sampleRate, maximumExpectedSamplesPerBlock);
    link.start();
}

bool TapProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto output = layouts.getMainOutputChannelSet();
    return (output == juce::AudioChannelSet::mono() || output == juce::AudioChannelSet::stereo())
           && layouts.getMainInputChannelSet() == output;
}

void TapProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    juce::ScopedNoDenormals noDenormals;
    const int channels = juce::jmin (getTotalNumInputChannels(), buffer.getNumChannels());

    // Channels without an input may hold leftovers: with one input and a two-channel buffer,
    // channel 1 is silenced and the engine gets only channel 0.
    for (int c = channels; c < buffer.getNumChannels(); ++c)
        buffer.clear (c, 0, buffer.getNumSamples());

    link.getEngine().process (buffer.getArrayOfWritePointers(), channels, buffer.getNumSamples());
}

juce::AudioProcessorEditor* TapProcessor::createEditor()
{
    return new TapEditor (*this);
}

void TapProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    destData = (wrapperType == wrapperType_Standalone ? link.getSettingsAsGiven() : link.getSettings()).toState();
}

void TapProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    // Data that fromState() cannot read changes nothing: the tap keeps the id and settings it has.
    if (sizeInBytes > 0)
        if (auto settings = tap::TapSettings::fromState (data, (size_t) sizeInBytes))
            link.setSettings (*settings);
}

void TapProcessor::updateTrackProperties (const TrackProperties& properties)
{
    link.setHostTrackName (properties.name);
}

//==============================================================================
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new TapProcessor();
}
