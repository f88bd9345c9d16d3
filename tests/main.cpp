#include "platform/Platform.h"

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);
    juce::ScopedJuceInitialiser_GUI juce;
    platform::ignoreWindowSystemErrors();
    return RUN_ALL_TESTS();
}
