#include "services/WebFetch.h"

#include "files/SettingsFile.h"
#include "platform/ChildProcess.h"
#include "TideLarkVendor.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

namespace web
{
    namespace
    {
        // Plain literals, not String objects: download threads may still read them while the
        // program's statics are being destroyed.
        constexpr const char* httpsScheme = "https://";
        constexpr const char* httpScheme = "http://";

        /** Only printable ASCII, without the characters that an address must percent-encode and
            without quotes or "$": nothing in it may be read as anything but one address, by curl,
            by the browser's opener or by whatever script that opener may be on a user's system. */
        bool hasSafeCharacters (const juce::String& url)
        {
            if (url.isEmpty() || url[0] == '-')
                return false;

            for (auto p = url.getCharPointer(); ! p.isEmpty(); ++p)
            {
                const auto c = *p;

                if (c <= 0x20 || c >= 0x7f || juce::String ("\"'`\\$<>^{|}").containsChar (c))
                    return false;
            }

            return true;
        }

        bool isDecimal (const juce::String& s, int maxDigits)
        {
            return s.isNotEmpty() && s.length() <= maxDigits && s.containsOnly ("0123456789");
        }

        bool isLoopbackIPv4 (const juce::String& host)
        {
            juce::StringArray parts;
            parts.addTokens (host, ".", {});

            if (parts.size() != 4 || parts[0] != "127")
                return false;

            for (auto& part : parts)
                if (! isDecimal (part, 3) || part.getIntValue() > 255)
                    return false;

            return true;
        }

        struct Address
        {
            bool secure = false;
            juce::String host;
        };

        /** The scheme and host of an address of the form scheme://host[:port][/...]; nothing for
            any other form, for user information before the host, or for a port out of range. */
        std::optional<Address> split (const juce::String& url)
        {
            Address address;
            juce::String rest;

            if (url.startsWith (httpsScheme))
            {
                address.secure = true;
                rest = url.substring ((int) std::strlen (httpsScheme));
            }
            else if (url.startsWith (httpScheme))
            {
                rest = url.substring ((int) std::strlen (httpScheme));
            }
            else
            {
                return std::nullopt;
            }

            int end = rest.length();

            for (auto stop : { '/', '?', '#' })
                if (const int at = rest.indexOfChar (stop); at >= 0)
                    end = std::min (end, at);

            const auto authority = rest.substring (0, end);
            juce::String afterHost;

            if (authority.startsWithChar ('['))
            {
                const int close = authority.indexOfChar (']');

                if (close < 0)
                    return std::nullopt;

                address.host = authority.substring (0, close + 1);
                afterHost = authority.substring (close + 1);

                if (! address.host.substring (1, close).containsOnly ("0123456789abcdefABCDEF:.") || close < 3)
                    return std::nullopt;
            }
            else
            {
                const int colon = authority.indexOfChar (':');
                address.host = colon < 0 ? authority : authority.substring (0, colon);
                afterHost = colon < 0 ? juce::String() : authority.substring (colon);

                if (address.host.isEmpty() || address.host.startsWithChar ('.') || address.host.startsWithChar ('-')
                    || ! address.host.containsOnly ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._"))
                    return std::nullopt;
            }

            if (afterHost.isNotEmpty())
            {
                const auto port = afterHost.substring (1);

                if (! afterHost.startsWithChar (':') || ! isDecimal (port, 5) || port.getIntValue() < 1 || port.getIntValue() > 65535)
                    return std::nullopt;
            }

            return address;
        }

        bool isLoopbackHost (const juce::String& host)
        {
            return host.equalsIgnoreCase ("localhost") || host == "[::1]" || isLoopbackIPv4 (host);
        }
    } // namespace

    //==============================================================================
    juce::String vendorBase()
    {
        juce::String configured (tidelarkVendorHost);

        if (const char* fromEnvironment = std::getenv ("TIDELARK_VENDOR_HOST"))
            configured = juce::String::fromUTF8 (fromEnvironment);

        if (configured.isEmpty())
            return {};

        if (! configured.contains ("://"))
            configured = httpsScheme + configured;

        while (configured.endsWithChar ('/'))
            configured = configured.dropLastCharacters (1);

        if (! isAllowedUrl (configured) || configured.containsAnyOf ("?#"))
            return {};

        return configured;
    }

    juce::String vendorUrl (const juce::String& path)
    {
        const auto base = vendorBase();
        return base.isEmpty() ? juce::String() : base + path;
    }

    bool isAllowedUrl (const juce::String& url)
    {
        if (! hasSafeCharacters (url))
            return false;

        const auto address = split (url);
        return address.has_value() && (address->secure || isLoopbackHost (address->host));
    }

    bool isBrowsableUrl (const juce::String& url)
    {
        return isAllowedUrl (url) && url.startsWith (httpsScheme);
    }

    juce::StringArray curlArguments (const juce::String& url)
    {
        if (! isAllowedUrl (url))
            return {};

        // -q first, so that no ~/.curlrc adds options; plain http only for a first request to
        // loopback, and a redirect goes to https alone, wherever it started; -g keeps brackets
        // and braces in the address literal. In curl's lists "=" starts the set afresh, so http
        // is added with "+" ("=https,=http" would leave http alone).
        const juce::String protocols = url.startsWith (httpsScheme) ? "=https" : "=https,+http";

        return { platform::getCurlProgram(), "-q", "-s", "-g",
                 "-m", juce::String (timeoutSeconds),
                 "--proto", protocols,
                 "--proto-redir", "=https",
                 "-L", "--max-redirs", "5",
                 "--max-filesize", juce::String (maxBodyBytes),
                 "--", url };
    }

    juce::String fetchUrlText (const juce::String& url, const std::function<bool()>& cancelled)
    {
        const auto arguments = curlArguments (url);

        if (arguments.isEmpty())
            return {};

        platform::ChildProcess child;

        if (! child.start (arguments))
            return {};

        juce::MemoryOutputStream body;
        char buffer[4096];

        for (;;)
        {
            if (cancelled != nullptr && cancelled())
                return {}; // the child is ended and collected on the way out

            const int count = child.read (buffer, (int) sizeof (buffer), 50);

            if (count < 0)
                break;

            body.write (buffer, (size_t) count);

            if (body.getDataSize() > (size_t) maxBodyBytes)
                return {};
        }

        if (child.waitForExit() != 0)
            return {};

        const auto* data = static_cast<const char*> (body.getData());
        const int size = (int) body.getDataSize();

        if (size == 0 || std::memchr (data, 0, (size_t) size) != nullptr || ! juce::CharPointer_UTF8::isValidString (data, size))
            return {};

        return juce::String::fromUTF8 (data, size).trim();
    }

    juce::var parseDocument (const juce::String& body)
    {
        if (body.getNumBytesAsUTF8() > (size_t) maxDocumentBytes)
            return {};

        return settings::parse (body);
    }

    //==============================================================================
    namespace
    {
        struct PostGate
        {
            std::mutex lock;
            bool open = true;
        };

        PostGate& postGate()
        {
            static PostGate gate;
            return gate;
        }
    } // namespace

    bool postToMessageThread (std::function<void()> call)
    {
        auto& gate = postGate();
        const std::lock_guard<std::mutex> guard (gate.lock);
        return gate.open && juce::MessageManager::callAsync (std::move (call));
    }

    void closeMessagePosts()
    {
        auto& gate = postGate();
        const std::lock_guard<std::mutex> guard (gate.lock);
        gate.open = false;
    }
} // namespace web
