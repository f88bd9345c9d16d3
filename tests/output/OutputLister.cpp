// The headphone output as the settings panel meets it, in a process of its own that picks its
// sound server as the program does (the test binaries load a JACK library of their own first):
// opens the saved or default output, prints it and every entry of the output list, and with
// "--select N" picks entry N and prints the toast and the saved choice.
//
//   opened=<device>
//   entry=<device>|<pair>|<label>
//   current=<index>
//   toast=<text>
//   saved=<type>|<device>|<pair>

#include "app/CorvaneApplication.h"
#include "output/OutputPicker.h"

#include <juce_events/juce_events.h>

#include <cstdio>

int main (int argc, char* argv[])
{
    platform::chooseAudioServer (CorvaneApplication::preferredBufferSize, CorvaneApplication::preferredSampleRate);
    const juce::ScopedJuceInitialiser_GUI framework;
    int exitCode = 0;

    {
        output::OutputDeviceManager deviceManager;
        const auto saved = output::loadDeviceSelection();
        const auto opened = output::openPreferredOutput (deviceManager, saved.outputType, saved.outputDevice,
                                                         CorvaneApplication::preferredBufferSize, output::loadAsioOutputPair());
        std::printf ("opened=%s\n", opened.toRawUTF8());

        UdpReceiver receiver ({}, false);
        juce::String toast;
        output::Switcher switcher (deviceManager, receiver, [&] (const juce::String& text) { toast = text; });

        const auto list = switcher.buildOutputList();

        for (auto& entry : list)
            std::printf ("entry=%s|%d|%s\n", entry.deviceName.toRawUTF8(), entry.pairIndex, entry.label.toRawUTF8());

        std::printf ("current=%d\n", switcher.findCurrentOutputIndex (list));

        if (argc == 3 && juce::String (argv[1]) == "--select")
        {
            const int index = juce::String (argv[2]).getIntValue();

            if (juce::isPositiveAndBelow (index, list.size()))
            {
                switcher.selectAsioOutputPair (list[index].deviceName, list[index].pairIndex);

                for (int waited = 0; toast.isEmpty() && waited < 5000; waited += 20)
                    juce::MessageManager::getInstance()->runDispatchLoopUntil (20);

                const auto now = output::loadDeviceSelection();
                std::printf ("toast=%s\nsaved=%s|%s|%d\n", toast.toRawUTF8(), now.outputType.toRawUTF8(), now.outputDevice.toRawUTF8(),
                             output::loadAsioOutputPair());
            }
            else
            {
                exitCode = 2;
            }
        }

        std::fflush (stdout);
        deviceManager.closeAudioDevice();
    }

    return exitCode;
}
