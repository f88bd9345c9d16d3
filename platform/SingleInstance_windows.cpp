#include "platform/SingleInstance.h"

#include <windows.h>

namespace platform
{
    SingleInstanceGuard::SingleInstanceGuard (const juce::String& name)
    {
        // The handle is never closed: the system releases the mutex when the process ends.
        const auto fullName = ("Local\\" + name).toWideCharPointer();
        const HANDLE mutex = ::CreateMutexW (nullptr, FALSE, fullName);
        first = ! (mutex != nullptr && ::GetLastError() == ERROR_ALREADY_EXISTS);
    }
} // namespace platform
