#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace juce
{
    class AudioIODeviceType;
}

/** The audio device types, the sound server behind them, and the sinks it offers. */
namespace platform
{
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
} // namespace platform
