/*
 * Checks what a program started to open a web address receives: that address as its single
 * argument, and none of the sockets this process holds. A shell script named xdg-open stands first
 * on PATH in place of the system's opener and writes down what it was given, which the test then
 * reads back.
 */
#include "platform/ChildProcess.h"
#include "support/TestTap.h"

#include <gtest/gtest.h>

#include <cstdlib>

TEST (Browser, TheOpenerGetsTheAddressAloneAndNoneOfTheProgramsSockets)
{
    const auto folder = juce::File::createTempFile ("tidelark-opener");
    ASSERT_TRUE (folder.createDirectory());
    const auto record = folder.getChildFile ("record");

    // An opener that writes down its arguments and what it holds open, then stays a while, as one
    // that starts a browser does.
    const auto opener = folder.getChildFile ("xdg-open");
    const auto recordPath = record.getFullPathName().quoted ('\'');
    // The script writes to a .part file and renames it when done, so the wait below never finds a
    // half-written record. Its first line is the number of arguments.
    opener.replaceWithText ("#!/bin/sh\n{ printf '%s\\n' \"$#\" \"$@\"; ls -l /proc/$$/fd; } > " + recordPath + ".part\nmv " + recordPath
                                + ".part " + recordPath + "\nsleep 5\n",
                            false, false, "\n");
    ASSERT_TRUE (opener.setExecutePermission (true));

    juce::DatagramSocket port;
    // An open socket in this process gives the opener something it could inherit.
    ASSERT_TRUE (port.bindToPort (findFreeUdpPort(), "127.0.0.1"));

    const juce::String path (std::getenv ("PATH"));
    setenv ("PATH", (folder.getFullPathName() + ":" + path).toRawUTF8(), 1);
    // The space and the & would split the address or cut it short if a shell read it unquoted. The
    // record must still begin with 1.
    const juce::String url ("https://vendor.example.com/TideLark 0.3.tar.gz?a=1&b=2");
    EXPECT_TRUE (platform::openInBrowser (url));
    setenv ("PATH", path.toRawUTF8(), 1);

    ASSERT_TRUE (pumpUntil ([&] { return record.existsAsFile(); }, 10000));
    const auto written = record.loadFileAsString();
    EXPECT_TRUE (written.startsWith ("1\n" + url + "\n")) << written;
    EXPECT_FALSE (written.contains ("socket:")) << "the opener holds the program's sockets:\n" << written;

    EXPECT_FALSE (platform::openInBrowser ("http://vendor.example.com/")) << "only https addresses are opened";
    folder.deleteRecursively();
}
