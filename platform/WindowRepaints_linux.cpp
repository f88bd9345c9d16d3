#include "platform/WindowRepaints.h"

namespace platform
{
    // Here the framework repaints on its own timer; there is nothing to keep going.
    struct WindowRepaints::Impl
    {
    };

    WindowRepaints::WindowRepaints (juce::Component&) {}
    WindowRepaints::~WindowRepaints() = default;
} // namespace platform
