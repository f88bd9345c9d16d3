/*
 * Tests the update check in two layers. Plain functions compare versions, read the vendor's
 * document and store the prompted version; UpdateChecker fetches that document on a worker and
 * hands the result to a callback on the message thread. The fetch tests point it at a test server,
 * make requests and pump the message loop until Answers has collected enough. A failed fetch
 * arrives as an info that is not valid, while stopping during a fetch delivers nothing.
 */
#include "services/UpdateChecker.h"
#include "services/VendorSite.h"
#include "support/HttpServer.h"
#include "TideLarkVersion.h"
#include "TideLarkVendor.h"


TEST (UpdateVersions, ParseVersion)
{
    // Each part between dots is read as its leading whole number, and text without one counts as
    // 0, so v2.0 gives 0 and 0. Missing parts are filled up to three with 0, a fourth is kept, and
    // a number too large for int becomes the largest int.
    const std::pair<const char*, juce::Array<int>> cases[] = {
        { "1.2", { 1, 2, 0 } },
        { "0.2.2", { 0, 2, 2 } },
        { "1.10.0.7", { 1, 10, 0, 7 } },
        { "v2.0", { 0, 0, 0 } },
        { "1..3", { 1, 0, 3 } },
        { " 4.-1.2rc1", { 4, -1, 2 } },
        { "", { 0, 0, 0 } },
        { "99999999999.1", { std::numeric_limits<int>::max(), 1, 0 } },
    };

    for (auto& [text, parts] : cases)
        EXPECT_EQ (parseVersion (text), parts) << text;
}

TEST (UpdateVersions, IsNewerVersion)
{
    const std::tuple<const char*, const char*, bool> cases[] = {
        { "0.3", "0.2.2", true },
        { "1.0.0", "0.2.2", true },
        { "0.10", "0.9.9", true },
        { "0.2.2.1", "0.2.2", false },
        { "0.2.2", "0.2.2", false },
        { "0.2.1", "0.2.2", false },
        { "v9.0", "0.2.2", false },
        { "0.2.2", "v9.0", true },
    };

    for (auto& [a, b, newer] : cases)
        EXPECT_EQ (isNewerVersion (a, b), newer) << a << " vs " << b;
}

