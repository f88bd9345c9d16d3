#pragma once

#include "support/SpawnedProcess.h"
#include "tap/TapCore.h"

#include <memory>

/** jalv hosting one tap LV2 on a JACK server, restored from a saved state that holds its id,
    name and role (as a host restores a session). */
class Jalv
{
public:
    /** `environment` as SpawnedProcess takes it; "JACK_DEFAULT_SERVER=NAME" picks the server. */
    Jalv (const juce::String& clientName, const tap::TapSettings& settings, const juce::StringArray& environment = {});
    ~Jalv();

    /** A port of the plug-in: "NAME:audio_in_1", "NAME:audio_out_1" … */
    juce::String port (const char* symbol) const { return name + ":" + symbol; }

    const juce::String name;

private:
    const juce::File stateFolder = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("tidelark-tap-state", "");
    std::unique_ptr<SpawnedProcess> process;
};
