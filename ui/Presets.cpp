// The monitor page's presets: a snapshot of every known channel's mix and the monitor master,
// kept in "preset.json" (the custom scene) and exported or imported anywhere the user chooses.

#include "ui/BPage.h"

#include "files/SettingsFile.h"
#include "platform/Utf8.h"

juce::File BPage::presetPath()
{
    return settings::file (presetFileName);
}

juce::var BPage::buildPreset() const
{
    juce::Array<juce::var> channels;

    // The channels worth a preset, at most maxPresetChannels of them: those heard lately first,
    // then those that streamed or whose mix was chosen; an id that only spoke once is left out.
    const auto now = juce::Time::getMillisecondCounter();
    const auto snapshot = receiver.snapshotChannels();
    std::vector<std::pair<int, ChannelState*>> chosen;

    for (auto* channel : snapshot)
    {
        if (heardLately (*channel, now))
            chosen.push_back ({ rankOf (*channel), channel });
        else if (channel->everStreamed || channel->monitorDbSet)
            chosen.push_back ({ 3, channel });
    }

    if ((int) chosen.size() > maxPresetChannels)
    {
        std::stable_sort (chosen.begin(), chosen.end(), [] (const auto& a, const auto& b) { return a.first < b.first; });
        chosen.resize ((size_t) maxPresetChannels);
    }

    std::sort (chosen.begin(), chosen.end(), [] (const auto& a, const auto& b) { return a.second->id < b.second->id; });

    for (auto [rank, channel] : chosen)
    {
        auto* object = new juce::DynamicObject();
        object->setProperty ("id", channel->id);
        object->setProperty ("name", channel->getName());
        object->setProperty ("monitorDb", channel->monitorDb.load());
        object->setProperty ("streamDb", channel->streamDb.load());
        object->setProperty ("delayMs", channel->delayMs.load());
        object->setProperty ("pan", channel->pan.load());
        object->setProperty ("role", channel->role.load());
        channels.add (juce::var (object));
    }

    auto* root = new juce::DynamicObject();
    root->setProperty ("masterDb", masterStrip != nullptr ? (double) masterStrip->shownLevel() : 0.0);
    root->setProperty ("channels", channels);
    return juce::var (root);
}

void BPage::savePreset()
{
    const auto preset = buildPreset();
    settings::write (presetPath(), preset);

    fileChooser = std::make_unique<juce::FileChooser> (utf8 (u8"保存预设"), presetPath(), "*.json");
    fileChooser->launchAsync (juce::FileBrowserComponent::saveMode | juce::FileBrowserComponent::canSelectFiles
                                  | juce::FileBrowserComponent::warnAboutOverwriting,
                              [safe = juce::Component::SafePointer<BPage> (this), preset] (const juce::FileChooser& chooser)
                              {
                                  if (auto* page = safe.getComponent())
                                      page->finishSavePreset (chooser.getResult(), preset);
                              });
}

void BPage::finishSavePreset (juce::File chosen, const juce::var& preset)
{
    if (chosen == juce::File())
        return;

    if (! chosen.getFileName().containsChar ('.'))
        chosen = chosen.withFileExtension ("json");

    if (settings::write (chosen, preset) && onToast != nullptr)
        onToast (utf8 (u8"已保存预设：") + chosen.getFileName());
}

void BPage::loadPreset()
{
    fileChooser = std::make_unique<juce::FileChooser> (utf8 (u8"加载预设"), presetPath().getParentDirectory(), "*.json");
    fileChooser->launchAsync (juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles,
                              [safe = juce::Component::SafePointer<BPage> (this)] (const juce::FileChooser& chooser)
                              {
                                  if (auto* page = safe.getComponent())
                                      page->finishLoadPreset (chooser.getResult());
                              });
}

void BPage::finishLoadPreset (const juce::File& chosen)
{
    if (chosen == juce::File() || ! chosen.existsAsFile())
        return;

    // Only a preset that was applied is reported as loaded.
    if (applyPresetFile (chosen) && onToast != nullptr)
        onToast (utf8 (u8"已加载预设：") + chosen.getFileName());
}

void BPage::applyCustomScene()
{
    touched = true;

    if (applyPresetFile (presetPath()) && onToast != nullptr)
        onToast (utf8 (u8"已应用自定义预设"));
}

bool BPage::applyPresetFile (const juce::File& file)
{
    if (file == juce::File() || ! file.existsAsFile())
    {
        if (onToast != nullptr)
            onToast (utf8 (u8"还没有保存过预设"));

        return false;
    }

    const auto json = settings::read (file);

    if (! settings::isObject (json))
        return false;

    // The master as its fader's callback would set it, at once.
    if (const auto master = settings::findNumber (json, "masterDb"); master && masterStrip != nullptr)
    {
        auto& fader = masterStrip->getFader();
        const double shown = juce::jlimit (fader.getMinimum(), fader.getMaximum(), (double) mixlimits::level (*master));
        fader.setValue (shown, juce::dontSendNotification);
        engine.masterDbB = (float) (shown - engine.headroomAppliedB);
        touched = true;
    }

    const auto snapshot = receiver.snapshotChannels();
    std::set<juce::String> used;

    // Lookups by id and by role, so that applying costs objects plus records, not their product.
    std::map<juce::String, ChannelState*> byId;
    std::map<int, std::vector<ChannelState*>> byRole;
    std::map<int, size_t> nextOfRole;

    for (auto* channel : snapshot)
    {
        byId[channel->id] = channel;
        byRole[channel->role].push_back (channel);
    }

    if (const auto* channels = json["channels"].getArray())
    {
        // First by id, then by role, so a preset outlives taps that were created anew.
        for (const auto& object : *channels)
        {
            if (! settings::isObject (object))
                continue;

            const auto id = object["id"].toString();

            if (const auto found = byId.find (id); found != byId.end())
            {
                applyPresetChannel (*found->second, object);
                used.insert (id);
            }
        }

        for (const auto& object : *channels)
        {
            if (! settings::isObject (object) || used.count (object["id"].toString()) > 0)
                continue;

            const int role = settings::findInteger (object, "role").value_or (0);

            if (role <= 0)
                continue;

            const auto found = byRole.find (role);

            if (found == byRole.end())
                continue;

            // The first channel of the role that is not used yet; those passed over are used.
            auto& next = nextOfRole[role];

            while (next < found->second.size() && used.count (found->second[next]->id) > 0)
                ++next;

            if (next < found->second.size())
            {
                auto* channel = found->second[next++];
                applyPresetChannel (*channel, object);
                used.insert (channel->id);
            }
        }
    }

    return true;
}

void BPage::applyPresetChannel (ChannelState& channel, const juce::var& object)
{
    channel.monitorDb = mixlimits::level (settings::findNumber (object, "monitorDb").value_or (0.0));
    channel.monitorDbSet = true;

    // A held monitor-only tap never opens into the stream.
    const bool held = channel.role == UdpReceiver::monitorOnlyRole && receiver.monitorOnlyHeld;

    if (const auto stream = settings::findNumber (object, "streamDb"); stream && ! held)
        receiver.restoreStreamGain (channel, mixlimits::level (*stream));

    if (const auto delay = settings::findNumber (object, "delayMs"))
        channel.delayMs = mixlimits::delayMs (*delay);

    if (const auto pan = settings::findNumber (object, "pan"))
        channel.pan = mixlimits::pan (*pan);
}
