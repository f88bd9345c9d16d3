#include "services/UpdateChecker.h"
#include "services/WebFetch.h"

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#if TIDELARK_TESTS_WITH_WINDOWS
 #include "platform/WindowSystem.h"
#endif

int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);
    juce::ScopedJuceInitialiser_GUI juce;
#if TIDELARK_TESTS_WITH_WINDOWS
    platform::ignoreWindowSystemErrors();
#endif
    const int result = RUN_ALL_TESTS();

    // As the application's shutdown does: no thread may post once JUCE is going.
    getUpdateChecker().stop();
    web::closeMessagePosts();
    return result;
}
