#pragma once

#include <juce_core/juce_core.h>

#include <cstdlib>
#include <optional>

/** A temporary folder of a test's own with a settings folder (config) and a folder for
    temporary files (tmp) in it. It goes, with everything in it, when the object does. */
struct SandboxFolder
{
    explicit SandboxFolder (const char* prefix)
        : root (juce::File::createTempFile (prefix)), config (root.getChildFile ("config")), tmp (root.getChildFile ("tmp"))
    {
        for (auto& dir : { config, tmp })
            dir.createDirectory();
    }

    ~SandboxFolder() { root.deleteRecursively(); }

    SandboxFolder (const SandboxFolder&) = delete;
    SandboxFolder& operator= (const SandboxFolder&) = delete;

    /** XDG_CONFIG_HOME and TMPDIR of a process that keeps its settings and temporary files here,
        as "NAME=value". */
    juce::StringArray settingsEnvironment() const
    {
        return { "XDG_CONFIG_HOME=" + config.getFullPathName(), "TMPDIR=" + tmp.getFullPathName() };
    }

    /** One of the program's settings files. */
    juce::File settingsFile (const juce::String& name) const { return config.getChildFile ("Corvane").getChildFile (name); }

    juce::File root, config, tmp;
};

/** Sets an environment variable of this process while it lives, then puts back the old value (or
    removes the variable, if it had none). */
class ScopedEnvironmentVariable
{
public:
    ScopedEnvironmentVariable (const char* variable, const juce::String& value) : name (variable)
    {
        if (const char* old = std::getenv (name))
            saved = juce::String::fromUTF8 (old);

        setenv (name, value.toRawUTF8(), 1);
    }

    ~ScopedEnvironmentVariable()
    {
        if (saved)
            setenv (name, saved->toRawUTF8(), 1);
        else
            unsetenv (name);
    }

    ScopedEnvironmentVariable (const ScopedEnvironmentVariable&) = delete;
    ScopedEnvironmentVariable& operator= (const ScopedEnvironmentVariable&) = delete;

private:
    const char* name;
    std::optional<juce::String> saved;
};

/** Points this process's settings (XDG_CONFIG_HOME) and temporary files (TMPDIR) into a sandbox's
    folders while it lives. */
struct ScopedSettingsEnvironment
{
    explicit ScopedSettingsEnvironment (const SandboxFolder& folder)
        : configHome ("XDG_CONFIG_HOME", folder.config.getFullPathName()), tmpDir ("TMPDIR", folder.tmp.getFullPathName())
    {
    }

    ScopedEnvironmentVariable configHome, tmpDir;
};

/** The settings sandbox of a test that runs the program's code in its own process: a folder of
    its own, with XDG_CONFIG_HOME and TMPDIR pointed into it until the sandbox goes. */
struct SettingsSandbox : SandboxFolder
{
    explicit SettingsSandbox (const char* prefix = "tidelark-test") : SandboxFolder (prefix) {}

    ScopedSettingsEnvironment environment { *this };
};
