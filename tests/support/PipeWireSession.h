#pragma once

#include "support/SpawnedProcess.h"

#include <juce_core/juce_core.h>

#include <memory>

/** A PipeWire server of the test's own, with its session manager (WirePlumber) and a session bus,
    as a desktop has them. Their runtime, state and configuration folders are the test's, so that
    nothing of a user's session (volumes, the default sink) is read or changed, and a test may
    run beside a user's server. Everything ends with the object. */
class PipeWireSession
{
public:
    PipeWireSession();
    ~PipeWireSession();

    /** Whether the programs a session needs, and PipeWire's JACK library, are installed. */
    static bool isInstalled();

    /** Starts the bus, the server and the session manager; true once the session manager has
        joined the server. */
    bool start();

    /** Adds a null sink, a stand-in for headphones or speakers, with channels such as "FL,FR";
        true once its ports can be seen through PipeWire's JACK library. */
    bool addSink (const juce::String& nodeName, const juce::String& description, const juce::String& channels);

    /** Takes a sink away, as unplugging a device does; true once its ports are gone. */
    bool removeSink (const juce::String& nodeName, const juce::String& description);

    /** Stops the server and its session manager, as a crash or a restart of the user's sound
        server does; the bus stays. */
    void stopServer();

    /** Starts the server and its session manager again after stopServer(); true once the
        session manager has joined. Sinks made before are gone and must be added again. */
    bool startServer();

    /** Makes a sink the default, as a user does in a desktop's sound settings. */
    bool setDefaultSink (const juce::String& nodeName);

    /** The environment of a client of this server, in the form AppProcess and SpawnedProcess take. */
    juce::StringArray clientEnvironment() const;

    /** The environment of a JACK program that runs in this server's graph, as `pw-jack` starts
        it: on PipeWire's JACK library. */
    juce::StringArray jackClientEnvironment() const;

    /** Runs a shell command as a client of this server; `jack` runs it on PipeWire's JACK library. */
    juce::String run (const juce::String& command, bool jack = false) const;

    /** An ALSA configuration whose default device is this server, as pipewire-alsa makes it on a
        desktop; for one process, through ALSA_CONFIG_PATH. */
    juce::File alsaConfig() const;

    /** The ends of the server's and the session manager's logs, for a test that fails. */
    juce::String logText() const;

    const juce::File folder;

private:
    juce::File runtime() const { return folder.getChildFile ("runtime"); }

    int busPid = -1;
    std::unique_ptr<SpawnedProcess> server, sessionManager;

    JUCE_DECLARE_NON_COPYABLE (PipeWireSession)
};
