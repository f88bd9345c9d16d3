#include "platform/Fonts.h"

namespace platform
{
    juce::File getChineseFontFile()
    {
        // Face 0 of this collection is "WenQuanYi Micro Hei" (Debian package fonts-wqy-microhei).
        return juce::File ("/usr/share/fonts/truetype/wqy/wqy-microhei.ttc");
    }
} // namespace platform
