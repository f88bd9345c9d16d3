#include "platform/GlobalHotkeysState.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <poll.h>

namespace platform
{
    namespace
    {
        unsigned long extendedKeysym (int code)
        {
            // The framework keeps the low byte of the keysym of a function, cursor or keypad key.
            return 0xff00u | (unsigned long) code;
        }

        unsigned long printableKeysym (int keyCode)
        {
            if (keyCode == ' ')
                return XK_space;
            if (keyCode >= '0' && keyCode <= '9')
                return XK_0 + (unsigned long) (keyCode - '0');
            if (keyCode >= 'A' && keyCode <= 'Z')
                return XK_a + (unsigned long) (keyCode - 'A');
            if (keyCode >= 'a' && keyCode <= 'z') // the framework reports letters in lower case here
                return XK_a + (unsigned long) (keyCode - 'a');

            return 0;
        }

        bool isFunctionKeysym (int code)
        {
            return code >= (XK_F1 & 0xff) && code <= (XK_F35 & 0xff);
        }
    } // namespace

    const SystemKeys& keysOfThisSystem()
    {
        static const SystemKeys keys { 0x10000000, 0xff, ShiftMask, ControlMask, Mod1Mask, Mod4Mask,
                                       extendedKeysym, printableKeysym, isFunctionKeysym };
        return keys;
    }

    //==============================================================================
    namespace
    {
        /** X errors arrive through one handler for the whole process, and the framework has its
            own. Errors on a hotkey connection are counted here, so that a grab another client
            holds is only left out; everything else goes on to the handler installed before. */
        struct ErrorCounter
        {
            std::atomic<Display*> display { nullptr };
            std::atomic<int> errors { 0 };
        };

        constexpr int maxConnections = 8;
        ErrorCounter errorCounters[maxConnections];
        std::atomic<XErrorHandler> previousHandler { nullptr };

        int onXError (Display* display, XErrorEvent* event)
        {
            for (auto& counter : errorCounters)
            {
                if (counter.display.load() == display)
                {
                    ++counter.errors;
                    return 0;
                }
            }

            if (auto* previous = previousHandler.load())
                return previous (display, event);

            return 0;
        }

        /** Installed once, from the message thread, before the first hotkey thread starts, so it
            never races the framework's own installation. */
        void installErrorHandler()
        {
            static bool installed = false;

            if (! installed)
            {
                installed = true;
                previousHandler = XSetErrorHandler (onXError);
            }
        }

        ErrorCounter* claimErrorCounter (Display* display)
        {
            for (auto& counter : errorCounters)
            {
                Display* expected = nullptr;

                if (counter.display.compare_exchange_strong (expected, display))
                {
                    counter.errors = 0;
                    return &counter;
                }
            }

            return nullptr;
        }

        unsigned int findNumLockMask (Display* display)
        {
            unsigned int mask = 0;
            const KeyCode numLock = XKeysymToKeycode (display, XK_Num_Lock);

            if (auto* map = XGetModifierMapping (display))
            {
                for (int modifier = 0; modifier < 8 && numLock != 0; ++modifier)
                    for (int k = 0; k < map->max_keypermod; ++k)
                        if (map->modifiermap[modifier * map->max_keypermod + k] == numLock)
                            mask = 1u << modifier;

                XFreeModifiermap (map);
            }

            return mask != 0 ? mask : Mod2Mask;
        }
    } // namespace

    //==============================================================================
    void GlobalHotkeys::State::prepareProcess()
    {
        installErrorHandler();
    }

    void GlobalHotkeys::State::run()
    {
        Display* display = XOpenDisplay (nullptr);
        ErrorCounter* counter = display != nullptr ? claimErrorCounter (display) : nullptr;

        if (counter == nullptr)
        {
            // Without a counter an error would reach the framework's handler or the default one,
            // which ends the process: better no global keys at all.
            if (display != nullptr)
                XCloseDisplay (display);

            finish (true);
            return;
        }

        const Window root = DefaultRootWindow (display);
        const unsigned int numLock = findNumLockMask (display);
        const unsigned int lockVariants[] = { 0, LockMask, numLock, numLock | LockMask };
        std::array<KeyCode, 2> codes { 0, 0 };

        auto ungrab = [&] (KeyCode code, unsigned int modifiers)
        {
            for (auto variant : lockVariants)
                XUngrabKey (display, code, modifiers | variant, root);
        };

        std::array<bool, 2> held { false, false };

        for (size_t i = 0; i < keys.size(); ++i)
        {
            if (! keys[i].isValid())
                continue;

            const KeyCode code = XKeysymToKeycode (display, (KeySym) keys[i].keysym);

            if (code == 0)
                continue;

            const int errorsBefore = counter->errors.load();

            for (auto variant : lockVariants)
                XGrabKey (display, code, keys[i].modifiers | variant, root, False, GrabModeAsync, GrabModeAsync);

            XSync (display, False);

            if (counter->errors.load() != errorsBefore)
            {
                // Another client holds the combination (or one of its lock variants): drop them
                // all, so the key behaves the same whatever the state of Caps Lock and Num Lock.
                ungrab (code, keys[i].modifiers);
                XSync (display, False);
                continue;
            }

            codes[i] = code;
            held[i] = true;
        }

        {
            std::lock_guard<std::mutex> guard (lock);
            grabbed = held;
        }

        finish (false);

        constexpr unsigned int relevant = ShiftMask | ControlMask | Mod1Mask | Mod2Mask | Mod3Mask | Mod4Mask | Mod5Mask;
        pollfd connection { ConnectionNumber (display), POLLIN, 0 };

        while (running.load())
        {
            while (XPending (display) > 0)
            {
                XEvent event;
                XNextEvent (display, &event);

                if (event.type != KeyPress)
                    continue;

                const unsigned int state = event.xkey.state & relevant & ~(numLock | LockMask);

                for (size_t i = 0; i < codes.size(); ++i)
                {
                    if (held[i] && event.xkey.keycode == codes[i] && state == keys[i].modifiers)
                    {
                        callback ((int) i);
                        break;
                    }
                }
            }

            // A short wait keeps a stop request within its bound without a second descriptor.
            ::poll (&connection, 1, 50);
        }

        for (size_t i = 0; i < codes.size(); ++i)
            if (held[i])
                ungrab (codes[i], keys[i].modifiers);

        XSync (display, False);
        counter->display = nullptr;
        XCloseDisplay (display);
        finish (true);
    }
} // namespace platform
