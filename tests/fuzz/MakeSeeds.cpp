/*
 * Calls the app's settings writers one after another and has keep copy each result into the
 * corpus. The selection, hotkey, version and order seeds need only plain arguments, while the
 * correction and page seeds work on the shared world's engine and receiver. Channel values set
 * midway carry over into both page blocks. A failed copy ends the run at once.
 */
#include "engine/CorrectionState.h"
#include "output/OutputPicker.h"
#include "services/Hotkeys.h"
#include "services/UpdateChecker.h"

#include "PageFuzz.h"

#include <iostream>

// Writes the seeds of the settings readers with the app's own writers:
//   tidelark_fuzz_seeds CORPUS_FOLDER
// Each file lands in CORPUS_FOLDER/<target>/<case>.
namespace
{
    juce::File corpus;

    // Has to run before the next write to the same settings file: jack_pair3.json and alsa.json
    // are both copies of the one devices file, taken at different moments.
    void keep (const char* target, const char* name, const juce::File& written)
    {
        const auto dest = corpus.getChildFile (target).getChildFile (name);
        dest.getParentDirectory().createDirectory();

        if (! written.existsAsFile() || ! written.copyFileTo (dest))
        {
            std::cerr << "could not keep " << target << "/" << name << "\n";
            // std::exit still destroys statics, so the temporary settings folder is removed on
            // this path too.
            std::exit (1);
        }
    }

    juce::String curve (const char* name)
    {
        return juce::File (TIDELARK_SOURCE_DIR "/tests/data/eq/curves").getChildFile (name).loadFileAsString();
    }
} // namespace

int main (int argc, char** argv)
{
    if (argc != 2)
    {
        std::cerr << "usage: tidelark_fuzz_seeds CORPUS_FOLDER\n";
        return 2;
    }

    // getChildFile takes an absolute argument as it stands, so the folder may be given relative or
    // absolute.
    corpus = juce::File::getCurrentWorkingDirectory().getChildFile (argv[1]);
    // Must precede the first writer: building the world points XDG_CONFIG_HOME and TMPDIR at a
    // temporary folder.
    auto& world = fuzzing::pageWorld();

    output::saveDeviceSelection ("JACK", "system", 3);
    keep ("devices", "jack_pair3.json", settings::file (output::settingsFileName));
    output::saveDeviceSelection ("ALSA", juce::String::fromUTF8 (u8"默认设备 (hw:0,0)"), 0);
    keep ("devices", "alsa.json", settings::file (output::settingsFileName));

    auto slots = hotkeys::defaults();
    hotkeys::save (slots);
    keep ("hotkeys", "defaults.json", settings::file (hotkeys::fileName));
    slots[0] = { 'K', juce::ModifierKeys::ctrlModifier | juce::ModifierKeys::shiftModifier };
    slots[1] = { juce::KeyPress::F7Key, juce::ModifierKeys::altModifier };
    slots[2] = { 0, 0 };
    hotkeys::save (slots);
    keep ("hotkeys", "modifiers.json", settings::file (hotkeys::fileName));

    savePromptedVersion ("0.3.0");
    keep ("update_prompt", "release.json", settings::file ("updatePrompt.json"));
    savePromptedVersion ("1.10.2-beta");
    keep ("update_prompt", "beta.json", settings::file ("updatePrompt.json"));

    // Deliberately out of id order; all three ids belong to taps of the world, which run from 1 to
    // 9.
    channelorder::setChannelOrder ({ fuzzing::PageWorld::idFor (3), fuzzing::PageWorld::idFor (1), fuzzing::PageWorld::idFor (7) });
    keep ("channel_order", "three.json", channelorder::channelOrderPath());

    {
        CorrectionState state (world.engine, [] (const juce::String&) {});
        state.applyCorrectionCurve ("Sennheiser HD 600", curve ("Sennheiser HD 600.txt"));
        keep ("correction", "hd600.json", settings::file (CorrectionState::settingsFileName));
        state.applyCorrectionCurve ("Sony WH-1000XM4", curve ("Sony WH-1000XM4.txt"));
        state.setCorrectionMaster (true);
        state.setCorrectionEnabled (true, true);
        state.setSafeHeadroom (false);
        keep ("correction", "xm4_on.json", settings::file (CorrectionState::settingsFileName));
    }

    int n = 0;

    for (auto* channel : world.receiver.snapshotChannels())
    {
        // Levels and delay depend on n so that the taps differ: the second gets -7 dB, 0 dB, pan
        // -0.25 and 20 ms.
        ++n;
        channel->streamDb = -3.5f * (float) n;
        channel->monitorDb = 2.0f - (float) n;
        channel->pan = n % 2 == 0 ? -0.25f : 0.5f;
        channel->delayMs = 10.0f * (float) n;
    }

    {
        APage page (world.receiver, world.engine, nullptr, nullptr);
        page.saveStreamLayout();
        keep ("stream_layout", "taps.json", APage::streamLayoutPath());
    }

    {
        BPage page (world.receiver, world.engine, nullptr, nullptr);
        page.saveMonitorLayout();
        keep ("monitor_layout", "taps.json", BPage::monitorLayoutPath());
        // buildPreset hands back the contents, so the preset is written here, unlike the layout,
        // which the page saves itself.
        settings::write (BPage::presetPath(), page.buildPreset());
        keep ("preset", "taps.json", BPage::presetPath());
    }

    return 0;
}
