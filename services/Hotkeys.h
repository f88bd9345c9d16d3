#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <cstdint>
#include <functional>

/** The hotkeys that switch the mode: three slots (A mode, B mode, toggle), saved in "hotkeys.json".

    Inside the window the main component compares key presses with all three slots. The A-mode
    and B-mode slots are also made system-wide when they carry a modifier and their key can be
    grabbed, except Shift alone on a key that types (see isWindowOnlyShift()); the toggle slot
    never is. The system-wide keys run on a thread of their own, which
    only calls the dispatch callback; the callback is expected to post to the message thread.
*/
enum class HotkeyAction : int32_t
{
    ModeA = 0,
    ModeB = 1
};

/** One slot: the framework's key code and modifier flags of a key press; a key of 0 or less is none. */
struct Hotkey
{
    int key = 0;
    int mods = 0;

    bool operator== (const Hotkey& other) const noexcept { return key == other.key && mods == other.mods; }
    bool operator!= (const Hotkey& other) const noexcept { return ! operator== (other); }
};

namespace hotkeys
{
    /** The slots' display names, in slot order (UTF-8). */
    extern const char* const slotNames[3];

    constexpr const char* fileName = "hotkeys.json";

    /** F5, F6 and F2, without modifiers: nothing is system-wide until the user adds a modifier. */
    std::array<Hotkey, 3> defaults();

    /** Reads the hotkeys file into the slots; whatever is missing or malformed keeps its value. */
    void load (std::array<Hotkey, 3>& slots);

    /** Writes the slots to the hotkeys file; false when it could not be written. */
    bool save (const std::array<Hotkey, 3>& slots);

    /** True when Shift is the slot's only modifier and its key is no function key: the key then
        works inside the window only, because a system-wide grab would take a typed character
        (a capital letter, say) from every other application. */
    bool isWindowOnlyShift (const Hotkey& h);

    /** The framework's text description of a slot's key press, e.g. "F5" or "ctrl + shift + F7". */
    juce::String describe (const Hotkey& h);

    /** The one-line summary under the pages, e.g. "F5 直播 / F6 监听 · F2 切换 · 全局生效". */
    juce::String summary (const std::array<Hotkey, 3>& slots);
} // namespace hotkeys

/** Makes the A-mode and B-mode keys system-wide (each only if it can be), replacing any earlier
    ones. `dispatch` is called on the hotkey thread. Message thread only. */
void startHotkeys (Hotkey modeA, Hotkey modeB, std::function<void (HotkeyAction)> dispatch);

/** Releases the system-wide keys and drops the dispatch callback, waiting at most 500 ms for the
    hotkey thread; a thread that ends later keeps the callback alive until it does. Message thread only. */
void stopHotkeys();

/** Whether the key of `action` is system-wide now, waiting at most `timeoutMs` for the hotkey
    thread to have tried. False when the service is stopped. Message thread only. */
bool isHotkeyGlobal (HotkeyAction action, int timeoutMs);
