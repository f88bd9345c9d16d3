/*
 * Runs a private PipeWire desktop in a temporary folder: a session bus, the server and
 * WirePlumber, started in that order because each relies on the one before. Sinks and defaults are
 * changed by running command-line tools against that server, and each such change is then polled
 * for until its effect shows or time runs out. The runtime folder ties it together: the server
 * puts its socket there, and clients are pointed to it by their environment.
 */
#include "support/PipeWireSession.h"

#include "support/AppProcess.h"
#include "support/TestTap.h"

#include <csignal>
#include <sys/stat.h>

namespace
{
    /** PipeWire's own JACK library, the one `pw-jack` puts first; nonexistent when not installed. */
    juce::File pipeWireJackLibrary()
    {
        // ls lists what matches and its complaints are dropped; the first match is taken.
        return juce::File (juce::StringArray::fromLines (runCommand ("ls /usr/lib/*/pipewire-0.3/jack/libjack.so.0 /usr/lib64/pipewire-0.3/jack/libjack.so.0 2>/dev/null").trim())[0]);
    }

    juce::String quoted (const juce::String& text)
    {
        // A quote inside the text closes the string, adds an escaped quote and opens it again:
        // it's becomes 'it'\''s'.
        return "'" + text.replace ("'", "'\\''") + "'";
    }
} // namespace

PipeWireSession::PipeWireSession()
    : folder (juce::File::createTempFile ("tidelark-pipewire"))
{
    // createTempFile() just picks an unused name; creating these folders creates the session's
    // folder as well.
    for (auto* name : { "runtime", "home", "state", "config" })
        folder.getChildFile (name).createDirectory();

    // The server refuses a runtime folder that others may enter.
    ::chmod (runtime().getFullPathName().toRawUTF8(), 0700);

    // Each line in angle brackets includes a file. ALSA's own configuration comes first, so that
    // the PipeWire files can add to it and override its default device.
    alsaConfig().replaceWithText ("</usr/share/alsa/alsa.conf>\n"
                                  "</usr/share/alsa/alsa.conf.d/50-pipewire.conf>\n"
                                  "</usr/share/alsa/alsa.conf.d/99-pipewire-default.conf>\n");
}

PipeWireSession::~PipeWireSession()
{
    // Clients end before what they connect to, and the folder with the sockets and logs goes last.
    sessionManager.reset();
    server.reset();

    // The bus is no child of this process; it is gone when it has taken its socket away.
    if (busPid > 0 && ::kill (busPid, SIGTERM) == 0)
        for (int i = 0; i < 100 && folder.getChildFile ("bus").exists(); ++i)
            juce::Thread::sleep (20);

    folder.deleteRecursively();
}

bool PipeWireSession::isInstalled()
{
    // Each program found prints one line, so seven lines mean that all are there. The count has to
    // change together with the list.
    const auto programs = juce::StringArray::fromLines (
        runCommand ("for p in pipewire wireplumber pw-cli pw-jack pw-metadata pw-dump dbus-daemon; do command -v $p; done").trim());
    return programs.size() == 7 && pipeWireJackLibrary().existsAsFile();
}

bool PipeWireSession::start()
{
    // The bus on a socket of the session's own folder, so that it is found from any network
    // namespace the test runs in.
    const auto bus = folder.getChildFile ("bus").getFullPathName();
    // With --fork the daemon goes into the background and the command returns, having printed the
    // daemon's pid. No output reads as 0, which counts as a failure.
    busPid = runCommand ("dbus-daemon --session --fork --address=unix:path=" + quoted (bus) + " --print-pid=1").trim().getIntValue();

    if (busPid <= 0)
        return false;

    return startServer();
}

bool PipeWireSession::startServer()
{
    const auto bus = folder.getChildFile ("bus").getFullPathName();

    SpawnedProcess::Options options;
    // The bare PIPEWIRE_REMOTE removes that variable, since an inherited one could lead the
    // processes to another server.
    options.environment = { "XDG_RUNTIME_DIR=" + runtime().getFullPathName(),
                            "PIPEWIRE_RUNTIME_DIR=" + runtime().getFullPathName(),
                            "PIPEWIRE_REMOTE",
                            "HOME=" + folder.getChildFile ("home").getFullPathName(),
                            "XDG_STATE_HOME=" + folder.getChildFile ("state").getFullPathName(),
                            "XDG_CONFIG_HOME=" + folder.getChildFile ("config").getFullPathName(),
                            "DBUS_SESSION_BUS_ADDRESS=unix:path=" + bus };

    options.output = folder.getChildFile ("pipewire.log");
    server = std::make_unique<SpawnedProcess> (std::vector<std::string> { "pipewire" }, options);

    // The socket shows that the server is up; the session manager is started after that because it
    // has to connect to it.
    if (! pumpUntil ([this] { return runtime().getChildFile ("pipewire-0").exists(); }, 10000))
        return false;

    options.output = folder.getChildFile ("wireplumber.log");
    sessionManager = std::make_unique<SpawnedProcess> (std::vector<std::string> { "wireplumber" }, options);

    // The session manager keeps the default devices in the "default" metadata it creates.
    return pumpUntil ([this] { return run ("pw-cli ls Metadata").contains ("metadata.name = \"default\""); }, 10000);
}

