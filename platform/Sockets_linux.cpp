#include "platform/Sockets.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform
{
    void setReceiveBufferSize (juce::DatagramSocket& socket, int bytes)
    {
        // The kernel caps this at net.core.rmem_max; what it grants is enough either way.
        if (const int handle = socket.getRawSocketHandle(); handle >= 0)
            ::setsockopt (handle, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof (bytes));
    }

    juce::String bindExclusively (juce::DatagramSocket& socket, int port, const juce::String& address)
    {
        // The framework asks for address reuse on every datagram socket. With it on both sides,
        // a socket of any user could bind the same port too and take the datagrams sent to it.
        // Without it here, no other socket can; UDP needs none to bind again after a restart.
        if (! socket.setEnablePortReuse (false))
            return "address reuse cannot be turned off: " + juce::String (std::strerror (errno));

        errno = 0;

        if (! socket.bindToPort (port, address))
            return errno != 0 ? juce::String (std::strerror (errno)) : juce::String ("not a valid port");

        return {};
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
} // namespace platform
