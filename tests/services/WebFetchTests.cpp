/*
 * Checks the path from an address to a parsed document: the address rules, the curl command built
 * from an accepted address, the fetch itself and the JSON limits. The rules are tested without a
 * network; the fetches run against loopback servers, namely VendorSite for whole files,
 * CannedServer for redirects and HttpServer for a slow reply. A refused or failed fetch gives an
 * empty string whatever the cause, so the tests tell causes apart by request counts and elapsed
 * time.
 */
#include "services/WebFetch.h"
#include "services/VendorSite.h"
#include "support/HttpServer.h"
#include "TideLarkVendor.h"

#include <atomic>
#include <thread>

namespace
{
    /** A loopback TCP server that answers every request with one fixed response. */
    class CannedServer
    {
    public:
        // Port 0 lets the system pick a free port, which getPort() reports. The listener exists
        // before the thread starts, so a client may connect as soon as the constructor returns.
        explicit CannedServer (std::string cannedResponse) : response (std::move (cannedResponse))
        {
            listener.createListener (0, "127.0.0.1");
            worker = std::thread ([this] { serve(); });
        }

        // The worker uses the members, so it must have ended before they go. It sees the flag
        // within 50 ms when idle, later if it is still reading from a client.
        ~CannedServer()
        {
            stopping = true;
            worker.join();
        }

        int getPort() const { return listener.getBoundPort(); }
        // Counts connections answered, including those that never sent a complete HTTP request.
        int getRequestCount() const { return requests; }

    private:
        // Serves one connection at a time on the worker thread; the client socket closes at the
        // end of each round, which also ends the response.
        void serve()
        {
            while (! stopping)
            {
                if (listener.waitUntilReady (true, 50) != 1)
                    continue;

                std::unique_ptr<juce::StreamingSocket> client (listener.waitForNextConnection());

                if (client == nullptr)
                    continue;

                std::string request;
                char buffer[1024];

                // Reads up to the blank line that ends an HTTP header. A client that sends
                // something else, such as a TLS greeting, is given up on after 2 s of silence or
                // when it closes.
                while (request.find ("\r\n\r\n") == std::string::npos && client->waitUntilReady (true, 2000) == 1)
                {
                    // The false makes read() return what has arrived; waiting for a full buffer
                    // would hang on a request shorter than 1024 bytes.
                    const int n = client->read (buffer, (int) sizeof (buffer), false);

                    if (n <= 0)
                        break;

                    request.append (buffer, (size_t) n);
                }

                // Counted before the reply and the close, so a test can read the count as soon as
                // its fetch returns.
                ++requests;
                client->write (response.data(), (int) response.size());
            }
        }

        const std::string response;
        juce::StreamingSocket listener;
        // Shared by the test thread and the worker, hence atomic; the response is const and needs
        // no lock.
        std::atomic<bool> stopping { false };
        std::atomic<int> requests { 0 };
        std::thread worker;
    };

    std::string redirectTo (const juce::String& location)
    {
        return "HTTP/1.1 302 Found\r\nLocation: " + location.toStdString() + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    }
} // namespace

