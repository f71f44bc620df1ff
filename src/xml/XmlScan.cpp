#include "xml/XmlScan.h"

#include <cctype>
#include <cstring>
#include <initializer_list>

#include <tinyxml2.h>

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

// The parser's line-end rule for comments, instructions and "<!" nodes: a
// CR LF, LF CR or lone CR becomes one line feed.
std::string WithLineFeeds(const char* p, std::size_t size) {
    std::string value;
    value.reserve(size);
    for (const char* end = p + size; p < end; ++p) {
        if (*p == '\r' || *p == '\n') {
            const char pair = *p == '\r' ? '\n' : '\r';
            if (p + 1 < end && p[1] == pair) ++p;
            value += '\n';
        } else {
            value += *p;
        }
    }
    return value;
}

const char* SkipBlanks(const char* p) { return tinyxml2::XMLUtil::SkipWhiteSpace(p, nullptr); }

// Whether the instruction whose value starts at `p` is an XML declaration:
// its target is "xml" in any case, and only the first node may be one.
bool IsXmlDeclaration(const char* p) {
    for (const char* name = "xml"; *name; ++name, ++p) {
        if (std::tolower(static_cast<unsigned char>(*p)) != *name) return false;
    }
    return *p == '?' || tinyxml2::XMLUtil::IsWhiteSpace(*p);
}

}  // namespace

std::size_t SplitProlog(const char* text, std::vector<PrologNode>& nodes, bool& bom) {
    nodes.clear();
    // Where the parser starts: blanks, then a byte order mark.
    const char* p = tinyxml2::XMLUtil::ReadBOM(SkipBlanks(text), &bom);
    bool otherSeen = false, reordered = false;
    for (p = SkipBlanks(p); *p == '<'; p = SkipBlanks(p)) {
        PrologNode::Kind kind;
        const char* value;
        const char* end;
        if (p[1] == '?') {
            kind = PrologNode::Kind::kInstruction;
            value = p + 2;
            if (otherSeen) {
                if (IsXmlDeclaration(value)) return 0;
                reordered = true;
            }
            end = std::strstr(value, "?>");
            p = end ? end + 2 : nullptr;
        } else if (StartsWith(p + 1, "!--")) {
            kind = PrologNode::Kind::kComment;
            value = p + 4;
            end = std::strstr(value, "-->");
            p = end ? end + 3 : nullptr;
        } else if (p[1] == '!' && !StartsWith(p + 1, "![CDATA[")) {
            kind = PrologNode::Kind::kOther;
            value = p + 2;
            end = std::strchr(value, '>');
            p = end ? end + 1 : nullptr;
        } else {
            // The root element, or CDATA, which the parser takes as text.
            if (!reordered || p[1] == '!') return 0;
            return static_cast<std::size_t>(p - text);
        }
        if (!p) return 0;  // unterminated
        otherSeen = otherSeen || kind != PrologNode::Kind::kInstruction;
        nodes.push_back({kind, WithLineFeeds(value, static_cast<std::size_t>(end - value))});
    }
    return 0;  // text, or no element at all
}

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
