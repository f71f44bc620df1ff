#include "xml/XmlScan.h"

#include <cstring>
#include <initializer_list>

namespace ostrim {
namespace xmlscan {

namespace {

bool StartsWith(const char* p, const char* prefix) {
    return std::strncmp(p, prefix, std::strlen(prefix)) == 0;
}

// Past the first `end` at or after `p`, or null if there is none.
const char* After(const char* p, const char* end) {
    const char* found = std::strstr(p, end);
    return found ? found + std::strlen(end) : nullptr;
}

// The bytes a tag is scanned for: its end, the text's end, quotes and '='.
// Built at compile time, so no order of static initialisation matters.
struct TagMarks {
    bool marks[256] = {};
    constexpr TagMarks() {
        for (unsigned char c : {'\0', '>', '"', '\'', '='}) marks[c] = true;
    }
};
constexpr TagMarks kInTag;

// The quote that closes a value, or null. Most values are short, so a few
// bytes are looked at one by one before strchr takes over.
const char* ClosingQuote(const char* p, char quote) {
    for (int i = 0; i < 16; ++i, ++p) {
        if (*p == quote) return p;
        if (!*p) return nullptr;
    }
    return std::strchr(p, quote);
}

}  // namespace

bool AttributesWithin(const char* text, std::size_t bound) {
    const char* p = text;
    // A null position means the text ends inside a construct: the parser
    // fails there, after reading no more attributes than counted so far.
    while (p && (p = std::strchr(p, '<')) != nullptr) {
        ++p;
        if (*p == '?') {
            p = After(p, "?>");
        } else if (*p == '!') {
            if (StartsWith(p, "!--")) {
                p = After(p, "-->");
            } else if (StartsWith(p, "![CDATA[")) {
                p = After(p, "]]>");
            } else {
                p = After(p, ">");
            }
        } else {
            // A start or end tag: one '=' outside quotes per attribute.
            std::size_t attributes = 0;
            while (true) {
                while (!kInTag.marks[static_cast<unsigned char>(*p)]) ++p;
                if (*p == '\0' || *p == '>') break;
                if (*p == '=') {
                    if (++attributes > bound) return false;
                    ++p;
                } else {
                    p = ClosingQuote(p + 1, *p);
                    if (!p) return true;
                    ++p;
                }
            }
        }
    }
    return true;
}

}  // namespace xmlscan
}  // namespace ostrim
