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
        sendText (wire::makeByeMessage (wire::idToText (getSettings().id)));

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
    return aliveSeen.load() && now() - lastAliveMs.load() <= mixerSilentMs;
}

//==============================================================================
void TapLink::sendText (const juce::String& text)
{
    controlSocket.write (wire::loopbackAddress, ports.mixerControl, text.toRawUTF8(), (int) text.getNumBytesAsUTF8());
}

void TapLink::announce (const tap::TapSettings& s)
{
    const auto idText = wire::idToText (s.id);
    sendText (wire::makeNameMessage (idText, getDisplayName(), controlSocket.getBoundPort()));

    if (s.role == tap::broadcastRole)
        sendText (wire::makeBroadcastMessage (idText));

    sendText (wire::makeRoleMessage (idText, s.role));
}

void TapLink::handleMessage (const juce::String& text, const juce::String& idText)
{
    const auto tokens = wire::tokenise (text);

    if (tokens.size() >= 1 && tokens[0] == "APPALIVE")
    {
        lastAliveMs = now();
        aliveSeen = true;
    }
    else if (tokens.size() >= 3 && tokens[0] == "SET_STREAM_GAIN" && tokens[1] == idText)
    {
        // A gain that is no finite number ("nan", "inf") is no gain: the one in force stays,
        // so that a monitor-only tap held low is not opened by a token that reads as 0.
        if (const auto gainDb = wire::parseStreamGainDb (tokens[2]))
            engine.setTargetGainDb (*gainDb);
    }
}

void TapLink::run()
{
    char buffer[wire::maxControlDatagramSize + 1];
    uint32_t lastAnnounce = 0, lastLevels = 0;
    int sentHostBlock = 0;
    auto current = getSettings();
    auto idText = wire::idToText (current.id);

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
                    handleMessage (*text, idText);
        }

        if (settingsChanged.exchange (false))
        {
            const auto previous = current.id;
            current = getSettings();

            // Only this thread sends while it runs, so the retired id's BYE leaves from here.
            if (current.id != previous)
            {
                if (idClaimed)
                    sendText (wire::makeByeMessage (idText));

                claim.release();
                idClaimed = false;
                speaking = ! tap::IdClaim::isHeldElsewhere (current.id);
            }

            idText = wire::idToText (current.id);
            lastAnnounce = 0;
            sentHostBlock = 0;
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
                idText = wire::idToText (claimed);

                if (onIdReplaced != nullptr)
                    onIdReplaced();
            }

            idClaimed = true;
            speaking = true;

            // Announced again: a tap that was made, announced and dropped under this id since
            // (as by a host that loads a session) may have pointed the mixer's channel at itself.
            lastAnnounce = 0;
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
        const bool mixerSilent = ! aliveSeen.load() || t - lastAliveMs.load() > mixerSilentMs;

        if (lastAnnounce == 0 || (mixerSilent && t - lastAnnounce >= reannounceMs))
        {
            announce (current);
            lastAnnounce = t == 0 ? 1 : t;
            sentHostBlock = 0;
        }

        if (const int block = engine.getHostBlockSize(); block > 0 && block != sentHostBlock)
        {
            sendText (wire::makeHostBlockMessage (idText, block));
            sentHostBlock = block;
        }

        if (t - lastLevels >= levelIntervalMs)
        {
            sendText (wire::makeLevelMessage (idText, engine.getLevelDb (0), engine.getLevelDb (1)));
            lastLevels = t;
        }
    }
}
