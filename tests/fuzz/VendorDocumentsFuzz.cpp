#include "services/UpdateChecker.h"
#include "services/WebFetch.h"

#include "FuzzSupport.h"

#include "TideLarkVersion.h"

#include <cstring>

// The vendor server's documents: the version document and the list of headphone models, read
// from a body that the fetch hands on only as text (UTF-8 without NUL bytes), trimmed.
extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    const auto* text = reinterpret_cast<const char*> (data);

    if (size == 0 || size > (size_t) web::maxDocumentBytes || std::memchr (text, 0, size) != nullptr
        || ! juce::CharPointer_UTF8::isValidString (text, (int) size))
        return 0;

    const auto body = juce::String::fromUTF8 (text, (int) size).trim();

    const auto info = parseUpdateInfo (body);
    isNewerVersion (info.latest, tidelarkVersion);
    web::isBrowsableUrl (info.url);

    const auto document = web::parseDocument (body);

    if (const auto* list = document.getArray())
        for (const auto& element : *list)
            web::curlArguments (element["url"].toString());

    return 0;
}
