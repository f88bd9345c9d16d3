/*
 * Keeps three hotkey slots in a JSON file, turns them into display text, and runs the process's
 * system-wide grab for the first two. The slot index ties everything together: it picks the name,
 * the JSON key and the array element. The service is replaced as a whole, so changed keys take
 * effect only after another startHotkeys().
 */
#include "services/Hotkeys.h"

#include "files/SettingsFile.h"
#include "platform/GlobalHotkeys.h"
#include "platform/Utf8.h"

namespace hotkeys
{
    const char* const slotNames[3] = { u8"A 模式（直播）", u8"B 模式（监听）", u8"切换" };

    namespace
    {
        // In slot order, like slotNames. These are also the property names in the saved file, so
        // renaming one makes load() miss what was saved under the old name.
        const char* const slotKeys[3] = { "modeA", "modeB", "toggle" };
    } // namespace

    std::array<Hotkey, 3> defaults()
    {
        return { { { juce::KeyPress::F5Key, 0 }, { juce::KeyPress::F6Key, 0 }, { juce::KeyPress::F2Key, 0 } } };
    }

    void load (std::array<Hotkey, 3>& slots)
    {
        const auto json = settings::read (settings::file (fileName));

        if (! settings::isObject (json))
            return;

        for (size_t i = 0; i < slots.size(); ++i)
        {
            const auto& entry = json[slotKeys[i]];

            if (! settings::isObject (entry))
                continue;

            // A number that is not finite or does not fit counts as missing. A key code written
            // by the other system would mean another key here: the slot keeps its default.
            if (const auto key = settings::findInteger (entry, "key"))
            {
                // This skips the modifiers too, so a foreign entry leaves the whole slot as it
                // was.
                if (! platform::isKeyCodeOfThisSystem (*key))
                    continue;

                slots[i].key = *key;
            }

            slots[i].mods = settings::findInteger (entry, "mods").value_or (0);
        }
    }

    bool save (const std::array<Hotkey, 3>& slots)
    {
        // The objects are reference-counted: the var made from each takes it over, so nothing is
        // deleted by hand.
        auto* root = new juce::DynamicObject();

        for (size_t i = 0; i < slots.size(); ++i)
        {
            auto* entry = new juce::DynamicObject();
            entry->setProperty ("key", slots[i].key);
            entry->setProperty ("mods", slots[i].mods);
            root->setProperty (slotKeys[i], juce::var (entry));
        }

        return settings::write (settings::file (fileName), juce::var (root));
    }

    bool isWindowOnlyShift (const Hotkey& h)
    {
        return platform::isShiftOnlyTypingKey (h.key, h.mods);
    }

    juce::String describe (const Hotkey& h)
    {
        return juce::KeyPress (h.key, juce::ModifierKeys (h.mods), 0).getTextDescription();
    }

    juce::String summary (const std::array<Hotkey, 3>& slots)
    {
        return describe (slots[0]) + utf8 (u8" 直播 / ")
             + describe (slots[1]) + utf8 (u8" 监听 · ")
             + describe (slots[2]) + utf8 (u8" 切换 · 全局生效");
    }
} // namespace hotkeys

//==============================================================================
namespace
{
    // The one system-wide service of the process; message thread only.
    std::unique_ptr<platform::GlobalHotkeys> service;
} // namespace

void startHotkeys (Hotkey modeA, Hotkey modeB, std::function<void (HotkeyAction)> dispatch)
{
    // The old service goes first, so its grabs do not compete with the new ones; a null dispatch
    // therefore just stops the hotkeys.
    stopHotkeys();

    if (dispatch == nullptr)
        return;

    const std::array<platform::KeyGrab, 2> keys { platform::grabForKey (modeA.key, modeA.mods),
                                                  platform::grabForKey (modeB.key, modeB.mods) };

    // The index is the position in `keys`: 0 is mode A, 1 is mode B.
    service = std::make_unique<platform::GlobalHotkeys> (keys, [dispatch = std::move (dispatch)] (int index)
                                                         { dispatch (index == 0 ? HotkeyAction::ModeA : HotkeyAction::ModeB); });
}

void stopHotkeys()
{
    if (service != nullptr)
    {
        service->stop (500);
        service.reset();
    }
}

bool isHotkeyGlobal (HotkeyAction action, int timeoutMs)
{
    // The enum's values double as positions in the `keys` array of startHotkeys(), so the two must
    // stay in the same order.
    return service != nullptr && service->isGrabbed ((int) action, timeoutMs);
}
