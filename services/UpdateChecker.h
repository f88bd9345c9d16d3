#pragma once

#include <juce_core/juce_core.h>
#include <juce_events/juce_events.h>

#include <deque>
#include <functional>
#include <mutex>

/** The result of one update check. */
struct UpdateInfo
{
    bool valid = false;    // the answer was a JSON object with a non-empty "latest"
    juce::String latest;   // the latest released version, "0.3.1"
    juce::String notes;    // release notes, may be empty
    juce::String url;      // download address, may be empty
    juce::String date;     // release date as text, may be empty
};

/** Asks the vendor's server for the latest released version, on a thread of its own.

    Requests queue up under a lock; each is answered exactly once, on the message thread, with the
    result of its own fetch. Without a configured vendor server the answer (invalid) is posted at
    once and no process is started.
*/
class UpdateChecker : private juce::Thread
{
public:
    using Callback = std::function<void (const UpdateInfo&)>;

    UpdateChecker();
    ~UpdateChecker() override;

    /** Queues a check; `callback` is later called once on the message thread. Any thread. */
    void requestCheck (Callback callback);

    /** Queues a check of the version document at `url`, as the vendor server's address was
        worked out when the request was made; an empty `url` is answered at once. Any thread. */
    void requestCheckAt (const juce::String& url, Callback callback);

    /** Stops the worker (waiting up to 3 s); later requests are answered at once, invalid. */
    void stop();

    /** True while the worker thread runs (it starts with the first request that needs a fetch). */
    bool isWorkerRunning() const { return isThreadRunning(); }

    /** The path of the version document on the vendor server. */
    static constexpr const char* versionPath = "/api/tidelark/version";

    static constexpr int idleWaitMs = 2000;
    static constexpr int stopWaitMs = 3000;

private:
    struct Request
    {
        juce::String url;
        Callback callback;
    };

    void run() override;
    static void deliver (Callback callback, const UpdateInfo& info);

    std::mutex queueLock;
    std::deque<Request> queue;
    bool stopped = false;
    juce::WaitableEvent wake;
};

/** The process's one update checker; stopped by the application's shutdown. */
UpdateChecker& getUpdateChecker();

/** The update offered by a version document, or an invalid one. */
UpdateInfo parseUpdateInfo (const juce::String& body);

/** The numeric parts of a version, at least three ("1.2" gives 1, 2, 0). */
juce::Array<int> parseVersion (const juce::String& version);

/** True when `a` is later than `b` in its first three parts. */
bool isNewerVersion (const juce::String& a, const juce::String& b);

/** The last version offered to the user ("updatePrompt.json"), or "". */
juce::String loadPromptedVersion();

/** Records the version offered to the user; a failed write goes unreported. */
void savePromptedVersion (const juce::String& version);
