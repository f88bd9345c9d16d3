#include "tap/TapIdClaim.h"

#include <windows.h>

namespace tap
{
    // A named mutex in the session's namespace: the system counts the handles open on it, so the
    // first to create it holds the id, and it goes with the last handle (or the process).
    IdLock::Outcome IdLock::tryTake (const wire::TapId& id)
    {
        release();

        const auto mutexName = "Local\\TideLarkTap-" + wire::idToText (id);
        const HANDLE mutex = ::CreateMutexW (nullptr, FALSE, mutexName.toWideCharPointer());

        if (mutex == nullptr)
            return ::GetLastError() == ERROR_ACCESS_DENIED ? Outcome::taken : Outcome::unavailable;

        if (::GetLastError() == ERROR_ALREADY_EXISTS)
        {
            ::CloseHandle (mutex);
            return Outcome::taken;
        }

        held = true;
        handle = reinterpret_cast<std::intptr_t> (mutex);
        name = mutexName;
        return Outcome::held;
    }

    void IdLock::release()
    {
        if (! held)
            return;

        ::CloseHandle (reinterpret_cast<HANDLE> (handle));
        held = false;
        handle = 0;
        name.clear();
    }
} // namespace tap
