#pragma once

#include <juce_core/juce_core.h>

#include <string>
#include <vector>

/** Strings laid out as the null-terminated array of pointers that exec and posix_spawn take;
    the pointers stay valid as long as the object. */
class CStrings
{
public:
    explicit CStrings (std::vector<std::string> items) : strings (std::move (items))
    {
        for (auto& s : strings)
            pointers.push_back (s.data());

        pointers.push_back (nullptr);
    }

    CStrings (const CStrings&) = delete;
    CStrings& operator= (const CStrings&) = delete;

    char* const* get() noexcept { return pointers.data(); }

private:
    std::vector<std::string> strings;
    std::vector<char*> pointers;
};

/** This process's environment with each change applied in turn: "NAME=value" sets NAME, a bare
    "NAME" removes it. */
std::vector<std::string> environmentWith (const juce::StringArray& changes);
