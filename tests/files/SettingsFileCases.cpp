/*
 * Builds a table of cases, one per settings file, each pairing a writer with a reader. The writer
 * takes a generation number, hides it in a setting (a text suffix, a level or a key) and saves it
 * through the program's own code; the reader loads the file back and returns the number, or
 * nothing when the file did not yield one. Several cases share one receiver, engine and tap, so
 * their readers must not mistake what a writer left in memory for what the file holds.
 */
#include "files/SettingsFileCases.h"

#include "engine/CorrectionState.h"
#include "output/OutputPicker.h"
#include "services/Hotkeys.h"
#include "services/UpdateChecker.h"
#include "support/TestTap.h"
#include "ui/APage.h"
#include "ui/BPage.h"
#include "ui/ChannelOrder.h"

#include "files/SettingsFile.h"

namespace settingsfiles
{
    namespace
    {
        // Levels carry the number in steps of 0.001 dB from -60 dB up, inside the faders' range.
        float levelFor (int generation) { return -60.0f + 0.001f * (float) generation; }

        // Inverse of levelFor. It rounds because the float level is inexact: generation 1234 is
        // stored as about -58.766 dB, which can come back as 1233.999 and would be cut to 1233 by
        // a plain cast.
        std::optional<int> generationOf (double level)
        {
            return (int) std::lround ((level + 60.0) * 1000.0);
        }

        /** The number after `prefix` in a text the writer made, or nothing. */
        std::optional<int> numberAfter (const juce::String& text, const juce::String& prefix)
        {
            const auto digits = text.substring (prefix.length());

            // The empty check is needed because containsOnly accepts an empty text. With the
            // prefix "device ", "device 12" gives 12, while "device " and "device 1x" give
            // nothing; getIntValue alone would read the last as 1.
            if (! text.startsWith (prefix) || digits.isEmpty() || ! digits.containsOnly ("0123456789"))
                return std::nullopt;

            return digits.getIntValue();
        }

        /** The one channel's entry of a page's layout file, read as the page reads it. */
        std::optional<int> savedLevel (const juce::File& file, const char* key)
        {
            const auto json = settings::read (file);

            // A missing or malformed file has no such array and falls through to nothing. Exactly
            // one entry is expected because Objects creates a single tap.
            if (auto* channels = json["channels"].getArray(); channels != nullptr && channels->size() == 1)
                if (const auto level = settings::findNumber (channels->getReference (0), key))
                    return generationOf (*level);

            return std::nullopt;
        }

        juce::String curveText()
        {
            return juce::File (TIDELARK_TEST_DATA).getChildFile ("eq/curves/1More MK801.txt").loadFileAsString();
        }
    } // namespace

    // What the cases work on. Declaration order matters: the engine and the pages are built on the
    // receiver, so they come after it and are destroyed before it.
    struct Program::Objects
    {
        Objects()
        {
            tap = receiver.getOrCreateChannel (wire::textToId ("5e771465"), 2, 48000.0);
            tap->role = 1;
            tap->simulated = true; // listed on both pages without a heartbeat
            tap->active = true;
        }

        std::unique_ptr<APage> livePage() { return std::make_unique<APage> (receiver, engine, nullptr, nullptr); }
        std::unique_ptr<BPage> monitorPage() { return std::make_unique<BPage> (receiver, engine, nullptr, nullptr); }

        UdpReceiver receiver { { findFreeUdpPort(), findFreeUdpPort() } };
        MixerEngine engine { receiver };
        ChannelState* tap = nullptr;
        const juce::String curve = curveText();

        // The writers' pages live as long as the program, as the window's pages do.
        std::unique_ptr<APage> writingLivePage;
        std::unique_ptr<BPage> writingMonitorPage;
    };

    // Defined here, where Objects is a complete type, since destroying the owned object needs
    // that.
    Program::~Program() = default;

