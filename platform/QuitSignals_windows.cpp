#include "platform/QuitSignals.h"

namespace platform
{
    // Windows has no quit signals: a session's end and the window's close arrive as window
    // messages, which the framework turns into the normal quit.
    void holdQuitRequests() {}

    QuitRequestWatcher::QuitRequestWatcher (std::function<void()> onQuitRequest, std::function<void()> onDeadline, int deadlineMs)
        : callback (std::move (onQuitRequest)), deadlineCallback (std::move (onDeadline)), deadline (deadlineMs)
    {
    }

    QuitRequestWatcher::~QuitRequestWatcher() = default;
} // namespace platform
