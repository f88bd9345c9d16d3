#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

/** What differs between operating systems, behind one small interface.
    The rest of the program never includes a system header of its own. */
namespace juce
{
    class AudioIODeviceType;
}

namespace platform
{
    /** The folder for diagnostic logs: one that only this user can open, in the system's
        temporary folder, created here when missing. An invalid File when the folder there is
        not this user's own or others may open it: then no log is written. */
    juce::File getDiagnosticsFolder();

    /** The folder that holds the settings files ("Corvane" in the user's configuration folder). */
    juce::File getSettingsFolder();

    /** The bytes of a regular file (a link counts as the file it leads to) of at most `maxBytes`;
        nothing for a folder, a pipe, a device, a socket, a larger file, or one that cannot be read.
        It never waits for a writer, never reads more than maxBytes + 1 bytes, and leaves the file
        as it is. */
    std::optional<juce::MemoryBlock> readRegularFile (const juce::File& file, size_t maxBytes);

    /** A system-wide guard that tells whether another instance of the program runs.
        The guard is held until the process exits. */
    class SingleInstanceGuard
    {
    public:
        explicit SingleInstanceGuard (const juce::String& name);

        /** False when another process already holds the guard. */
        bool isFirstInstance() const noexcept { return first; }

    private:
        bool first = true;
    };

    /** The audio device types the output picker works with on this system. */
    struct OutputTypes
    {
        juce::String pro;        ///< the multi-channel driver type whose devices offer channel pairs
        juce::String lowLatency; ///< the system's own audio, tried first with the requested buffer size
        juce::String shared;     ///< the system's own audio, tried last with the device's own buffer size
    };

    OutputTypes getOutputTypes();

    //==============================================================================
    /** The sound server that the pro type plays through, as chooseAudioServer left it. */
    struct AudioServer
    {
        bool pipeWire = false;  ///< the pro type is PipeWire's own JACK library, talking to a running PipeWire
        juce::String socket;    ///< the PipeWire socket that answered, or empty
        juce::String library;   ///< the pro type's client library: a full path, or the bare name the system resolves
        juce::String latency;   ///< on PipeWire, the cycle asked for as its node.latency ("128/48000")
        juce::String note;      ///< why PipeWire is not used although its socket answered, or empty
    };

    /** Picks the pro type's client library once for the life of the process: PipeWire's own JACK
        library when a PipeWire server answers on its socket (and PIPEWIRE_NOJACK, PipeWire's own
        switch against it, is not set), else the system's. On PipeWire the program's own JACK
        client asks for cycles of `blockSize` frames at `sampleRate` (node.latency, which leaves the
        rest of the graph alone); a latency the user set in the environment wins.

        Call it first thing in main: it changes the environment, so no other thread may run yet, and
        it must come before anything loads the JACK library. Later calls do nothing. */
    void chooseAudioServer (int blockSize, int sampleRate);

    /** What chooseAudioServer chose (the system's library when it was never called). */
    AudioServer getAudioServer();

    /** A sink of the sound server: one output a user can pick. */
    struct AudioSink
    {
        juce::String nodeName;      ///< the server's lasting name for it (node.name): what is saved
        juce::String description;   ///< the name a user knows it by (node.description)
        juce::String deviceName;    ///< its device name in the pro type (the JACK client its ports belong to)
        juce::StringArray channels; ///< its playback channels (FL, FR, …) in the pro type's channel order
    };

    struct AudioSinks
    {
        std::vector<AudioSink> sinks;  ///< in the server's order
        juce::String defaultNodeName;  ///< the server's default sink, or empty
    };

    /** The sinks of the pro type's server when that is PipeWire: its nodes of media.class
        "Audio/Sink" and only those, so that a JACK-style client with inputs (a plug-in host, a
        recorder) is never taken for an output. Nothing when the pro type is not on PipeWire, or
        the server does not answer within a few seconds. Blocks while it asks. */
    std::optional<AudioSinks> listAudioSinks();

    /** Whether an output device can be seen now, looked up without opening it: for the pro
        type, a client of the running server (started with no-start-server and closed at once,
        no ports of its own) lists the device's playback ports, in a process of its own (see
        answerOutputLook); for the system's own audio, the sound card list names the device's
        card. A device the system cannot look up (one that belongs to no card) counts as present,
        so that opening it decides. May block while a server does not answer: call it from a
        worker thread. */
    bool isOutputDevicePresent (const juce::String& typeName, const juce::String& deviceName);