    Program::Program() : objects (std::make_unique<Objects>())
    {
        // The lambdas below keep this reference after the constructor returns; it stays valid
        // because Objects lives on the heap as long as the program owns it.
        auto& o = *objects;

        list = {
            { "devices.json",
              [] (int g) { output::saveDeviceSelection ("JACK", "device " + juce::String (g), g % 64); },
              [] { return numberAfter (output::loadDeviceSelection().outputDevice, "device "); } },

            { "headphoneCorrection.json",
              [&o] (int g)
              {
                  CorrectionState state (o.engine, [] (const juce::String&) {});
                  state.correctionModel = "model " + juce::String (g);
                  state.correctionCurveText = o.curve;
                  state.saveCorrection();
              },
              [&o]() -> std::optional<int>
              {
                  // A fresh engine: the curve is there only when the reader took the file.
                  MixerEngine engine { o.receiver };
                  CorrectionState state (engine, [] (const juce::String&) {});
                  state.loadCorrection();
                  return engine.correction.hasCurve() ? numberAfter (state.correctionModel, "model ") : std::nullopt;
              } },

            { "streamLayout.json",
              [&o] (int g)
              {
                  if (o.writingLivePage == nullptr)
                      o.writingLivePage = o.livePage();

                  // Set after the page exists, so that nothing its construction does to the tap
                  // can replace the number about to be saved.
                  o.tap->streamDb = levelFor (g);
                  o.writingLivePage->saveStreamLayout();
              },
              [&o]
              {
                  auto page = o.livePage();
                  // Taken from the file and not from the tap, whose level may still be the one the
                  // writer set.
                  return savedLevel (APage::streamLayoutPath(), "streamDb");
              } },

            { "monitorLayout.json",
              [&o] (int g)
              {
                  if (o.writingMonitorPage == nullptr)
                      o.writingMonitorPage = o.monitorPage();

                  o.tap->monitorDb = levelFor (g);
                  o.writingMonitorPage->saveMonitorLayout();
              },
              [&o]
              {
                  auto page = o.monitorPage();
                  return savedLevel (BPage::monitorLayoutPath(), "monitorDb");
              } },

            { "preset.json",
              [&o] (int g)
              {
                  // The same page as the monitorLayout.json case uses; whichever writer runs first
                  // creates it.
                  if (o.writingMonitorPage == nullptr)
                      o.writingMonitorPage = o.monitorPage();

                  o.tap->monitorDb = levelFor (g);
                  o.writingMonitorPage->finishSavePreset (BPage::presetPath(), o.writingMonitorPage->buildPreset());
              },
              [&o]() -> std::optional<int>
              {
                  auto page = o.monitorPage();
                  // Overwrites the level a writer may have left in the shared tap. If the preset
                  // were applied without setting it, 12 dB would read as generation 72000 and not
                  // as a plausible old number.
                  o.tap->monitorDb = 12.0f;

                  if (! page->applyPresetFile (BPage::presetPath()))
                      return std::nullopt;

                  return generationOf (o.tap->monitorDb);
              } },

            { "channelOrder.json",
              [] (int g) { channelorder::setChannelOrder ({ "order " + juce::String (g) }); },
              []() -> std::optional<int>
              {
                  auto& order = channelorder::channelOrder();
                  // Emptied first, so that an order still in memory from the writer cannot pass
                  // for one loaded from the file.
                  order.clear();
                  channelorder::loadChannelOrder();
                  return order.size() == 1 ? numberAfter (order.front(), "order ") : std::nullopt;
              } },

            { "hotkeys.json",
              [] (int g)
              {
                  auto slots = hotkeys::defaults();
                  slots[0].key = g;
                  hotkeys::save (slots);
              },
              []() -> std::optional<int>
              {
                  auto slots = hotkeys::defaults();
                  hotkeys::load (slots);
                  // A first slot equal to its default counts as not loaded, so a number that
                  // matches the default key reads as nothing too.
                  return slots[0] == hotkeys::defaults()[0] ? std::nullopt : std::optional<int> (slots[0].key);
              } },

            { "updatePrompt.json",
              [] (int g) { savePromptedVersion ("1." + juce::String (g)); },
              [] { return numberAfter (loadPromptedVersion(), "1."); } },
        };
    }

    // Returns a pointer into the list, valid while the list is unchanged, or null for an unknown
    // name.
    const Case* Program::find (const juce::String& fileName) const
    {
        for (auto& c : list)
            if (fileName == c.fileName)
                return &c;

        return nullptr;
    }
} // namespace settingsfiles
