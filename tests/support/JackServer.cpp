/*
 * Gives tests a jackd process of their own, a scoped choice of the server that JACK tools use, and
 * a recorder that catches a client's output from early on. The recorder shares one State between
 * three threads: a connector thread retries until all ports are linked and then sets a flag,
 * JACK's process callback copies audio while that flag is set, and the test's thread reads the
 * finished part. Atomics carry the hand-over, so the audio callback takes no lock.
 */
#include "support/JackServer.h"

#include "support/AppProcess.h"
#include "support/TestTap.h"

#include <jack/jack.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

//==============================================================================
JackServer::JackServer (const juce::String& serverName) : name (serverName) {}

JackServer::~JackServer() { stop(); }

bool JackServer::start (int blockSize)
{
    // Ends a server this object started earlier, so that a restart does not lose track of its
    // process.
    stop();

    // Everything the child needs is made before the fork: it may only call what is safe there.
    const std::string serverName = name.toStdString(), period = std::to_string (blockSize);
    // The dummy backend gets eight playback ports and no capture ports at 48 kHz, the rate the
    // recorder's buffers assume. execvp needs the closing null.
    const char* arguments[] = { "jackd", "-n", serverName.c_str(), "--no-realtime", "-d", "dummy", "-r", "48000",
                                "-p", period.c_str(), "-P", "8", "-C", "0", nullptr };
    sigset_t none;
    sigemptyset (&none);

    pid = ::fork();

    if (pid == 0)
    {
        // The server must not inherit the test's blocked signals or its output.
        ::pthread_sigmask (SIG_SETMASK, &none, nullptr);
        const int quiet = ::open ("/dev/null", O_WRONLY);
        ::dup2 (quiet, 1);
        ::dup2 (quiet, 2);
        ::execvp ("jackd", const_cast<char* const*> (arguments));
        ::_exit (127);
    }

    // The variable is set for this one command, not for the test process. The name stands in
    // single quotes and must not contain one. After a false result the pid is kept, so stop()
    // still ends the child.
    return pumpUntil ([this] { return runJackTool ("JACK_DEFAULT_SERVER='" + name + "' jack_lsp 2>/dev/null").contains ("system:playback_1"); }, 10000);
}

