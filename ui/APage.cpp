#include "ui/APage.h"

APage::APage (UdpReceiver& r, MixerEngine& e, std::function<void (const juce::String&)> toast, std::function<void (bool, bool)> correction)
    : receiver (r), engine (e), onToast (std::move (toast)), onCorrectionToggled (std::move (correction))
{
}

void APage::resetStreamGains()
{
    for (auto* channel : receiver.snapshotChannels())
    {
        if (isLivePageRole (channel->role))
        {
            channel->streamDb = 0.0f;
            receiver.sendStreamGain (*channel, 0.0);
        }
    }
}