//==============================================================================
TEST (WebFetch, AddressRules)
{
    struct Case
    {
        const char* url;
        bool allowed, browsable;
    };

    // Https may be both fetched and opened in a browser, plain http only fetched and only from
    // loopback. The near misses matter most: a loopback address as the start of a longer name or
    // before an @ is not the host, and 128 lies outside the loopback range. Ports 0 and 65536 fall
    // just outside the valid range, and quotes, blanks, control characters and shell signs are
    // refused wherever they stand in the path.
    const Case cases[] = {
        { "https://vendor.example.com/api/tidelark/version", true, true },
        { "https://vendor.example.com:8443/curves/HD%20600.txt?x=1&y=2#z", true, true },
        { "http://127.0.0.1:8000/api/tidelark/version", true, false },
        { "http://127.8.9.10/x", true, false },
        { "http://localhost:8000/x", true, false },
        { "http://[::1]:8000/x", true, false },
        { "http://vendor.example.com/x", false, false },
        { "http://127.0.0.1.vendor.example.com/x", false, false },
        { "http://127.0.0.1@vendor.example.com/x", false, false },
        { "http://128.0.0.1/x", false, false },
        { "http://127.0.0.256/x", false, false },
        { "http://[::2]/x", false, false },
        { "https://vendor.example.com/a b", false, false },
        { "https://vendor.example.com/a\tb", false, false },
        { "https://vendor.example.com/a\"b", false, false },
        { "https://vendor.example.com/a'b", false, false },
        { "https://vendor.example.com/$(id)", false, false },
        { "https://vendor.example.com/`id`", false, false },
        { "https://vendor.example.com/a\x01", false, false },
        { "https://vendor.example.com/a\x7f", false, false },
        { "-https://vendor.example.com/", false, false },
        { "--config=/etc/passwd", false, false },
        { "file:///etc/passwd", false, false },
        { "ftp://vendor.example.com/x", false, false },
        { "javascript:alert(1)", false, false },
        { "HTTPS://vendor.example.com/", false, false },
        { "https://", false, false },
        { "https://:443/", false, false },
        { "https://vendor.example.com:0/", false, false },
        { "https://vendor.example.com:65536/", false, false },
        { "https://vendor.example.com:80x/", false, false },
        { "", false, false },
    };

    for (auto& c : cases)
    {
        const auto url = juce::String::fromUTF8 (c.url);
        EXPECT_EQ (web::isAllowedUrl (url), c.allowed) << c.url;
        EXPECT_EQ (web::isBrowsableUrl (url), c.browsable) << c.url;
        // An empty argument list is how curlArguments() refuses, and it must agree with
        // isAllowedUrl() in every case.
        EXPECT_EQ (web::curlArguments (url).isEmpty(), ! c.allowed) << c.url;
    }

    EXPECT_FALSE (web::isAllowedUrl (juce::String::fromUTF8 (u8"https://vendor.example.com/耳机"))) << "non-ASCII must come percent-encoded";
    EXPECT_FALSE (web::isAllowedUrl (juce::String::fromUTF8 (u8"https://vendor.example.com/a\u00a0b"))) << "no-break space";
}

TEST (WebFetch, CurlArgumentsPinTheProtocolAndEndTheOptions)
{
    const juce::StringArray secure = web::curlArguments ("https://vendor.example.com/v");
    // Order counts here: curl heeds -q, which skips the user's config file, only as the first
    // argument, and after -- nothing is read as an option. -g keeps curl from expanding brackets
    // and braces in the address.
    const juce::StringArray expected { "/usr/bin/curl", "-q", "-s", "-g", "-m", "15", "--proto", "=https", "--proto-redir", "=https",
                                       "-L", "--max-redirs", "5", "--max-filesize", juce::String (web::maxBodyBytes),
                                       "--", "https://vendor.example.com/v" };
    EXPECT_EQ (secure, expected);

    const auto loopback = web::curlArguments ("http://127.0.0.1:8000/v");
    // The value follows its option in the list, hence the + 1. Http is added for the first request
    // only.
    EXPECT_EQ (loopback[loopback.indexOf ("--proto") + 1], "=https,+http");
    EXPECT_EQ (loopback[loopback.indexOf ("--proto-redir") + 1], "=https") << "a redirect never goes to plain http";
    EXPECT_EQ (loopback[loopback.size() - 2], "--");
}

TEST (WebFetch, VendorBaseFromTheEnvironment)
{
    struct Case
    {
        const char* value;
        const char* base;
    };

    // A bare host gets https, trailing slashes go and a path stays, so that a path can simply be
    // appended. A base with a query, or one that breaks the address rules, becomes empty.
    const Case cases[] = {
        { "", "" },
        { "vendor.example.com", "https://vendor.example.com" },
        { "vendor.example.com:8443/", "https://vendor.example.com:8443" },
        { "https://vendor.example.com/tidelark//", "https://vendor.example.com/tidelark" },
        { "http://127.0.0.1:8000/", "http://127.0.0.1:8000" },
        { "http://vendor.example.com", "" },
        { "vendor.example.com/x?y=1", "" },
        { "ftp://vendor.example.com", "" },
        { "-vendor.example.com", "" },
        { "vendor example.com", "" },
    };

    for (auto& c : cases)
    {
        ScopedVendorHost host (juce::String (c.value));
        EXPECT_EQ (web::vendorBase(), juce::String (c.base)) << c.value;
        // Without a base the whole result must be empty, not the bare path.
        EXPECT_EQ (web::vendorUrl ("/api/tidelark/version"), *c.base == 0 ? juce::String() : juce::String (c.base) + "/api/tidelark/version");
    }
}

