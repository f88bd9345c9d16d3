#include "platform/GlobalHotkeysState.h"

#include <chrono>
#include <system_error>

namespace platform
{
    namespace
    {
        // The framework's modifier flags, the same on every system.
        constexpr int shiftFlag = 1, ctrlFlag = 2, altFlag = 4, windowsKeyFlag = 8;

        /** True for an extended key's code with nothing set beside the flag and the key's number;
            anything else comes from another system's scheme. */
        bool isExtendedKeyOfThisSystem (const SystemKeys& system, int keyCode)
        {
            return (keyCode & ~(system.extendedKeyFlag | system.extendedCodeMask)) == 0;
        }
    } // namespace

    KeyGrab grabForKey (int keyCode, int modifierFlags)
    {
        const auto& system = keysOfThisSystem();
        KeyGrab grab;

        if ((modifierFlags & shiftFlag) != 0)
            grab.modifiers |= system.shiftMask;
        if ((modifierFlags & ctrlFlag) != 0)
            grab.modifiers |= system.ctrlMask;
        if ((modifierFlags & altFlag) != 0)
            grab.modifiers |= system.altMask;
        if ((modifierFlags & windowsKeyFlag) != 0)
            grab.modifiers |= system.windowsKeyMask;

        if (keyCode <= 0 || grab.modifiers == 0 || isShiftOnlyTypingKey (keyCode, modifierFlags))
            return {};

        if ((keyCode & system.extendedKeyFlag) != 0)
            grab.keysym = isExtendedKeyOfThisSystem (system, keyCode) ? system.extendedKey (keyCode & system.extendedCodeMask) : 0;
        else
            grab.keysym = system.printableKey (keyCode);

        if (grab.keysym == 0)
            return {};

        return grab;
    }

    bool isShiftOnlyTypingKey (int keyCode, int modifierFlags)
    {
        const auto& system = keysOfThisSystem();

        if (keyCode <= 0 || (modifierFlags & (shiftFlag | ctrlFlag | altFlag | windowsKeyFlag)) != shiftFlag)
            return false;

        const bool functionKey = (keyCode & system.extendedKeyFlag) != 0 && isExtendedKeyOfThisSystem (system, keyCode)
                                 && system.isFunctionKey (keyCode & system.extendedCodeMask);
        return ! functionKey;
    }

    bool isKeyCodeOfThisSystem (int keyCode)
    {
        const auto& system = keysOfThisSystem();

        // No key at all is the same everywhere; a printable key is its character code.
        if (keyCode <= 0)
            return true;

        if ((keyCode & system.extendedKeyFlag) != 0)
            return isExtendedKeyOfThisSystem (system, keyCode);

        return keyCode < 0x10000;
    }

    //==============================================================================
    GlobalHotkeys::GlobalHotkeys (const std::array<KeyGrab, 2>& keys, Callback callback)
        : state (std::make_shared<State>())
    {
        state->keys = keys;
        state->callback = std::move (callback);

        if (! keys[0].isValid() && ! keys[1].isValid())
        {
            // Nothing to grab: no thread, and nothing of the window system.
            state->finish (true);
            return;
        }

        State::prepareProcess();

        try
        {
            thread = std::thread ([s = state] { s->run(); });
        }
        catch (const std::system_error&)
        {
            state->finish (true);
        }
    }

    GlobalHotkeys::~GlobalHotkeys()
    {
        stop (500);
    }

    void GlobalHotkeys::stop (int timeoutMs)
    {
        state->running = false;

        if (! thread.joinable())
            return;

        bool ended = false;
        {
            std::unique_lock<std::mutex> guard (state->lock);
            ended = state->changed.wait_for (guard, std::chrono::milliseconds (timeoutMs), [this] { return state->ended; });
        }

        // A thread that is late holds its own reference to the state and its callback.
        if (ended)
            thread.join();
        else
            thread.detach();
    }

    bool GlobalHotkeys::isGrabbed (int index, int timeoutMs) const
    {
        if (index < 0 || index > 1)
            return false;

        std::unique_lock<std::mutex> guard (state->lock);
        state->changed.wait_for (guard, std::chrono::milliseconds (timeoutMs), [this] { return state->tried; });
        return state->grabbed[(size_t) index];
    }
} // namespace platform
