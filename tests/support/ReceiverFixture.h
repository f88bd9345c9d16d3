#pragma once

#include "link/UdpReceiver.h"
#include "support/TestTap.h"

#include <gtest/gtest.h>

#include <memory>

/** A running receiver on two free loopback ports of its own, for the tests that talk to it. */
class ReceiverFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ports.audio = findFreeUdpPort();
        ports.control = findFreeUdpPort();
        receiver = std::make_unique<UdpReceiver> (ports);
        receiver->startThread();
        ASSERT_TRUE (receiver->isConnected());
    }

    void TearDown() override { receiver.reset(); }

    UdpReceiver::Ports ports;
    std::unique_ptr<UdpReceiver> receiver;
};
