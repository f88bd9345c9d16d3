#include "platform/WindowSystem.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <juce_events/juce_events.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace platform
{
    namespace
    {
        int ignoreXErrors (Display*, XErrorEvent*) { return 0; }

        /** A text property of a window, in UTF-8 or in Latin-1 (STRING); empty when it has none. */
        juce::String textProperty (Display* display, Window window, Atom property)
        {
            const Atom utf8 = XInternAtom (display, "UTF8_STRING", False);

            Atom type = None;
            int format = 0;
            unsigned long count = 0, remaining = 0;
            unsigned char* data = nullptr;
            juce::String text;

            if (XGetWindowProperty (display, window, property, 0, 1024, False, AnyPropertyType, &type, &format, &count, &remaining, &data) == Success
                && data != nullptr && format == 8)
            {
                if (type == utf8)
                    text = juce::String::fromUTF8 (reinterpret_cast<const char*> (data), (int) count);
                else if (type == XA_STRING)
                    for (unsigned long i = 0; i < count; ++i)
                        text += (juce::juce_wchar) data[i];
            }

            if (data != nullptr)
                XFree (data);

            return text;
        }

        /** The title a window shows: its _NET_WM_NAME, else its WM_NAME, which may be in UTF-8
            too (JUCE sets it so) where XFetchName only reads Latin-1. */
        juce::String windowTitle (Display* display, Window window)
        {
            const auto title = textProperty (display, window, XInternAtom (display, "_NET_WM_NAME", False));
            return title.isNotEmpty() ? title : textProperty (display, window, XA_WM_NAME);
        }

        Window findWindow (Display* display, Window parent, const juce::String& title, int depth)
        {
            Window root = 0, parentOut = 0, *children = nullptr;
            unsigned int count = 0;

            if (! XQueryTree (display, parent, &root, &parentOut, &children, &count))
                return 0;

            Window found = 0;

            // Top-down: a window manager may have put a frame around the client window.
            for (unsigned int i = count; i-- > 0 && found == 0;)
                if (windowTitle (display, children[i]) == title)
                    found = children[i];

            for (unsigned int i = count; i-- > 0 && found == 0 && depth > 0;)
                found = findWindow (display, children[i], title, depth - 1);

            if (children != nullptr)
                XFree (children);

            return found;
        }
    } // namespace

    void ignoreWindowSystemErrors()
    {
        XSetErrorHandler (ignoreXErrors);
    }

    bool bringWindowToFront (const juce::String& title)
    {
        auto* display = XOpenDisplay (nullptr);

        if (display == nullptr)
            return false;

        auto* previousHandler = XSetErrorHandler (ignoreXErrors);
        const Window root = DefaultRootWindow (display);
        const Window window = findWindow (display, root, title, 2);

        if (window != 0)
        {
            XMapRaised (display, window);

            // Ask a window manager, if one runs, to activate it (source 2: a pager or similar).
            XEvent event {};
            event.xclient.type = ClientMessage;
            event.xclient.window = window;
            event.xclient.message_type = XInternAtom (display, "_NET_ACTIVE_WINDOW", False);
            event.xclient.format = 32;
            event.xclient.data.l[0] = 2;
            event.xclient.data.l[1] = CurrentTime;
            XSendEvent (display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
            XSync (display, False);
        }

        XSetErrorHandler (previousHandler);
        XCloseDisplay (display);
        return window != 0;
    }

    //==============================================================================

    namespace
    {
        // Set once from the message thread, read by whichever thread finds the connection gone.
        std::atomic<std::function<void()>*> windowSystemLostHandler { nullptr };
        std::atomic<bool> windowSystemLost { false };

        [[noreturn]] void endAfterLostWindowSystem()
        {
            if (! windowSystemLost.exchange (true))
            {
                if (auto* handler = windowSystemLostHandler.load (std::memory_order_acquire); handler != nullptr && *handler)
                    (*handler)();

                std::_Exit (1);
            }

            // Another connection found out first and ends the process.
            for (;;)
                ::pause();
        }

        int onWindowSystemLost (Display*)
        {
            endAfterLostWindowSystem();
        }
    } // namespace

    void setWindowSystemLostHandler (std::function<void()> onLost)
    {
        // Every handler is kept for the life of the process: another thread may be running the
        // one that is replaced.
        static std::vector<std::unique_ptr<std::function<void()>>> handlers;
        handlers.push_back (std::make_unique<std::function<void()>> (std::move (onLost)));
        windowSystemLostHandler.store (handlers.back().get(), std::memory_order_release);
        XSetIOErrorHandler (onWindowSystemLost);
    }

    //==============================================================================
    int runApplication (int argc, char* argv[])
    {
        return juce::JUCEApplicationBase::main (argc, (const char**) argv);
    }
} // namespace platform
