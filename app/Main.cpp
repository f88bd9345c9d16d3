#include "app/CorvaneApplication.h"
#include "platform/AudioServer.h"
#include "platform/WindowSystem.h"

juce::JUCEApplicationBase* juce_CreateApplication();
juce::JUCEApplicationBase* juce_CreateApplication() { return new CorvaneApplication(); }

int main (int argc, char* argv[])
{
    // Before the first thread starts, so that a quit signal reaches only the application's
    // watcher and ends in the normal quit, never in the default of dying on the spot.
    platform::holdQuitRequests();

    // The watch's look for a lost output, run in a process of its own through the program's JACK
    // library: it answers and ends.
    if (const int looked = platform::answerOutputLook (argc, argv); looked >= 0)
        return looked;

    // Also before any thread, and before anything loads the JACK library: the sound server is
    // chosen once, for the life of the process.
    platform::chooseAudioServer (CorvaneApplication::preferredBufferSize, CorvaneApplication::preferredSampleRate);

    juce::JUCEApplicationBase::createInstance = &juce_CreateApplication;
    return platform::runApplication (argc, argv);
}
