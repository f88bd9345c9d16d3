#include "platform/GlobalHotkeysState.h"

#include <windows.h>


namespace platform
{
    namespace
    {
        // The framework's key codes and modifier flags on this system: an extended key carries
        // the flag with its virtual-key code in the low 16 bits.
        constexpr int extendedKeyFlag = 0x10000;
        constexpr int shiftFlag = 1, ctrlFlag = 2, altFlag = 4, windowsKeyFlag = 8;

        constexpr wchar_t windowClassName[] = L"TideLarkHotkeyWindow";
        constexpr int firstHotkeyId = 1;
    } // namespace

    KeyGrab grabForKey (int keyCode, int modifierFlags)
    {
        KeyGrab grab;

        if ((modifierFlags & shiftFlag) != 0)
            grab.modifiers |= MOD_SHIFT;
        if ((modifierFlags & ctrlFlag) != 0)
            grab.modifiers |= MOD_CONTROL;
        if ((modifierFlags & altFlag) != 0)
            grab.modifiers |= MOD_ALT;
        if ((modifierFlags & windowsKeyFlag) != 0)
            grab.modifiers |= MOD_WIN;

        if (keyCode <= 0 || grab.modifiers == 0)
            return {};

        // A code with bits above the flag belongs to no key here (a file from another system).
        if ((keyCode & extendedKeyFlag) != 0 && (keyCode & ~(extendedKeyFlag | 0xffff)) == 0)
            grab.keysym = (unsigned long) (keyCode & 0xffff);
        else if (keyCode == ' ' || (keyCode >= '0' && keyCode <= '9') || (keyCode >= 'A' && keyCode <= 'Z'))
            grab.keysym = (unsigned long) keyCode;

        if (grab.keysym == 0)
            return {};

        return grab;
    }

    bool isKeyCodeOfThisSystem (int keyCode)
    {
        // No key at all is the same everywhere; a printable key is its character code.
        if (keyCode <= 0)
            return true;

        if ((keyCode & extendedKeyFlag) != 0)
            return (keyCode & ~(extendedKeyFlag | 0xffff)) == 0;

        return keyCode < 0x10000;
    }

    //==============================================================================
    namespace
    {
        LRESULT CALLBACK hotkeyWindowProc (HWND window, UINT message, WPARAM wParam, LPARAM lParam)
        {
            if (message == WM_HOTKEY)
            {
                auto* self = reinterpret_cast<GlobalHotkeys::State*> (::GetWindowLongPtrW (window, GWLP_USERDATA));
                const int index = (int) wParam - firstHotkeyId;

                if (self != nullptr && (index == 0 || index == 1) && self->callback)
                    self->callback (index);

                return 0;
            }

            return ::DefWindowProcW (window, message, wParam, lParam);
        }
    } // namespace

    void GlobalHotkeys::State::prepareProcess() {}

    void GlobalHotkeys::State::run()
    {
        const HINSTANCE instance = ::GetModuleHandleW (nullptr);

        WNDCLASSW windowClass {};
        windowClass.lpfnWndProc = hotkeyWindowProc;
        windowClass.hInstance = instance;
        windowClass.lpszClassName = windowClassName;
        ::RegisterClassW (&windowClass); // already registered on a restart: that is fine

        const HWND window = ::CreateWindowExW (0, windowClassName, L"TideLark", WS_POPUP, 0, 0, 0, 0,
                                               nullptr, nullptr, instance, nullptr);

        if (window == nullptr)
        {
            finish (true);
            return;
        }

        ::SetWindowLongPtrW (window, GWLP_USERDATA, reinterpret_cast<LONG_PTR> (this));

        std::array<bool, 2> held { false, false };

        for (size_t i = 0; i < keys.size(); ++i)
            if (keys[i].isValid())
                held[i] = ::RegisterHotKey (window, firstHotkeyId + (int) i, keys[i].modifiers, (UINT) keys[i].keysym) != 0;

        {
            std::lock_guard<std::mutex> guard (lock);
            grabbed = held;
        }

        finish (false);

        // Polled every millisecond, so that a stop request is seen at once.
        while (running.load())
        {
            MSG message;

            while (::PeekMessageW (&message, nullptr, 0, 0, PM_REMOVE))
            {
                ::TranslateMessage (&message);
                ::DispatchMessageW (&message);
            }

            ::Sleep (1);
        }

        for (size_t i = 0; i < keys.size(); ++i)
            if (held[i])
                ::UnregisterHotKey (window, firstHotkeyId + (int) i);

        ::DestroyWindow (window);
        finish (true);
    }
} // namespace platform
