#include "tap/TapLink.h"

#include <cstring>

namespace
{
    uint32_t now() noexcept { return juce::Time::getMillisecondCounter(); }

    float heldGainFor (int role) noexcept { return role == tap::monitorOnlyRole ? tap::minGainDb : 0.0f; }
} // namespace

TapLink::TapLink (tap::TapSettings s, Ports p)
    : juce::Thread ("TideLark Tap"), ports (p), settings (std::move (s))
{
    settings.name = tap::TapSettings::cleanName (settings.name);
    engine.setRole (settings.role);
    engine.setTargetGainDb (heldGainFor (settings.role));
}

TapLink::~TapLink()
{
    stop();
}

void TapLink::start()
{
    if (isThreadRunning())
        return;

    if (controlSocket.getBoundPort() <= 0)
        controlSocket.bindToPort (0, wire::loopbackAddress);

    settingsChanged = true;
    startThread();
}

void TapLink::stop()
{
    if (! isThreadRunning())
        return;

    stopThread (2000);

    // An id never claimed may be another tap's: its BYE would retire that tap's channel.
    if (idClaimed)
        client.sendBye (wire::idToHex (getSettings().id));

    claim.release();
    idClaimed = false;
}

//==============================================================================
void TapLink::setSettings (const tap::TapSettings& newSettings)
{
    {
        std::lock_guard<std::mutex> lock (settingsLock);
        const bool roleChanged = newSettings.role != settings.role;

        if (newSettings.id != settings.id)
            givenUpId.reset();

        settings = newSettings;
        settings.name = tap::TapSettings::cleanName (settings.name);

        // A monitor-only tap holds the stream low until a mixer says otherwise; leaving that
        // role opens it again.
        if (roleChanged)
            engine.setTargetGainDb (heldGainFor (settings.role));

        engine.setRole (settings.role);
    }

    settingsChanged = true;
}

tap::TapSettings TapLink::getSettings() const
{
    std::lock_guard<std::mutex> lock (settingsLock);
    return settings;
}

tap::TapSettings TapLink::getSettingsAsGiven() const
{
    std::lock_guard<std::mutex> lock (settingsLock);
    auto given = settings;
    given.id = givenUpId.value_or (settings.id);
    return given;
}

void TapLink::setHostTrackName (const juce::String& name)
{
    {
        std::lock_guard<std::mutex> lock (settingsLock);
        hostTrackName = tap::TapSettings::cleanName (name);
    }

    settingsChanged = true;
}

juce::String TapLink::getDisplayName() const
{
    std::lock_guard<std::mutex> lock (settingsLock);

    if (settings.name.isNotEmpty())
        return settings.name;

    if (hostTrackName.isNotEmpty())
        return hostTrackName;

    return "Tap " + wire::idToText (settings.id).substring (0, 4);
}

bool TapLink::isMixerAlive() const noexcept
{
    return client.isMixerAlive (now());
}

//==============================================================================
void TapLink::sendText (const std::string& text)
{
    controlSocket.write (wire::loopbackAddress, ports.mixerControl, text.data(), (int) text.size());
}

wire::TapIdentity TapLink::identityFor (const tap::TapSettings& s) const
{
    return { wire::idToHex (s.id), getDisplayName().toStdString(), s.role, s.role == tap::broadcastRole,
             controlSocket.getBoundPort() };
}

void TapLink::run()
{
    char buffer[wire::maxControlDatagramSize + 1];
    auto current = getSettings();
    client.setIdentity (identityFor (current));

    // Whether the tap may speak under its id before claiming it: not while another tap holds it.
    idClaimed = false;
    bool speaking = ! tap::IdClaim::isHeldElsewhere (current.id);

    while (! threadShouldExit())
    {
        if (controlSocket.waitUntilReady (true, 1) == 1)
        {
            const int size = controlSocket.read (buffer, wire::maxControlDatagramSize, false);

            if (size > 0)
                if (auto text = wire::decodeText (buffer, size))
                    if (const auto gainDb = client.receive (wire::readMixerMessage (*text), now()))
                        engine.setTargetGainDb (*gainDb);
        }

        if (settingsChanged.exchange (false))
        {
            const auto previous = current.id;
            current = getSettings();

            // Only this thread sends while it runs, so the retired id's BYE leaves from here.
            if (current.id != previous)
            {
                if (idClaimed)
                    client.sendBye();

                claim.release();
                idClaimed = false;
                speaking = ! tap::IdClaim::isHeldElsewhere (current.id);
            }

            client.setIdentity (identityFor (current));
        }

        // The engine's first block is the sign that this tap is really playing: the claim is
        // decided before its first datagram leaves, which waits in the queue till then.
        if (! idClaimed && (engine.getHostBlockSize() > 0 || queue.getNumReady() > 0))
        {
            const auto claimed = claim.claim (current.id);

            if (claimed != current.id)
            {
                {
                    std::lock_guard<std::mutex> lock (settingsLock);

                    // Unless the message thread has just given the tap another id (settingsChanged
                    // then brings that one here next).
                    if (settings.id == current.id)
                    {
                        givenUpId = givenUpId.value_or (current.id);
                        settings.id = claimed;
                    }
                }

                current.id = claimed;

                if (onIdReplaced != nullptr)
                    onIdReplaced();
            }

            idClaimed = true;
            speaking = true;

            // Announced again: a tap that was made, announced and dropped under this id since
            // (as by a host that loads a session) may have pointed the mixer's channel at itself.
            client.setIdentity (identityFor (current));
        }

        if (idClaimed)
        {
            queue.popAll ([&] (uint8_t* datagram, size_t size)
            {
                std::memcpy (datagram + 6, current.id.data(), current.id.size());
                audioSocket.write (wire::loopbackAddress, ports.mixerAudio, datagram, (int) size);
            });
        }

        if (! speaking)
            continue;

        const auto t = now();
        client.announceIfDue (t);
        client.sendHostBlockIfChanged (engine.getHostBlockSize());

        if (client.levelsDue (t))
            client.sendLevels (engine.getLevelDb (0), engine.getLevelDb (1), t);
    }
}
