#pragma once

#include <juce_core/juce_core.h>
#include <juce_events/juce_events.h>

#include <functional>

/** Documents from the vendor's web server, fetched by the system's curl.

    Only https addresses, and plain http to this machine's loopback interface (for local trials and
    tests), are ever handed to curl; every other address is refused before a process starts. The
    fetch blocks its caller for up to about 15 seconds, so it belongs on worker threads.
*/
namespace web
{
    /** The largest body a fetch accepts; a larger one is rejected whole. */
    constexpr int maxBodyBytes = 4 * 1024 * 1024;

    /** The largest text parseDocument looks at. */
    constexpr int maxDocumentBytes = 1024 * 1024;

    /** The seconds curl may take for a whole transfer, connection included. */
    constexpr int timeoutSeconds = 15;

    /** The vendor server as "https://host[:port]" (or loopback http), or "" when none is configured. */
    juce::String vendorBase();

    /** The address of a path ("/api/tidelark/version") on the vendor server, or "" without one. */
    juce::String vendorUrl (const juce::String& path);

    /** True for an https address, or an http address whose host is a loopback one. */
    bool isAllowedUrl (const juce::String& url);

    /** True for an https address that is safe to hand to the browser. */
    bool isBrowsableUrl (const juce::String& url);

    /** The whole command line for fetching `url`, or an empty array when the address is refused. */
    juce::StringArray curlArguments (const juce::String& url);

    /** The trimmed body at `url`, or "" on any failure; blocks, any thread but the message thread.
        `cancelled` is asked about 20 times a second while curl runs; when it answers true, curl is
        ended and "" returned at once. */
    juce::String fetchUrlText (const juce::String& url, const std::function<bool()>& cancelled = {});

    /** The JSON document in `body`; void when it is too large, nested too deeply or not JSON. */
    juce::var parseDocument (const juce::String& body);

    /** Hands `call` to the message thread, from any thread, unless the program is shutting down
        (then it is dropped and false returned). Downloads answer through this, because their
        threads may outlive the window and must never post into a message queue being torn down. */
    bool postToMessageThread (std::function<void()> call);

    /** Ends all posting; waits for a post in progress. Called at shutdown, before JUCE goes. */
    void closeMessagePosts();
} // namespace web
