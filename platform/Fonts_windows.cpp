#include "platform/Fonts.h"

#include "platform/Wide_windows.h"

#include <windows.h>
#include <shlobj.h>

namespace platform
{
    juce::File getChineseFontFile()
    {
        // Microsoft YaHei, which every Chinese Windows has; the face itself is found by name first.
        wchar_t path[MAX_PATH + 1] {};

        if (SUCCEEDED (::SHGetFolderPathW (nullptr, CSIDL_FONTS, nullptr, SHGFP_TYPE_CURRENT, path)))
            return juce::File (fromWide (path)).getChildFile ("msyh.ttc");

        return {};
    }
} // namespace platform
