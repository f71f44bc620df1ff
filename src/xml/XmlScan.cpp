#include "xml/XmlScan.h"

#include <cstring>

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

}  // namespace

bool AttributesWithin(const char* text, std::size_t bound) {
    const char* p = text;
    // A null position means the text ends inside a construct: the parser
    // fails there, after reading no more attributes than counted so far.
    while (p && (p = std::strchr(p, '<')) != nullptr) {
        ++p;
        if (*p == '?') {
            p = After(p, "?>");
        } else if (StartsWith(p, "!--")) {
            p = After(p, "-->");
        } else if (StartsWith(p, "![CDATA[")) {
            p = After(p, "]]>");
        } else if (*p == '!') {
            p = After(p, ">");
        } else {
            // A start or end tag: one '=' outside quotes per attribute.
            std::size_t attributes = 0;
            for (; *p && *p != '>'; ++p) {
                if (*p == '"' || *p == '\'') {
                    p = std::strchr(p + 1, *p);
                    if (!p) return true;
                } else if (*p == '=' && ++attributes > bound) {
                    return false;
                }
            }
        }
    }
    return true;
}

}  // namespace xmlscan
}  // namespace ostrim
