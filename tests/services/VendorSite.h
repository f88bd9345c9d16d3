#pragma once

#include "support/SettingsSandbox.h"
#include "support/TestTap.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <cstdlib>
#include <optional>

/** Sets the vendor host variable for one test and puts the old value back afterwards. */
class ScopedVendorHost
{
public:
    explicit ScopedVendorHost (std::optional<juce::String> value)
    {
        if (const char* old = std::getenv (name))
            saved = juce::String::fromUTF8 (old);

        set (value);
    }

    ~ScopedVendorHost() { set (saved); }

    static void set (const std::optional<juce::String>& value)
    {
        if (value)
            setenv (name, value->toRawUTF8(), 1);
        else
            unsetenv (name);
    }

    static constexpr const char* name = "TIDELARK_VENDOR_HOST";

private:
    std::optional<juce::String> saved;
};

/** The site tools/vendor-site builds, plus a few hostile documents, served over real loopback
    HTTP by python3's http.server on a free port.

    Each hostile document sits where a vendor server keeps its version document, below a prefix
    of its own ("/deep", "/big", ...), so that a vendor base of http://127.0.0.1:port/deep points
    the update check at it. */
struct VendorSite : public ::testing::Test
{
    void SetUp() override
    {
        port = findFreeTcpPort();

        ASSERT_EQ (run ({ "python3", juce::String (TIDELARK_SOURCE_DIR) + "/tools/vendor-site", site.getFullPathName(), base() }), 0);

        // A newer release with a download address, as a prefix of its own.
        ASSERT_EQ (run ({ "python3", juce::String (TIDELARK_SOURCE_DIR) + "/tools/vendor-site", "--version", "0.3",
                          "--download-url", "https://vendor.example.com/TideLark-0.3.tar.gz",
                          site.getChildFile ("newer").getFullPathName(), base() + "/newer" }),
                   0);

        const juce::String deep = juce::String::repeatedString ("[", 100) + juce::String::repeatedString ("]", 100);
        writeDocument ("deep", deep.toRawUTF8(), (size_t) deep.getNumBytesAsUTF8());

        const std::string filler (6 * 1024 * 1024, 'a');
        const std::string bigText = "{\"latest\":\"9.9\",\"notes\":\"" + filler + "\"}";
        writeDocument ("big", bigText.data(), bigText.size());

        const char latin1[] = "{\"latest\":\"9.9\",\"notes\":\"caf\xe9\"}";
        writeDocument ("latin1", latin1, sizeof (latin1) - 1);

        const char emptyLatest[] = "{\"latest\":\"\",\"notes\":\"x\",\"url\":\"https://vendor.example.com/\"}";
        writeDocument ("empty-latest", emptyLatest, sizeof (emptyLatest) - 1);

        // Several kilobytes of text with characters of two, three and four bytes.
        juce::String large;

        for (int line = 0; line < 300; ++line)
            large << "line " << line << juce::String::fromUTF8 (u8" 耳返 監聽 é 🎧") << "\n";

        largeText = large.trim();
        site.getChildFile ("large.txt").replaceWithText ("\n  " + large + "  \n", false, false, "\n");
        site.getChildFile ("blank.txt").replaceWithText (" \t\r\n  \n", false, false, nullptr);

        ASSERT_TRUE (server.start ({ "python3", "-m", "http.server", "--bind", "127.0.0.1", juce::String (port), "-d", site.getFullPathName() }, 0));
        ASSERT_TRUE (waitForServer()) << "http.server did not answer on port " << port;
    }

    void TearDown() override
    {
        server.kill();
        server.waitForProcessToFinish (5000);
    }

    juce::String base() const { return "http://127.0.0.1:" + juce::String (port); }
    juce::String url (const juce::String& path) const { return base() + path; }

    /** The version document that tools/vendor-site wrote below `prefix`. */
    juce::var versionDocument (const juce::String& prefix = {}) const
    {
        return juce::JSON::parse (site.getChildFile (prefix).getChildFile ("api/tidelark/version").loadFileAsString());
    }

    void writeDocument (const juce::String& prefix, const char* data, size_t size) const
    {
        auto f = site.getChildFile (prefix).getChildFile ("api/tidelark/version");
        f.getParentDirectory().createDirectory();
        f.replaceWithData (data, size);
    }

    static int run (const juce::StringArray& command)
    {
        juce::ChildProcess child;

        if (! child.start (command, 0))
            return -1;

        child.waitForProcessToFinish (30000);
        return (int) child.getExitCode();
    }

    bool waitForServer() const
    {
        const auto deadline = juce::Time::getMillisecondCounter() + 15000;

        while (juce::Time::getMillisecondCounter() < deadline)
        {
            juce::StreamingSocket socket;

            if (socket.connect ("127.0.0.1", port, 200))
                return true;

            juce::Thread::sleep (50);
        }

        return false;
    }

    SettingsSandbox sandbox { "tidelark-vendor" };
    juce::File site { sandbox.root.getChildFile ("site") };
    juce::String largeText;
    int port = 0;
    juce::ChildProcess server;
};
