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
    sendText (wire::makeByeMessage (wire::idToText (getSettings().id)));
}

//==============================================================================
void TapLink::setSettings (const tap::TapSettings& newSettings)
{
    {
        std::lock_guard<std::mutex> lock (settingsLock);
        const bool roleChanged = newSettings.role != settings.role;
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
        engine.setTargetGainDb ((float) wire::parseDouble (tokens[2]));
    }
}

void TapLink::run()
{
    char buffer[wire::maxControlDatagramSize + 1];
    uint32_t lastAnnounce = 0, lastLevels = 0;
    int sentHostBlock = 0;
    auto current = getSettings();
    auto idText = wire::idToText (current.id);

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
                sendText (wire::makeByeMessage (idText));

            idText = wire::idToText (current.id);
            lastAnnounce = 0;
            sentHostBlock = 0;
        }

        queue.popAll ([&] (uint8_t* datagram, size_t size)
        {
            std::memcpy (datagram + 6, current.id.data(), current.id.size());
            audioSocket.write (wire::loopbackAddress, ports.mixerAudio, datagram, (int) size);
        });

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