    /** What a thread that opens and scans audio devices needs for as long as it runs (on
        Windows, COM, without which the system's audio lists no device). Hold one on the thread. */
    class DeviceThreadScope
    {
    public:
        DeviceThreadScope();
        ~DeviceThreadScope();

    private:
        bool initialised = false;
    };

    /** Hands a call to the thread that owns the output's devices. */
    using DeviceCallPoster = std::function<void (std::function<void()>)>;

    /** The pro type when the program brings its own (on Linux, JACK: the framework's, except
        that what a change of the ports' connections or the server's end brings is handed to
        `post`, the thread that owns the devices, not to the message thread); nullptr where the
        framework's own serves. With no `post`, the message thread owns the devices. */
    std::unique_ptr<juce::AudioIODeviceType> createProDeviceType (DeviceCallPoster post);

    /** The program's side of a look for a pro-type device run in a process of its own: when the
        command line asks for one, looks through the JACK library it names, prints "present" or
        "absent" and returns the exit code (0 or 1); otherwise returns -1 and does nothing. Call it
        first thing in main(), before the sound server is chosen. */
    int answerOutputLook (int argc, char* argv[]);

    /** Lower-case fragments of the device names of audio interfaces that streamers often use. */
    juce::StringArray getPreferredDeviceFragments();

    /** A font file with a face that covers Simplified Chinese, for systems without the preferred one. */
    juce::File getChineseFontFile();

    /** Asks for a larger receive buffer on a socket (the system may grant less). */
    void setReceiveBufferSize (juce::DatagramSocket& socket, int bytes);

    /** Binds a datagram socket to `port` of `address` so that the port is this socket's alone
        while it is open: no other socket, of this user or another, can bind it too, whatever
        options it asks for (no address reuse; exclusive use on Windows). Returns an empty
        string on success, else the system's reason. */
    juce::String bindExclusively (juce::DatagramSocket& socket, int port, const juce::String& address);

    /** Receives the datagrams already queued on a socket, without waiting: up to `maxCount`,
        each into its own `bufferSize` bytes of `buffers`, in one system call where the system
        allows. Returns how many arrived (0 when none, or on an error) and their sizes. */
    int readQueuedDatagrams (juce::DatagramSocket& socket, uint8_t* buffers, int bufferSize, int* sizes, int maxCount);

    /** Makes X errors harmless in a process that is not a JUCE application (tests, tools): a
        window-manager-less X server reports errors that would otherwise end the process. */
    void ignoreWindowSystemErrors();

    /** Brings the top-level window with exactly this title to the front; false if there is none. */
    bool bringWindowToFront (const juce::String& title);

    //==============================================================================
    /** Keeps the signals that ask the process to quit (SIGTERM and SIGHUP on POSIX) from
        ending it at once. Call it first thing in main, before any thread starts, so that every
        thread inherits it; a QuitRequestWatcher then receives them. Programs started later as
        child processes get the usual behaviour back. */
    void holdQuitRequests();

    /** Receives the held quit signals on a thread of its own and calls `onQuitRequest` there,
        once per signal, until it is destroyed.

        A quit must not depend on a thread that may be stuck: when the watcher still exists
        `deadlineMs` after the first signal, it calls `onDeadline` on its own thread and ends the
        process with exit code 1, within half a second more even if `onDeadline` hangs. So
        destroy it once the normal quit has done its work, and let `onDeadline` do only what may
        run beside whatever the other threads are doing. */
    class QuitRequestWatcher
    {
    public:
        QuitRequestWatcher (std::function<void()> onQuitRequest, std::function<void()> onDeadline, int deadlineMs);
        ~QuitRequestWatcher();

    private:
        std::function<void()> callback, deadlineCallback;
        const int deadline;
        std::atomic<bool> stopping { false };
        std::thread thread;

        JUCE_DECLARE_NON_COPYABLE (QuitRequestWatcher)
    };

    /** Calls `onLost` when the connection to the window system breaks, on the thread that found
        out, and then ends the process (the window system's library would end it anyway). Calls
        that come in while it runs, from other connections, wait for the end. Replaces the
        framework's own handler, so call it after the first window exists. */
    void setWindowSystemLostHandler (std::function<void()> onLost);

    //==============================================================================
    /** Runs the framework's application (the one its `createInstance` makes) with the process's
        command line, the way this system hands it over; returns the exit code. */
    int runApplication (int argc, char* argv[]);

    /** The full path of the system's curl program. */
    juce::String getCurlProgram();
} // namespace platform
