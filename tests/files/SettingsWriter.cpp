// Saves one settings file again and again through the program's own writer, for the test that
// kills it at random moments: tidelark_settings_writer FILE_NAME FIRST_SAVE COUNT
// It prints "ready" once the first save is on disk and the rapid saves begin.

#include "files/SettingsFileCases.h"

#include <juce_events/juce_events.h>

#include <cstdio>
#include <cstdlib>

int main (int argc, char* argv[])
{
    if (argc != 4)
        return 2;

    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    settingsfiles::Program program;
    const auto* file = program.find (argv[1]);
    const int first = std::atoi (argv[2]), count = std::atoi (argv[3]);

    if (file == nullptr || count < 1)
        return 2;

    file->write (first);
    std::puts ("ready");
    std::fflush (stdout);

    for (int save = first + 1; save < first + count; ++save)
        file->write (save);

    return 0;
}
