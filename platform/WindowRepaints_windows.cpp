/*
 * A 60 Hz timer flushes the window's pending repaints itself whenever no vertical blank has
 * stamped the time within the last 100 ms.
 */
#include "platform/WindowRepaints.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace platform
{
    struct WindowRepaints::Impl : private juce::Timer
    {
        explicit Impl (juce::Component& w)
            : window (w), vblank (&w, [this] { lastVBlankMs = juce::Time::getMillisecondCounter(); })
        {
            startTimerHz (60);
        }

        ~Impl() override { stopTimer(); }

        void timerCallback() override
        {
            // Unsigned subtraction keeps the age right when the millisecond counter wraps round to
            // 0.
            if (juce::Time::getMillisecondCounter() - lastVBlankMs < 100)
                return;

            if (auto* peer = window.getPeer())
                peer->performAnyPendingRepaintsNow();
        }

        juce::Component& window;
        juce::uint32 lastVBlankMs = 0;
        // Declared after lastVBlankMs, so its callback cannot write to that field before it is
        // initialised.
        juce::VBlankAttachment vblank;
    };

    WindowRepaints::WindowRepaints (juce::Component& window) : impl (std::make_unique<Impl> (window)) {}
    WindowRepaints::~WindowRepaints() = default;
} // namespace platform