TEST (WebFetch, RefusedAddressesReturnAtOnce)
{
    for (auto* url : { "https://vendor.example.com/a\"b", "https://vendor.example.com/a b", "-https://vendor.example.com/",
                       "file:///etc/hostname", "ftp://127.0.0.1/x", "http://192.0.2.1/x", "" })
    {
        // No child is ever started for these: the address is refused before the command is built.
        ASSERT_TRUE (web::curlArguments (url).isEmpty()) << url;
        // One of these addresses belongs to a range reserved for documentation, where a real
        // attempt to connect would likely hang; the time shows that none was made.
        const auto started = juce::Time::getMillisecondCounter();
        EXPECT_EQ (web::fetchUrlText (url), "") << url;
        EXPECT_LT (juce::Time::getMillisecondCounter() - started, 1000u) << url;
    }
}

TEST (WebFetch, ParseDocumentRefusesWhatIsTooLargeOrTooDeep)
{
    EXPECT_EQ (web::parseDocument ("{\"latest\": \"0.3\"}")["latest"].toString(), "0.3");
    EXPECT_TRUE (web::parseDocument ("[1, 2]").isArray());

    // nested (2) gives [[]], so the depth is the number of open brackets.
    const auto nested = [] (int depth) { return juce::String::repeatedString ("[", depth) + juce::String::repeatedString ("]", depth); };
    // 64 levels are the deepest accepted, 65 the first refused.
    EXPECT_TRUE (web::parseDocument (nested (64)).isArray());
    EXPECT_TRUE (web::parseDocument (nested (65)).isVoid());

    // Well-formed JSON, but its 9 bytes of wrapping put it over the limit, so only the size can be
    // the reason for refusal.
    EXPECT_TRUE (web::parseDocument ("{\"a\": \"" + juce::String::repeatedString ("x", web::maxDocumentBytes) + "\"}").isVoid());
    EXPECT_TRUE (web::parseDocument ("").isVoid());
    EXPECT_TRUE (web::parseDocument ("{\"latest\": ").isVoid());
    EXPECT_TRUE (web::parseDocument ("<html>404</html>").isVoid());
}

//==============================================================================
using WebFetchServer = VendorSite;

TEST_F (WebFetchServer, BodiesArriveWholeAndTrimmed)
{
    // The served file has blanks and line ends around the text, while largeText was trimmed in
    // SetUp().
    EXPECT_EQ (web::fetchUrlText (url ("/large.txt")), largeText) << "several kilobytes with multi-byte characters across reads";
    EXPECT_EQ (web::fetchUrlText (url ("/blank.txt")), "");

    const auto list = web::parseDocument (web::fetchUrlText (url ("/api/tidelark/headphones")));
    ASSERT_TRUE (list.isArray());
    ASSERT_GT (list.size(), 0);
    // The entry carries a full address, so it is fetched as it stands; the checks above keep
    // list[0] valid.
    const auto curve = web::fetchUrlText (list[0]["url"].toString());
    EXPECT_TRUE (curve.contains ("Filter")) << "the listed curve is served at the listed address";
}

TEST_F (WebFetchServer, HostileBodiesAreRejected)
{
    // A body over the cap is dropped whole, not cut to size.
    EXPECT_EQ (web::fetchUrlText (url ("/big/api/tidelark/version")), "") << "larger than the cap";
    EXPECT_EQ (web::fetchUrlText (url ("/latin1/api/tidelark/version")), "") << "not UTF-8";
    // 100 nested arrays exceed the parser's limit of 64.
    EXPECT_TRUE (web::parseDocument (web::fetchUrlText (url ("/deep/api/tidelark/version"))).isVoid());
    // The curl arguments do not ask for failure on an HTTP error, so the error page can arrive as
    // a body and the parser has to refuse it.
    EXPECT_TRUE (web::parseDocument (web::fetchUrlText (url ("/missing/api/tidelark/version"))).isVoid()) << "a 404 page is not a document";
}

TEST_F (WebFetchServer, SeveralFetchesAtOnce)
{
    std::vector<std::thread> threads;
    std::atomic<int> whole { 0 };

    // The threads only read the fixture and add to an atomic; the comparison with 4 waits until
    // all have been joined.
    for (int i = 0; i < 4; ++i)
        threads.emplace_back ([&] { whole += web::fetchUrlText (url ("/large.txt")) == largeText ? 1 : 0; });

    for (auto& t : threads)
        t.join();

    EXPECT_EQ (whole.load(), 4);
}

