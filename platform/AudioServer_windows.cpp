#include "platform/AudioServer.h"

#include <windows.h>
#include <objbase.h>

#include <juce_audio_devices/juce_audio_devices.h>

namespace platform
{
    OutputTypes getOutputTypes()
    {
        // The framework's names for ASIO and for Windows Audio in its two shared modes.
        return { "ASIO", "Windows Audio (Low Latency Mode)", "Windows Audio" };
    }

    void chooseAudioServer (int, int)
    {
        // The drivers are the sound server here: there is nothing to choose.
    }

    AudioServer getAudioServer()
    {
        return {};
    }

    std::optional<AudioSinks> listAudioSinks()
    {
        return std::nullopt;
    }

    bool isOutputDevicePresent (const juce::String&, const juce::String&)
    {
        // Neither type can be asked without opening a device: opening it decides.
        return true;
    }

    int answerOutputLook (int, char*[])
    {
        return -1;
    }

    std::unique_ptr<juce::AudioIODeviceType> createProDeviceType (DeviceCallPoster)
    {
        return nullptr;
    }

    DeviceThreadScope::DeviceThreadScope() : initialised (SUCCEEDED (::CoInitializeEx (nullptr, COINIT_APARTMENTTHREADED)))
    {
    }

    DeviceThreadScope::~DeviceThreadScope()
    {
        if (initialised)
            ::CoUninitialize();
    }

    juce::StringArray getPreferredDeviceFragments()
    {
        return { "scarlett", "focusrite", "audient", "motu", "steinberg" };
    }
} // namespace platform
