/*
 * Lets a test stand in for both the network and the sound card. addTap comes first and gives an
 * active channel, push writes interleaved samples into its ring, and render pulls one mixed block
 * out of the engine, all on the calling thread.
 */
#pragma once

#include "engine/MixerEngine.h"

#include <gtest/gtest.h>

/** A receiver without sockets and an engine on it; taps are fed straight into their rings. */
struct EngineFixture
{
    EngineFixture()
    {
        engine.startupHold = false;
    }

    static juce::String hexId (int n) { return juce::String::toHexString (n).paddedLeft ('0', 32); }

    ChannelState* addTap (int number, int numChannels, int role = 1)
    {
        auto* channel = receiver.getOrCreateChannel (wire::textToId (hexId (number)), numChannels, 48000.0);
        channel->channels = numChannels;
        channel->role = role;
        channel->isBroadcast = role == 6;
        receiver.getRegistry().provideStorage (*channel, juce::Time::getMillisecondCounter());
        channel->active = true;
        return channel;
    }

    static void push (ChannelState* channel, const std::vector<float>& interleaved)
    {
        const int numChannels = channel->channels;
        const int written = channel->writeFrames ((int) interleaved.size() / numChannels, numChannels,
                                                  [&] (int i) { return interleaved[(size_t) i]; });
        /* writeFrames is given frames but has to return samples: 256 samples on a stereo tap go in
           as 128 frames and must come back as 256, so a short write fails here. */
        ASSERT_EQ (written, (int) interleaved.size());
    }

    static void pushConstant (ChannelState* channel, int frames, float value)
    {
        push (channel, std::vector<float> ((size_t) (frames * channel->channels.load()), value));
    }

    juce::AudioBuffer<float> render (int n, int numOutputs = 2)
    {
        juce::AudioBuffer<float> buffer (numOutputs, std::max (n, 1));
        buffer.clear();
        engine.getNextAudioBlock (juce::AudioSourceChannelInfo (&buffer, 0, n));
        return buffer;
    }

    /* Declared before the engine, which takes it by reference: members are built in this order and
       destroyed in reverse, so the receiver outlives the engine. */
    UdpReceiver receiver { {}, false };
    MixerEngine engine { receiver };
};