TEST_F (WebFetchServer, RedirectsStayOnTheAllowedSchemes)
{
    // A real, readable file, so that following the file redirect would return its text and fail
    // the test.
    const auto secret = sandbox.root.getChildFile ("secret.txt");
    secret.replaceWithText ("not for the network");

    struct Case
    {
        juce::String location, expected;
    };

    const Case cases[] = {
        { url ("/large.txt"), "" },          // plain http, even on loopback
        { "file://" + secret.getFullPathName(), "" },
        { "ftp://127.0.0.1:" + juce::String (port) + "/large.txt", "" },
        { "gopher://127.0.0.1:" + juce::String (port) + "/", "" },
    };

    for (auto& c : cases)
    {
        CannedServer redirector (redirectTo (c.location));
        EXPECT_EQ (web::fetchUrlText ("http://127.0.0.1:" + juce::String (redirector.getPort()) + "/x"), c.expected) << c.location;
        // Exactly one request shows that the redirect was received and then refused, rather than
        // the first address being turned down.
        EXPECT_EQ (redirector.getRequestCount(), 1) << c.location;
    }

    // A redirect to https is followed: curl's TLS greeting reaches the server it names.
    CannedServer secure ("");
    CannedServer redirector (redirectTo ("https://127.0.0.1:" + juce::String (secure.getPort()) + "/large.txt"));
    // The target speaks no TLS, so the body is empty here too; only its request count shows that
    // the redirect was followed.
    EXPECT_EQ (web::fetchUrlText ("http://127.0.0.1:" + juce::String (redirector.getPort()) + "/x"), "");
    EXPECT_EQ (secure.getRequestCount(), 1);
}

TEST (WebFetch, AServerThatNeverAnswersEndsInTheTimeLimit)
{
    juce::StreamingSocket silent;
    ASSERT_TRUE (silent.createListener (0, "127.0.0.1"));   // accepts connections, never reads or writes

    const auto started = juce::Time::getMillisecondCounter();
    EXPECT_EQ (web::fetchUrlText ("http://127.0.0.1:" + juce::String (silent.getBoundPort()) + "/"), "");
    const auto waited = juce::Time::getMillisecondCounter() - started;
    // With a limit of 15 s, the two bounds accept 14 s up to just under 45 s; the wide upper
    // margin allows for a slow machine.
    EXPECT_LT (waited, (uint32_t) (web::timeoutSeconds + 30) * 1000u) << "bounded by curl's limit, not by the server";
    EXPECT_GE (waited, (uint32_t) (web::timeoutSeconds - 1) * 1000u) << "the fetch waited for the server, not failed at once";
}

TEST (WebFetch, ACancelledFetchEndsAtOnce)
{
    HttpServer server;
    server.serve ("/slow", { 200, "late", 20000 });

    std::atomic<bool> cancel { false };
    juce::String body = "unset";
    std::thread fetch ([&] { body = web::fetchUrlText (server.url ("/slow"), [&] { return cancel.load(); }); });
    // Waits until the request has reached the server, so that the cancel hits a running fetch. The
    // result is checked only after join(), since an ASSERT leaving the test here would destroy a
    // running std::thread and end the process.
    const bool asked = pumpUntil ([&] { return server.requestsFor ("/slow") > 0; }, 20000);

    const auto started = juce::Time::getMillisecondCounter();
    cancel = true;
    fetch.join();
    EXPECT_TRUE (asked);
    // Written by the fetch thread, and safe to read only because join() came first.
    EXPECT_EQ (body, "");
    EXPECT_LT (juce::Time::getMillisecondCounter() - started, 5000u) << "the fetch waited for the server";
}

TEST (WebFetch, TheDefaultBuildNamesNoHost)
{
    if (juce::String (tidelarkVendorHost).isNotEmpty())
        GTEST_SKIP() << "this build is configured with a vendor host";

    // Unsets the variable, so that only the host built into the program is left to use.
    ScopedVendorHost host (std::nullopt);
    EXPECT_EQ (web::vendorBase(), "");
    EXPECT_EQ (web::vendorUrl ("/api/tidelark/version"), "");
    // The empty base carries through: no address, hence no curl command.
    EXPECT_TRUE (web::curlArguments (web::vendorUrl ("/api/tidelark/version")).isEmpty());
    EXPECT_TRUE (web::curlArguments (web::vendorUrl ("/api/tidelark/headphones")).isEmpty());
}
