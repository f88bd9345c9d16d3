#include "platform/Sockets.h"

#include <winsock2.h>
#include <windows.h>

namespace platform
{
    void setReceiveBufferSize (juce::DatagramSocket& socket, int bytes)
    {
        if (const int handle = socket.getRawSocketHandle(); handle >= 0)
            ::setsockopt ((SOCKET) handle, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*> (&bytes), sizeof (bytes));
    }

    juce::String bindExclusively (juce::DatagramSocket& socket, int port, const juce::String& address)
    {
        // Without exclusive use, a socket that asks for address reuse may bind a port that is
        // already taken; the option needs the framework's address reuse turned off first.
        const int handle = socket.getRawSocketHandle();
        const BOOL exclusive = TRUE;

        if (handle < 0 || ! socket.setEnablePortReuse (false)
            || ::setsockopt ((SOCKET) handle, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*> (&exclusive), sizeof (exclusive)) != 0)
            return "exclusive use cannot be set: error " + juce::String (::WSAGetLastError());

        if (! socket.bindToPort (port, address))
            return "error " + juce::String (::WSAGetLastError());

        return {};
    }

    int readQueuedDatagrams (juce::DatagramSocket& socket, uint8_t* buffers, int bufferSize, int* sizes, int maxCount)
    {
        const int handle = socket.getRawSocketHandle();

        if (handle < 0 || maxCount <= 0)
            return 0;

        // Winsock has no batch receive: one datagram per call while the queue holds any.
        int count = 0;

        while (count < maxCount)
        {
            u_long queued = 0;

            if (::ioctlsocket ((SOCKET) handle, FIONREAD, &queued) != 0 || queued == 0)
                break;

            const int received = ::recv ((SOCKET) handle, reinterpret_cast<char*> (buffers + (size_t) count * (size_t) bufferSize), bufferSize, 0);

            if (received == SOCKET_ERROR)
            {
                if (::WSAGetLastError() != WSAEMSGSIZE)
                    break;

                sizes[count++] = -1; // cut to the buffer: the caller drops it
                continue;
            }

            sizes[count++] = received;
        }

        return count;
    }
} // namespace platform
