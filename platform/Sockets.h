#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

/** What the plug-in link needs of the system's datagram sockets beyond the framework. */
namespace platform
{
    /** Asks for a larger receive buffer on a socket (the system may grant less). */
    void setReceiveBufferSize (juce::DatagramSocket& socket, int bytes);

    /** Binds a datagram socket to `port` of `address` so that the port is this socket's alone
        while it is open: no other socket, of this user or another, can bind it too, whatever
        options it asks for (no address reuse; exclusive use on Windows). Returns an empty
        string on success, else the system's reason. */
    juce::String bindExclusively (juce::DatagramSocket& socket, int port, const juce::String& address);

    /** Receives the datagrams already queued on a socket, without waiting: up to `maxCount`,
        each into its own `bufferSize` bytes of `buffers`, in one system call where the system
        allows. Returns how many arrived (0 when none, or on an error) and their sizes. */
    int readQueuedDatagrams (juce::DatagramSocket& socket, uint8_t* buffers, int bufferSize, int* sizes, int maxCount);
} // namespace platform
