#pragma once

#include "tap/TapCore.h"
#include "tap/TapIdClaim.h"
#include "link/TapClient.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <mutex>

/** The network side of the TideLark Tap: its sender thread ("TideLark Tap").

    Owns the engine's datagram queue and both sockets: an unbound one for audio, and the control
    socket bound to 127.0.0.1 on a port the system picks, so that any number of instances can
    live side by side. The thread sends the queued datagrams with the tap's id written in, and
    does the whole control side through a wire::TapClient: NAME, ROLE and (for the live bus)
    BROADCAST, HOSTBLOCK when the host's block size changes, LVL about 30 times a second, and BYE
    when it stops. It takes SET_STREAM_GAIN for its id into the engine (one without a finite gain
    is dropped), and watches APPALIVE: while the mixer has been silent for more than 3 s, it
    announces itself again every second, so a mixer started later or restarted finds it.

    The settings (id, name, role) are set on the message thread and read here, under a lock
    that the audio callback never takes.

    The id is claimed (IdClaim) on this thread once the engine has played its first block, and
    before any of its audio leaves: a tap that never plays (one that a host makes while it loads
    a session) holds nothing. Until then the tap announces itself under its id only while no other
    live tap holds it, and says no BYE for an id it never claimed. A tap whose id another live tap
    holds takes a fresh one, without a BYE for the one it gives up (that would retire the other's
    channel), and keeps the fresh one in its settings.
*/
/** Where the mixer listens; the tests move it off the fixed ports. */
struct TapLinkPorts
{
    int mixerAudio = wire::audioPort;
    int mixerControl = wire::controlPort;
};

class TapLink : private juce::Thread
{
public:
    using Ports = TapLinkPorts;

    explicit TapLink (tap::TapSettings settings, Ports ports = {});

    /** Sends BYE and stops the thread. */
    ~TapLink() override;

    /** The engine that the audio callback runs. */
    tap::TapEngine& getEngine() noexcept { return engine; }

    /** Binds the control socket and starts the thread; does nothing when it runs already. */
    void start();

    /** Says BYE and stops the thread; start() may follow. */
    void stop();

    /** Replaces the settings: a new id retires the old one (BYE), and the tap announces itself anew. */
    void setSettings (const tap::TapSettings& settings);
    tap::TapSettings getSettings() const;

    /** The settings with the id the tap was given (at construction or by setSettings()), even
        after it took a fresh one because another tap held that: what a standalone keeps in the
        settings file that all its instances share, so that each takes a fresh id of its own. */
    tap::TapSettings getSettingsAsGiven() const;

    /** Called on the sender thread after the tap took a fresh id; set it before start(). */
    std::function<void()> onIdReplaced;

    /** The track name the host gives, used while the settings hold no name. */
    void setHostTrackName (const juce::String& name);

    /** The name the mixer is told. */
    juce::String getDisplayName() const;

    /** True while APPALIVE arrived within the last 3 s. */
    bool isMixerAlive() const noexcept;

    /** The bound control port, or -1 before start(). */
    int getControlPort() const { return controlSocket.getBoundPort(); }

private:
    void run() override;
    wire::TapIdentity identityFor (const tap::TapSettings& settings) const;
    void sendText (const std::string& text);

    const Ports ports;
    tap::DatagramQueue queue;
    tap::TapEngine engine { queue };

    mutable std::mutex settingsLock;
    tap::TapSettings settings;
    std::optional<wire::TapId> givenUpId; // the id given, while the tap uses a fresh one instead
    juce::String hostTrackName;
    std::atomic<bool> settingsChanged { true };

    juce::DatagramSocket audioSocket { false };
    juce::DatagramSocket controlSocket { false };

    // The sender thread's; stop() says BYE through it once the thread has ended.
    wire::TapClient client { [this] (const std::string& text) { sendText (text); } };

    // The sender thread's while it runs, stop()'s after it.
    tap::IdClaim claim;
    bool idClaimed = false; // decided: held, or kept for want of a lock to hold it with

    JUCE_DECLARE_NON_COPYABLE (TapLink)
};
