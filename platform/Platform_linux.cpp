#include "platform/Platform.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace platform
{
    juce::File getDiagnosticsFolder()
    {
        if (auto* tmp = std::getenv ("TMPDIR"); tmp != nullptr && *tmp == '/')
            return juce::File (juce::String::fromUTF8 (tmp));

        return juce::File ("/tmp");
    }

    juce::File getSettingsFolder()
    {
        // JUCE 7 reads only user-dirs.dirs for this folder, not the environment, so ask it here.
        if (auto* config = std::getenv ("XDG_CONFIG_HOME"); config != nullptr && *config == '/')
            return juce::File (juce::String::fromUTF8 (config)).getChildFile ("Corvane");

        return juce::File ("~/.config").getChildFile ("Corvane");
    }

    OutputTypes getOutputTypes()
    {
        // JACK (PipeWire's included) plays the multi-channel role; ALSA is the system's own audio,
        // tried with the requested buffer size and then with the device's own.
        return { "JACK", "ALSA", "ALSA" };
    }

    juce::StringArray getPreferredDeviceFragments()
    {
        return { "scarlett", "focusrite", "audient", "motu", "steinberg" };
    }

    juce::File getChineseFontFile()
    {
        // Face 0 of this collection is "WenQuanYi Micro Hei" (Debian package fonts-wqy-microhei).
        return juce::File ("/usr/share/fonts/truetype/wqy/wqy-microhei.ttc");
    }

    void setReceiveBufferSize (juce::DatagramSocket& socket, int bytes)
    {
        // The kernel caps this at net.core.rmem_max; what it grants is enough either way.
        if (const int handle = socket.getRawSocketHandle(); handle >= 0)
            ::setsockopt (handle, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof (bytes));
    }

    int readQueuedDatagrams (juce::DatagramSocket& socket, uint8_t* buffers, int bufferSize, int* sizes, int maxCount)
    {
        const int handle = socket.getRawSocketHandle();

        if (handle < 0 || maxCount <= 0)
            return 0;

        constexpr int maxBatch = 64;
        maxCount = std::min (maxCount, maxBatch);
        iovec vectors[maxBatch];
        mmsghdr headers[maxBatch] {};

        for (int i = 0; i < maxCount; ++i)
        {
            vectors[i] = { buffers + (size_t) i * (size_t) bufferSize, (size_t) bufferSize };
            headers[i].msg_hdr.msg_iov = &vectors[i];
            headers[i].msg_hdr.msg_iovlen = 1;
        }

        const int count = ::recvmmsg (handle, headers, (unsigned int) maxCount, MSG_DONTWAIT, nullptr);

        if (count <= 0)
            return 0;

        for (int i = 0; i < count; ++i)
            sizes[i] = (headers[i].msg_hdr.msg_flags & MSG_TRUNC) != 0 ? -1 : (int) headers[i].msg_len;

        return count;
    }

    //==============================================================================
    SingleInstanceGuard::SingleInstanceGuard (const juce::String& name)
    {
        juce::String path;

        if (auto* runtime = std::getenv ("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/')
            path = juce::String::fromUTF8 (runtime) + "/" + name + ".lock";
        else
            path = "/tmp/" + name + "-" + juce::String ((int) getuid()) + ".lock";

        // The descriptor stays open, and the lock held, until the process ends.
        const int fd = ::open (path.toRawUTF8(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);

        if (fd < 0)
            return; // no guard to be had: behave as the only instance

        first = ::flock (fd, LOCK_EX | LOCK_NB) == 0;
    }

    //==============================================================================
    namespace
    {
        int ignoreXErrors (Display*, XErrorEvent*) { return 0; }

        juce::String windowTitle (Display* display, Window window)
        {
            const Atom netWmName = XInternAtom (display, "_NET_WM_NAME", False);
            const Atom utf8 = XInternAtom (display, "UTF8_STRING", False);

            Atom type = None;
            int format = 0;
            unsigned long count = 0, remaining = 0;
            unsigned char* data = nullptr;
            juce::String title;

            if (XGetWindowProperty (display, window, netWmName, 0, 1024, False, utf8, &type, &format, &count, &remaining, &data) == Success
                && data != nullptr && type == utf8 && format == 8)
            {
                title = juce::String::fromUTF8 (reinterpret_cast<const char*> (data), (int) count);
            }

            if (data != nullptr)
                XFree (data);

            if (title.isEmpty())
            {
                char* name = nullptr;

                if (XFetchName (display, window, &name) && name != nullptr)
                {
                    title = juce::String (name);
                    XFree (name);
                }
            }

            return title;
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
} // namespace platform