TEST (UpdateVersions, ParseUpdateInfo)
{
    const auto info = parseUpdateInfo (R"({"latest": "0.3", "notes": "n", "url": "https://vendor.example.com/d", "date": "2026-12-20", "x": 1})");
    EXPECT_TRUE (info.valid);
    EXPECT_EQ (info.latest, "0.3");
    EXPECT_EQ (info.notes, "n");
    EXPECT_EQ (info.url, "https://vendor.example.com/d");
    EXPECT_EQ (info.date, "2026-12-20");

    EXPECT_EQ (parseUpdateInfo (R"({"latest": 1.5})").latest, "1.5") << "a number is taken as its text";
    EXPECT_EQ (parseUpdateInfo (R"({"latest": "1.5"})").notes, "") << "a missing field reads as empty";

    for (auto* body : { R"({"latest": ""})", R"({"notes": "n"})", "[1, 2]", "", "{", "404 Not Found" })
    {
        // Without a usable latest nothing else is kept either: the notes of the second body do not
        // appear in the result.
        const auto bad = parseUpdateInfo (body);
        EXPECT_FALSE (bad.valid) << body;
        EXPECT_TRUE (bad.latest.isEmpty() && bad.notes.isEmpty() && bad.url.isEmpty() && bad.date.isEmpty()) << body;
    }
}

TEST (UpdateVersions, PromptRecord)
{
    const SettingsSandbox sandbox ("tidelark-prompt");
    const auto file = sandbox.settingsFile ("updatePrompt.json");

    EXPECT_EQ (loadPromptedVersion(), "");
    savePromptedVersion ("0.3");
    EXPECT_EQ (loadPromptedVersion(), "0.3");
    EXPECT_TRUE (file.loadFileAsString().contains ("\r\n"));
    EXPECT_EQ (juce::JSON::parse (file.loadFileAsString())["version"].toString(), "0.3");

    for (auto* text : { "not json", "[\"0.3\"]", "{\"other\": 1}" })
    {
        file.replaceWithText (text);
        EXPECT_EQ (loadPromptedVersion(), "") << text;
    }

    // A folder with a file in it cannot simply be deleted or overwritten, so the save below must
    // fail while kept survives.
    file.deleteFile();
    file.createDirectory();
    ASSERT_TRUE (file.getChildFile ("kept").replaceWithText ("x"));
    EXPECT_EQ (loadPromptedVersion(), "") << "a folder in the file's place";
    savePromptedVersion ("0.4");
    EXPECT_TRUE (file.getChildFile ("kept").existsAsFile()) << "a failed write is silent and loses nothing";
    EXPECT_EQ (loadPromptedVersion(), "");
}

//==============================================================================
namespace
{
    /** Collects what a checker delivers, in order. */
    struct Answers
    {
        UpdateChecker::Callback callback()
        {
            // The lambda holds a pointer to this object, which must therefore live until the last
            // answer is delivered. Answers arrive on the message thread alone, so received needs
            // no lock.
            return [this] (const UpdateInfo& info)
            {
                EXPECT_TRUE (juce::MessageManager::getInstance()->isThisTheMessageThread());
                received.push_back (info);
            };
        }

        bool waitFor (size_t count, int timeoutMs = 40000)
        {
            // count is the total since the start, not the number of new answers, and more than
            // count also passes.
            return pumpUntil ([&] { return received.size() >= count; }, timeoutMs);
        }

        std::vector<UpdateInfo> received;
    };
} // namespace

using UpdateCheckerServer = VendorSite;

TEST_F (UpdateCheckerServer, DeliversTheVendorDocument)
{
    ScopedVendorHost host (url ("/newer"));
    UpdateChecker checker;
    Answers answers;

    checker.requestCheck (answers.callback());
    ASSERT_TRUE (answers.waitFor (1));

    const auto document = versionDocument ("newer");
    const auto& info = answers.received[0];
    EXPECT_TRUE (info.valid);
    EXPECT_EQ (info.latest, "0.3");
    EXPECT_EQ (info.notes, document["notes"].toString());
    EXPECT_TRUE (info.notes.isNotEmpty()) << "the notes come from the release notes";
    EXPECT_EQ (info.date, document["date"].toString());
    EXPECT_EQ (info.url, "https://vendor.example.com/TideLark-0.3.tar.gz");

    // The project's own site offers the project's own version.
    ScopedVendorHost::set (base());
    checker.requestCheck (answers.callback());
    ASSERT_TRUE (answers.waitFor (2));
    EXPECT_EQ (answers.received[1].latest, juce::String (tidelarkVersion));
}

TEST_F (UpdateCheckerServer, QueuedRequestsAreEachAnsweredByTheirOwnFetch)
{
    UpdateChecker checker;
    Answers answers;
    const char* const prefixes[] = { "/newer", "/empty-latest", "/deep", "/big", "/latin1", "/missing", "" };

    // The addresses are given with the requests: a worker that starts curl reads the environment,
    // which a test must not change under it.
    for (auto* prefix : prefixes)
        checker.requestCheckAt (url (prefix) + UpdateChecker::versionPath, answers.callback());

    ASSERT_TRUE (answers.waitFor (std::size (prefixes)));
    ASSERT_EQ (answers.received.size(), std::size (prefixes));

    EXPECT_TRUE (answers.received[0].valid);
    EXPECT_EQ (answers.received[0].latest, "0.3");

    // Covers the middle entries, 1 to 5 of 0 to 6. Matching by index also checks that answers keep
    // the order of the requests, and the good reply after five bad ones shows that a failure does
    // not stop the queue.
    for (size_t i = 1; i + 1 < std::size (prefixes); ++i)
    {
        EXPECT_FALSE (answers.received[i].valid) << prefixes[i];
        EXPECT_EQ (answers.received[i].latest, "") << prefixes[i];
    }

    EXPECT_TRUE (answers.received.back().valid);
    EXPECT_EQ (answers.received.back().latest, juce::String (tidelarkVersion));
}

TEST (UpdateChecker, WithoutAHostTheAnswerComesAtOnceAndNoProcessStarts)
{
    // An empty host and a plain http address for this host both count as having no server, so
    // requests are answered as invalid without a fetch.
    for (auto value : { std::optional<juce::String> (""), std::optional<juce::String> ("http://vendor.example.com") })
    {
        ScopedVendorHost host (value);
        UpdateChecker checker;
        Answers answers;

        checker.requestCheck (answers.callback());
        checker.requestCheck (answers.callback());
        ASSERT_TRUE (answers.waitFor (2, 1000));
        EXPECT_FALSE (answers.received[0].valid || answers.received[1].valid);
        EXPECT_FALSE (checker.isWorkerRunning()) << "nothing waits when there is no server";
    }
}

TEST (UpdateChecker, AfterStopRequestsAreAnsweredInvalid)
{
    // A host is set so that the lack of a server cannot be the reason for the invalid answer.
    ScopedVendorHost host (juce::String ("https://vendor.example.com"));
    UpdateChecker checker;
    checker.stop();

    Answers answers;
    checker.requestCheck (answers.callback());
    ASSERT_TRUE (answers.waitFor (1, 1000));
    EXPECT_FALSE (answers.received[0].valid);
    EXPECT_FALSE (checker.isWorkerRunning());
}

TEST (UpdateChecker, TheDefaultBuildStartsNoProcess)
{
    if (juce::String (tidelarkVendorHost).isNotEmpty())
        GTEST_SKIP() << "this build is configured with a vendor host";

    // A checker of its own: the shared one may have started its worker in an earlier test.
    ScopedVendorHost host (std::nullopt);
    UpdateChecker checker;
    Answers answers;
    checker.requestCheck (answers.callback());
    ASSERT_TRUE (answers.waitFor (1, 1000));
    EXPECT_FALSE (answers.received[0].valid);
    EXPECT_FALSE (checker.isWorkerRunning()) << "the only thread that fetches never started";
}

TEST (UpdateChecker, StopEndsAFetchInProgress)
{
    HttpServer server;
    server.serve ("/api/tidelark/version", { 200, "{\"latest\":\"9.9\"}", 20000 });
    ScopedVendorHost host (server.url ({}));

    UpdateChecker checker;
    Answers answers;
    checker.requestCheck (answers.callback());
    // Waits until the server has seen the request; before that, stop could meet a checker that has
    // not begun to fetch.
    ASSERT_TRUE (pumpUntil ([&] { return server.requestsFor ("/api/tidelark/version") > 0; }, 20000));

    // Quitting must not wait for a slow server, nor end the worker by force.
    const auto started = juce::Time::getMillisecondCounter();
    checker.stop();
    // Unsigned subtraction stays right even if the millisecond counter wraps between the two
    // readings. A result below stopWaitMs means that stop did not use up its whole wait.
    EXPECT_LT (juce::Time::getMillisecondCounter() - started, (uint32_t) UpdateChecker::stopWaitMs);
    EXPECT_FALSE (checker.isWorkerRunning());

    // The condition is never true, so the loop runs for the full 100 ms and a late answer would
    // have time to arrive. The interrupted request gets no callback, unlike one made after stop,
    // which is answered as invalid.
    pumpUntil ([] { return false; }, 100);
    EXPECT_TRUE (answers.received.empty());
}
