#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <memory>
#include <vector>

/** A JACK server of the test's own, on the dummy backend under a name of its own, so that a
    test may stop and restart it while other tests keep theirs. */
class JackServer
{
public:
    explicit JackServer (const juce::String& name);
    ~JackServer();

    /** Starts jackd with a block size; true once it answers. */
    bool start (int blockSize);

    /** Stops jackd as its service manager would (SIGTERM) and waits for it to end. */
    void stop();

    const juce::String name;

private:
    int pid = -1;
};

/** Points this process's JACK tools (jack_lsp, jack_rec, and the programs a test starts) at a
    server, and back at the default one afterwards. */
struct ScopedServerChoice
{
    explicit ScopedServerChoice (const juce::String& name);
    ~ScopedServerChoice();

    juce::String previous;
};

/** A recorder that connects to a client's output ports the moment they can be connected, so
    that it hears the client's very first block. Records from the ports' connection on. */
class FirstBlockRecorder
{
public:
    /** Records `ports` (full names) of the server `serverName`, for at most `seconds`. */
    FirstBlockRecorder (const juce::String& serverName, const juce::StringArray& ports, int seconds);
    ~FirstBlockRecorder();

    bool isConnected() const;

    /** What was recorded so far, one vector per port. */
    std::vector<std::vector<float>> take();

    struct State;

private:
    std::shared_ptr<State> state;
};