void PipeWireSession::stopServer()
{
    sessionManager.reset();
    server.reset();

    // A server that is ended takes its socket with it only if it had time to; the next one
    // must not find a stale one.
    pumpUntil ([this] { return ! runtime().getChildFile ("pipewire-0").exists(); }, 2000);
    runtime().getChildFile ("pipewire-0").deleteFile();
    runtime().getChildFile ("pipewire-0.lock").deleteFile();
}

bool PipeWireSession::addSink (const juce::String& nodeName, const juce::String& description, const juce::String& channels)
{
    // object.linger keeps the node alive after pw-cli exits. Channels "FL,FR" become "[ FL FR ]".
    // The name and description are placed inside quotes as they are, so they must contain neither
    // kind of quote.
    run ("pw-cli create-node adapter '{ factory.name=support.null-audio-sink node.name=" + nodeName + " node.description=\"" + description
         + "\" media.class=Audio/Sink object.linger=true audio.position=[ " + channels.replace (",", " ") + " ] }'");

    // "Phones" with "FL,FR" waits for the port "Phones:playback_FL", compared with whole lines;
    // the other channels are not checked.
    const auto firstPort = description + ":playback_" + channels.upToFirstOccurrenceOf (",", false, false);
    return pumpUntil ([&] { return juce::StringArray::fromLines (run ("jack_lsp", true)).contains (firstPort); }, 5000);
}

bool PipeWireSession::removeSink (const juce::String& nodeName, const juce::String& description)
{
    run ("pw-cli destroy " + quoted (nodeName));
    // Looks for the description anywhere in the list, so no other node's name may end with it, or
    // the wait runs out.
    return pumpUntil ([&] { return ! run ("jack_lsp", true).contains (description + ":"); }, 5000);
}

bool PipeWireSession::setDefaultSink (const juce::String& nodeName)
{
    const auto value = "{ \"name\": \"" + nodeName + "\" }";
    // This writes the configured choice. The wait below reads a different key, the default in
    // effect, which the session manager sets, so true means that the choice was taken up.
    run ("pw-metadata 0 default.configured.audio.sink " + quoted (value) + " Spa:String:JSON");
    return pumpUntil ([&] { return run ("pw-metadata 0 default.audio.sink").contains ("\"name\":\"" + nodeName + "\""); }, 5000);
}

juce::StringArray PipeWireSession::clientEnvironment() const
{
    return { "PIPEWIRE_RUNTIME_DIR=" + runtime().getFullPathName(), "PIPEWIRE_REMOTE" };
}

juce::StringArray PipeWireSession::jackClientEnvironment() const
{
    auto environment = clientEnvironment();
    // The loader searches this folder before the system's, so the program gets PipeWire's libjack
    // without the pw-jack wrapper.
    environment.add ("LD_LIBRARY_PATH=" + pipeWireJackLibrary().getParentDirectory().getFullPathName());
    return environment;
}

juce::String PipeWireSession::run (const juce::String& command, bool jack) const
{
    // The command is inserted unquoted, so callers quote their own arguments, and the environment
    // reaches just the first program of a pipeline. Errors are dropped: a failed command shows as
    // missing output.
    return runCommand ("env -u PIPEWIRE_REMOTE PIPEWIRE_RUNTIME_DIR=" + quoted (runtime().getFullPathName()) + (jack ? " pw-jack " : " ") + command
                       + " 2>/dev/null");
}

juce::File PipeWireSession::alsaConfig() const
{
    return folder.getChildFile ("asound.conf");
}

juce::String PipeWireSession::logText() const
{
    juce::String text;

    // The last 2000 characters of each log are kept, under a heading with the file's name.
    for (auto* name : { "pipewire.log", "wireplumber.log" })
        text << "--- " << name << "\n" << folder.getChildFile (name).loadFileAsString().getLastCharacters (2000) << "\n";

    return text;
}
