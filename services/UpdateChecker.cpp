/*
 * Fetches version documents on a worker thread and hands the parsed results to the message thread.
 * A request is queued under the lock and starts the worker if needed; run() takes requests in
 * order, fetches without holding the lock and posts each answer. Stopping is final: requests still
 * queued are dropped without a callback. The free functions read the document, compare version
 * numbers and keep the last offered version in a settings file.
 */
#include "services/UpdateChecker.h"

#include "files/SettingsFile.h"
#include "services/WebFetch.h"

#include <cctype>
#include <limits>

namespace
{
    const char* const promptFileName = "updatePrompt.json";
}

//==============================================================================
UpdateChecker::UpdateChecker() : juce::Thread ("UpdateCheck") {}

UpdateChecker::~UpdateChecker()
{
    // The worker uses the queue, the lock and the event, so it has to end before these members are
    // destroyed.
    stop();
}

void UpdateChecker::requestCheck (Callback callback)
{
    requestCheckAt (web::vendorUrl (versionPath), std::move (callback));
}

void UpdateChecker::requestCheckAt (const juce::String& url, Callback callback)
{
    {
        std::lock_guard<std::mutex> lock (queueLock);

        if (url.isNotEmpty() && ! stopped)
        {
            queue.push_back ({ url, std::move (callback) });

            // Started under the lock, so that a stop() cannot slip in between and leave it running.
            if (! isThreadRunning())
                startThread();

            // The event stays signalled until a wait consumes it, so a signal sent while the
            // worker is busy fetching is not lost.
            wake.signal();
            return;
        }
    }

    // Without a server (or after the stop) there is nothing to wait for.
    deliver (std::move (callback), {});
}

void UpdateChecker::stop()
{
    {
        // Flag and queue change under one lock: a concurrent request is either queued before the
        // clear or sees the flag and is answered at once.
        std::lock_guard<std::mutex> lock (queueLock);
        stopped = true;
        queue.clear();
    }

    // The exit flag is set before the wake-up; otherwise the worker could wake, see no reason to
    // leave and sleep again. The lock is already released, because the worker may need it to reach
    // its exit test.
    signalThreadShouldExit();
    wake.signal();
    stopThread (stopWaitMs);
}

void UpdateChecker::run()
{
    while (! threadShouldExit())
    {
        Request request;

        {
            std::lock_guard<std::mutex> lock (queueLock);

            if (! queue.empty())
            {
                request = std::move (queue.front());
                queue.pop_front();
            }
        }

        // With an empty queue the request keeps its default, empty callback, which serves here as
        // the sign that there is nothing to fetch.
        if (request.callback == nullptr)
        {
            wake.wait (idleWaitMs);
            continue;
        }

        // The fetch is handed a test of the exit flag, so that it can learn of a stop while it is
        // under way.
        const auto info = parseUpdateInfo (web::fetchUrlText (request.url, [this] { return threadShouldExit(); }));

        if (! threadShouldExit())
            deliver (std::move (request.callback), info);
    }
}

void UpdateChecker::deliver (Callback callback, const UpdateInfo& info)
{
    // The lambda owns copies of both values, since the worker's own are gone or reused by the time
    // the message thread runs it.
    web::postToMessageThread ([callback = std::move (callback), info] { callback (info); });
}

UpdateChecker& getUpdateChecker()
{
    static UpdateChecker checker;
    return checker;
}

//==============================================================================
UpdateInfo parseUpdateInfo (const juce::String& body)
{
    const auto document = web::parseDocument (body);

    if (! document.isObject() || document.isArray())
        return {};

    auto field = [&] (const char* key)
    {
        const auto& value = document[key];
        return value.isVoid() || value.isUndefined() ? juce::String() : value.toString();
    };

    UpdateInfo info;
    info.latest = field ("latest");
    info.notes = field ("notes");
    info.url = field ("url");
    info.date = field ("date");
    info.valid = info.latest.isNotEmpty();

    // Without a version the other fields are discarded too, so an invalid result is blank
    // throughout.
    if (! info.valid)
        return {};

    return info;
}

// Splits at the dots and reads each piece as a number; a piece without leading digits counts as 0.
// "0.3.1-beta" gives 0, 3, 1, and "1.x.3" gives 1, 0, 3. Parts beyond the third are kept.
juce::Array<int> parseVersion (const juce::String& version)
{
    juce::Array<int> parts;
    const auto utf8 = version.toStdString();
    size_t start = 0;

    for (;;)
    {
        const auto dot = utf8.find ('.', start);
        const auto piece = utf8.substr (start, dot == std::string::npos ? std::string::npos : dot - start);

        // atoi's rules without its overflow: leading blanks, a sign, then the leading digits.
        size_t i = 0;

        while (i < piece.size() && std::isspace ((unsigned char) piece[i]))
            ++i;

        bool negative = false;

        if (i < piece.size() && (piece[i] == '+' || piece[i] == '-'))
            negative = piece[i++] == '-';

        long long value = 0;

        // Clamping at every digit keeps the next multiplication in range: "99999999999" ends as
        // 2147483647.
        for (; i < piece.size() && piece[i] >= '0' && piece[i] <= '9'; ++i)
            value = std::min (value * 10 + (piece[i] - '0'), (long long) std::numeric_limits<int>::max());

        parts.add ((int) (negative ? -value : value));

        if (dot == std::string::npos)
            break;

        start = dot + 1;
    }

    while (parts.size() < 3)
        parts.add (0);

    return parts;
}

// Parts compare as numbers from the left, so "0.10.0" is newer than "0.9.5" because 10 > 9. Equal
// versions, and ones that differ only from the fourth part on, give false.
bool isNewerVersion (const juce::String& a, const juce::String& b)
{
    const auto left = parseVersion (a), right = parseVersion (b);

    for (int i = 0; i < 3; ++i)
        if (left[i] != right[i])
            return left[i] > right[i];

    return false;
}

juce::String loadPromptedVersion()
{
    const auto record = settings::read (settings::file (promptFileName));

    if (! settings::isObject (record) || record.isArray())
        return {};

    const auto& version = record["version"];
    return version.isVoid() ? juce::String() : version.toString();
}

void savePromptedVersion (const juce::String& version)
{
    // The var takes shared ownership of the object, so it is not deleted here.
    auto* object = new juce::DynamicObject();
    object->setProperty ("version", version);
    settings::write (settings::file (promptFileName), juce::var (object));
}
