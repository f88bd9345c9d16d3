#pragma once

#include <array>
#include <functional>
#include <memory>
#include <thread>

/** Keys that reach the program while another application has the keyboard focus.

    On X11 the keys are grabbed on the root window by a thread with a display connection of its
    own, so the window system's own connection (the framework's) is never touched off the message
    thread. On Windows a thread of its own owns a hidden window ("TideLarkHotkeyWindow") and
    registers the keys for it. A key press that matches calls the callback on that thread.
*/
namespace platform
{
    /** How one key is grabbed system-wide: the system's code for the key (an X keysym, or a
        Windows virtual-key code) and its modifier mask. keysym 0 means that the key is not
        grabbed at all. */
    struct KeyGrab
    {
        unsigned long keysym = 0;
        unsigned int modifiers = 0;

        bool isValid() const noexcept { return keysym != 0; }
    };

    /** The grab for a key press of the framework (its key code and modifier flags): none for a key
        without a modifier, none for Shift alone on a key that isShiftOnlyTypingKey() names, and
        none for a key that has no keysym of its own here (punctuation and other printable keys). */
    KeyGrab grabForKey (int keyCode, int modifierFlags);

    /** True for Shift as the only modifier on any key but a function key (F1 and up). In every
        other application such a press types a character (capital letters, the symbols above the
        digits, the keypad) or selects and edits text, so it is never grabbed system-wide. */
    bool isShiftOnlyTypingKey (int keyCode, int modifierFlags);

    /** False for a key code that follows another system's scheme of the framework's key codes
        (a settings file brought from there): it would name a different key here, or none. */
    bool isKeyCodeOfThisSystem (int keyCode);

    /** Two system-wide keys, grabbed on a thread of its own from construction until stop(). */
    class GlobalHotkeys
    {
    public:
        /** Called on the hotkey thread with the index (0 or 1) of the key that was pressed. */
        using Callback = std::function<void (int index)>;

        /** Starts the thread; a key whose grab is invalid is left out. Message thread only. */
        GlobalHotkeys (const std::array<KeyGrab, 2>& keys, Callback callback);

        /** Stops the thread, waiting at most 500 ms. */
        ~GlobalHotkeys();

        /** Asks the thread to release its grabs and end, and waits for it at most `timeoutMs`.
            A thread that has not ended by then keeps its own reference to the callback, so the
            callback stays valid for as long as the thread can call it. */
        void stop (int timeoutMs);

        /** Whether key `index` is grabbed system-wide, once the thread has tried, waiting for that
            at most `timeoutMs`. False for a key another client holds already. */
        bool isGrabbed (int index, int timeoutMs) const;

        struct State;

    private:
        std::shared_ptr<State> state;
        std::thread thread;
    };
} // namespace platform
