#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <functional>
#include <map>

/** Device types for tests, named like the platform's real ones, whose devices open or fail as
    a script says. Every attempt to open is recorded as "type|device|buffer". */
struct DeviceScript
{
    struct Device
    {
        juce::StringArray outputs { "Out 1", "Out 2" };
        bool opens = true;
        bool opensWithRequestedBuffer = true; // false: only the device's own buffer size (256) opens
        int defaultBuffer = 256;
        int connectsAfterMs = 0; // as a server that links ports on its own time: one channel at first, the rest later
    };

    std::map<juce::String, std::map<juce::String, Device>> types; // type -> device name -> device
    std::map<juce::String, int> defaultIndex;                     // type -> default output index
    juce::StringArray attempts;
    juce::StringArray gone; // devices unplugged: not listed, not opened, and an open one stops
    std::function<void()> onScan; // runs in every scan, on the scanning thread: a server that does not answer blocks here

    bool isGone (const juce::String& name) const { return gone.contains (name); }
};

class ScriptedDevice : public juce::AudioIODevice
{
public:
    ScriptedDevice (const juce::String& name, const juce::String& type, DeviceScript& s)
        : juce::AudioIODevice (name, type), script (s), device (s.types[type][name]) {}

    juce::StringArray getOutputChannelNames() override { return device.outputs; }
    juce::StringArray getInputChannelNames() override { return {}; }
    juce::Array<double> getAvailableSampleRates() override { return { 48000.0 }; }
    juce::Array<int> getAvailableBufferSizes() override { return { 64, 128, 256, 512 }; }
    int getDefaultBufferSize() override { return device.defaultBuffer; }

    juce::String open (const juce::BigInteger&, const juce::BigInteger& outputs, double, int bufferSize) override
    {
        script.attempts.add (getTypeName() + "|" + getName() + "|" + juce::String (bufferSize));

        if (! device.opens || script.isGone (getName()) || (bufferSize != device.defaultBuffer && ! device.opensWithRequestedBuffer))
            return "scripted failure";

        active = outputs;
        active.setRange (device.outputs.size(), 64, false);
        openedMs = juce::Time::getMillisecondCounter();
        buffer = bufferSize;
        isOpenNow = true;
        return {};
    }

    void close() override { isOpenNow = false; }
    bool isOpen() override { return isOpenNow && ! script.isGone (getName()); }
    void start (juce::AudioIODeviceCallback*) override { playing = true; }
    void stop() override { playing = false; }
    bool isPlaying() override { return playing && ! script.isGone (getName()); }
    juce::String getLastError() override { return {}; }
    int getCurrentBufferSizeSamples() override { return buffer; }
    double getCurrentSampleRate() override { return 48000.0; }
    int getCurrentBitDepth() override { return 32; }
    juce::BigInteger getActiveOutputChannels() const override
    {
        if (active.isZero() || juce::Time::getMillisecondCounter() - openedMs >= (juce::uint32) device.connectsAfterMs)
            return active;

        juce::BigInteger first;
        first.setBit (active.findNextSetBit (0));
        return first;
    }

    juce::BigInteger getActiveInputChannels() const override { return {}; }
    int getOutputLatencyInSamples() override { return 0; }
    int getInputLatencyInSamples() override { return 0; }

private:
    DeviceScript& script;
    DeviceScript::Device& device;
    juce::BigInteger active;
    int buffer = 0;
    juce::uint32 openedMs = 0;
    bool isOpenNow = false, playing = false;
};

class ScriptedDeviceType : public juce::AudioIODeviceType
{
public:
    ScriptedDeviceType (const juce::String& name, DeviceScript& s) : juce::AudioIODeviceType (name), script (s) {}

    void scanForDevices() override
    {
        if (script.onScan != nullptr)
            script.onScan();
    }

    juce::StringArray getDeviceNames (bool) const override
    {
        // Like the pro type, one list serves for inputs and outputs.
        juce::StringArray names;

        for (auto& [name, device] : script.types[getTypeName()])
            if (! script.isGone (name))
                names.add (name);

        return names;
    }

    int getDefaultDeviceIndex (bool) const override
    {
        auto it = script.defaultIndex.find (getTypeName());
        return it != script.defaultIndex.end() ? it->second : -1;
    }

    int getIndexOfDevice (juce::AudioIODevice* device, bool) const override
    {
        return device != nullptr ? getDeviceNames (false).indexOf (device->getName()) : -1;
    }

    bool hasSeparateInputsAndOutputs() const override { return false; }

    /** Tells the listeners that the device list changed, as a type does on a hot-plug. */
    void announce() { callDeviceChangeListeners(); }

    juce::AudioIODevice* createDevice (const juce::String& outputName, const juce::String&) override
    {
        if (! getDeviceNames (false).contains (outputName))
            return nullptr;

        return new ScriptedDevice (outputName, getTypeName(), script);
    }

private:
    DeviceScript& script;
};
