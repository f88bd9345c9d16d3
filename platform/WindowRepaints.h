#pragma once

#include <memory>

namespace juce
{
    class Component;
}

namespace platform
{
    /** Keeps a top-level window's repaints coming where the display never reports its refresh.

        On Windows the framework hands a window's repaints to the system only at the display's
        vertical blank, which a session without a display output (some remote and virtual
        sessions, Wine without a GPU) never reports: the window would go on showing what it first
        painted. While no vertical blank has come for 100 ms, this hands the repaints over itself,
        60 times a second. Elsewhere it does nothing. Message thread only. */
    class WindowRepaints
    {
    public:
        explicit WindowRepaints (juce::Component& window);
        ~WindowRepaints();

    private:
        struct Impl;
        std::unique_ptr<Impl> impl;
    };
} // namespace platform
