/*
 * Registers the two system-wide keys with RegisterHotKey and turns their presses into callback
 * calls. run() does all the work on one thread, since Windows delivers a window's messages to the
 * thread that created it: it makes the window, stores the State in its user data, registers the
 * keys and pumps messages until `running` falls. Each WM_HOTKEY reaches hotkeyWindowProc, which
 * reads the State back and calls the callback.
 */
#include "platform/GlobalHotkeysState.h"

#include <windows.h>

namespace platform
{
    namespace
    {
        constexpr wchar_t windowClassName[] = L"TideLarkHotkeyWindow";
        // Added to a key's index to form its hotkey id: indexes 0 and 1 register as ids 1 and 2,
        // and hotkeyWindowProc subtracts it again.
        constexpr int firstHotkeyId = 1;

        unsigned long virtualKey (int code)
        {
            return (unsigned long) code;
        }

        unsigned long printableVirtualKey (int keyCode)
        {
            // Digits, capital letters and the space bar are their own virtual-key codes.
            if (keyCode == ' ' || (keyCode >= '0' && keyCode <= '9') || (keyCode >= 'A' && keyCode <= 'Z'))
                return (unsigned long) keyCode;

            // Lower-case letters end here too, because their character codes are other virtual
            // keys: 'a' is 0x61, which is VK_NUMPAD1.
            return 0;
        }

        bool isFunctionVirtualKey (int code)
        {
            return code >= VK_F1 && code <= VK_F24;
        }
    } // namespace

    const SystemKeys& keysOfThisSystem()
    {
        // An extended key carries the flag with its virtual-key code in the low 16 bits.
        static const SystemKeys keys { 0x10000, 0xffff, MOD_SHIFT, MOD_CONTROL, MOD_ALT, MOD_WIN,
                                       virtualKey, printableVirtualKey, isFunctionVirtualKey };
        return keys;
    }

    //==============================================================================
    namespace
    {
        LRESULT CALLBACK hotkeyWindowProc (HWND window, UINT message, WPARAM wParam, LPARAM lParam)
        {
            if (message == WM_HOTKEY)
            {
                // Null until run() has stored the State; the first messages already arrive while
                // the window is being created.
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
            // Sets `tried` as well as `ended`, so a waiter on `changed` wakes and finds both keys
            // not grabbed.
            finish (true);
            return;
        }

        ::SetWindowLongPtrW (window, GWLP_USERDATA, reinterpret_cast<LONG_PTR> (this));

        std::array<bool, 2> held { false, false };

        // A key that fails to register stays false in `held`, and the other is still tried.
        for (size_t i = 0; i < keys.size(); ++i)
            if (keys[i].isValid())
                held[i] = ::RegisterHotKey (window, firstHotkeyId + (int) i, keys[i].modifiers, (UINT) keys[i].keysym) != 0;

        {
            // Published before finish() sets `tried`, so whoever sees `tried` under the lock also
            // sees the final result.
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

        // Releases just the ids that were registered, while their window still exists.
        for (size_t i = 0; i < keys.size(); ++i)
            if (held[i])
                ::UnregisterHotKey (window, firstHotkeyId + (int) i);

        ::DestroyWindow (window);
        finish (true);
    }
} // namespace platform
