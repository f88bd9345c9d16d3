#include "platform/WindowSystem.h"

#include <windows.h>

#include <juce_events/juce_events.h>

namespace platform
{
    void ignoreWindowSystemErrors() {}

    bool bringWindowToFront (const juce::String& title)
    {
        // The hidden hotkey window carries the same title; only a window the user can see counts.
        HWND window = nullptr;

        do
            window = ::FindWindowExW (nullptr, window, nullptr, title.toWideCharPointer());
        while (window != nullptr && ! ::IsWindowVisible (window));

        if (window == nullptr)
            return false;

        if (::IsIconic (window))
            ::ShowWindow (window, SW_RESTORE);

        ::SetForegroundWindow (window);
        return true;
    }


    // The window system is part of the system itself; its connection cannot be lost.
    void setWindowSystemLostHandler (std::function<void()>) {}

    int runApplication (int, char*[])
    {
        // The framework reads the command line from the system here.
        return juce::JUCEApplicationBase::main();
    }
} // namespace platform
