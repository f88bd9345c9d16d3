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
#include "output/OutputControl.h"

#include <juce_events/juce_events.h>

#include <cstdio>

int main (int argc, char* argv[])
{
    platform::chooseAudioServer (CorvaneApplication::preferredBufferSize, CorvaneApplication::preferredSampleRate);
    const juce::ScopedJuceInitialiser_GUI framework;
    int exitCode = 0;

    {
        output::OutputDeviceManager deviceManager;
        UdpReceiver receiver ({}, false);
        MixerEngine engine (receiver);
        output::OutputControl outputs (deviceManager, receiver, engine, nullptr);
        juce::String toast;
        outputs.setToastHandler ([&] (const juce::String& text) { toast = text; });

        auto pumpUntil = [] (const std::function<bool()>& done)
        {
            for (int waited = 0; ! done() && waited < 10000; waited += 20)
                juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
        };

        // As the program does it: every device call on the output's own thread.
        std::atomic<bool> started { false };
        outputs.start ([&]
                       {
                           const auto saved = output::loadDeviceSelection();
                           const auto opened = output::openPreferredOutput (deviceManager, saved.outputType, saved.outputDevice,
                                                                            CorvaneApplication::preferredBufferSize, output::loadAsioOutputPair());
                           std::printf ("opened=%s\n", opened.toRawUTF8());
                           started = true;
                       });
        pumpUntil ([&] { return started.load(); });

        int lists = 0;
        outputs.followOutputList ([&] { ++lists; });
        outputs.requestOutputList();
        pumpUntil ([&] { return lists > 0; });
        const auto list = outputs.getOutputList();

        for (auto& entry : list)
            std::printf ("entry=%s|%d|%s\n", entry.deviceName.toRawUTF8(), entry.pairIndex, entry.label.toRawUTF8());

        std::printf ("current=%d\n", outputs.findCurrentOutputIndex (list));

        if (argc == 3 && juce::String (argv[1]) == "--select")
        {
            const int index = juce::String (argv[2]).getIntValue();

            if (juce::isPositiveAndBelow (index, list.size()))
            {
                outputs.selectAsioOutputPair (list[index].deviceName, list[index].pairIndex);
                pumpUntil ([&] { return toast.isNotEmpty(); });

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
        outputs.stop (5000);
    }

    return exitCode;
}