void JackServer::stop()
{
    // This guard also protects the kill below, where a pid of 0 or -1 would signal a whole group
    // of processes instead of one.
    if (pid <= 0)
        return;

    ::kill (pid, SIGTERM);
    int status = 0;

    // Up to 100 waits of 50 ms, about five seconds. waitpid returns 0 while the child runs and
    // reaps it once it has ended.
    for (int i = 0; i < 100 && ::waitpid (pid, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for (std::chrono::milliseconds (50));

    // If the loop has already reaped the child, this returns -1 and not 0, so SIGKILL cannot hit a
    // process that has since been given the same pid.
    if (::waitpid (pid, &status, WNOHANG) == 0)
    {
        ::kill (pid, SIGKILL);
        ::waitpid (pid, &status, 0);
    }

    pid = -1;
}

//==============================================================================
ScopedServerChoice::ScopedServerChoice (const juce::String& name)
{
    // A variable that was set but empty is treated like one that was not set: the destructor
    // removes it.
    if (const char* old = std::getenv ("JACK_DEFAULT_SERVER"))
        previous = old;

    setenv ("JACK_DEFAULT_SERVER", name.toRawUTF8(), 1);
}

ScopedServerChoice::~ScopedServerChoice()
{
    if (previous.isEmpty())
        unsetenv ("JACK_DEFAULT_SERVER");
    else
        setenv ("JACK_DEFAULT_SERVER", previous.toRawUTF8(), 1);
}

//==============================================================================
struct FirstBlockRecorder::State
{
    jack_client_t* client = nullptr;
    std::vector<jack_port_t*> inputs;
    juce::StringArray sources;
    std::vector<std::vector<float>> samples;
    // Samples filled so far in each channel; the process callback alone advances it.
    std::atomic<size_t> written { 0 };
    std::atomic<bool> connected { false }, stopping { false };
    std::thread connector;

    static int process (jack_nframes_t frames, void* arg)
    {
        auto& s = *static_cast<State*> (arg);

        // Blocks are skipped until all ports are linked, so the channels start at the same moment.
        if (! s.connected.load())
            return 0;

        const size_t at = s.written.load (std::memory_order_relaxed);
        // Clamps to the room left, which needs at least one port. With one second of buffer and
        // blocks of 1024, the 47th block finds 47104 samples written and copies the last 896;
        // later blocks copy nothing.
        const size_t n = std::min ((size_t) frames, s.samples[0].size() - at);

        for (size_t c = 0; c < s.inputs.size(); ++c)
        {
            auto* in = static_cast<const float*> (jack_port_get_buffer (s.inputs[c], frames));
            std::copy (in, in + n, s.samples[c].begin() + (long) at);
        }

        // Stored after the copies, with release order, so that a reader who sees the new count
        // also sees the samples behind it.
        s.written.store (at + n, std::memory_order_release);
        return 0;
    }
};

FirstBlockRecorder::FirstBlockRecorder (const juce::String& serverName, const juce::StringArray& ports, int seconds)
    : state (std::make_shared<State>())
{
    // Refused connections are expected until the client is there; they need not be printed.
    jack_set_error_function ([] (const char*) {});
    // Both handlers apply to the whole process, not just to this client.
    jack_set_info_function ([] (const char*) {});

    jack_status_t status {};
    // With these options the call fails when the named server is not running, instead of starting
    // one. The object then stays usable: isConnected() is false and take() returns no vectors.
    state->client = jack_client_open ("first_block", (jack_options_t) (JackNoStartServer | JackServerName), &status, serverName.toRawUTF8());

    if (state->client == nullptr)
        return;

    state->sources = ports;
    // Allocated in full before the client is activated: the callback must not allocate, and take()
    // may read while it runs because the buffers do not move.
    state->samples.assign ((size_t) ports.size(), std::vector<float> ((size_t) (seconds * 48000)));

    for (int i = 0; i < ports.size(); ++i)
        state->inputs.push_back (jack_port_register (state->client, ("in_" + juce::String (i + 1)).toRawUTF8(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0));

    jack_set_process_callback (state->client, State::process, state.get());
    jack_activate (state->client);

    // The ports can be connected once their client is active; try every millisecond until then.
    state->connector = std::thread ([s = state.get()]
    {
        while (! s->stopping.load())
        {
            bool all = true;

            for (int i = 0; i < s->sources.size(); ++i)
            {
                const auto target = juce::String (jack_port_name (s->inputs[(size_t) i]));
                const int result = jack_connect (s->client, s->sources[i].toRawUTF8(), target.toRawUTF8());
                // Each round tries all the ports again, so one linked in an earlier round reports
                // EEXIST and counts as done.
                all = all && (result == 0 || result == EEXIST);
            }

            if (all)
            {
                s->connected.store (true);
                return;
            }

            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }
    });
}

FirstBlockRecorder::~FirstBlockRecorder()
{
    // The connector uses the client, so it is joined before the client is closed; closing ends the
    // callbacks before the state is released.
    state->stopping.store (true);

    if (state->connector.joinable())
        state->connector.join();

    if (state->client != nullptr)
        jack_client_close (state->client);
}

bool FirstBlockRecorder::isConnected() const { return state->connected.load(); }

std::vector<std::vector<float>> FirstBlockRecorder::take()
{
    const size_t n = state->written.load (std::memory_order_acquire);
    std::vector<std::vector<float>> result;

    // Copies the filled part; the rest of each buffer is still the initial zeros.
    for (auto& c : state->samples)
        result.emplace_back (c.begin(), c.begin() + (long) n);

    return result;
}
