#pragma once

#include "platform/GlobalHotkeys.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace platform
{
    /** How the framework's key codes and modifier flags read on one system, and that system's
        codes for the keys that can be grabbed. Each system defines keysOfThisSystem(). */
    struct SystemKeys
    {
        int extendedKeyFlag;     // set on the framework's codes for keys that are not characters
        int extendedCodeMask;    // where such a code keeps the system's own number for the key
        unsigned int shiftMask, ctrlMask, altMask, windowsKeyMask; // the system's modifier masks

        /** The system's code for an extended key (its number, already masked), or 0. */
        unsigned long (*extendedKey) (int code);

        /** The system's code for a printable key (the framework's character code), or 0. */
        unsigned long (*printableKey) (int keyCode);

        /** True for an extended key's number (already masked) that names a function key, F1 and up. */
        bool (*isFunctionKey) (int code);
    };

    const SystemKeys& keysOfThisSystem();

    /** What a hotkey thread shares with its owner. The thread holds a reference of its own, so a
        thread that outlives stop() still finds its keys and its callback. */
    struct GlobalHotkeys::State
    {
        std::array<KeyGrab, 2> keys;
        Callback callback;
        std::atomic<bool> running { true };

        std::mutex lock;
        std::condition_variable changed;
        bool tried = false, ended = false;
        std::array<bool, 2> grabbed { false, false };

        /** Reports that the grabs have been tried and, with `setEnded`, that the thread is over. */
        void finish (bool setEnded)
        {
            {
                std::lock_guard<std::mutex> guard (lock);
                tried = true;
                ended = ended || setEnded;
            }

            changed.notify_all();
        }

        /** The thread: grabs the keys, reports through finish(), calls the callback for each
            press until `running` falls, then releases the keys. Each system has its own. */
        void run();

        /** What the process needs once before a hotkey thread starts; each system has its own. */
        static void prepareProcess();
    };
} // namespace platform
