#include "xml/XmlPrint.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "ostrim/XmlData.h"
#include "xml/XmlWalk.h"

namespace ostrim {
namespace xmlprint {

namespace {

using tinyxml2::XMLAttribute;
using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;
using tinyxml2::XMLNode;

// Appends to the caller's string. Grows by half again what is needed, not
// to exactly what is needed, so that the few bytes after a large value do
// not move it once more; a small document fits the first allocation.
class Output {
public:
    explicit Output(std::string& text) : text_(text) {}

    void Append(const char* data, std::size_t size) {
        Reserve(size);
        text_.append(data, size);
    }
    void Append(const char* text) { Append(text, std::strlen(text)); }
    void Put(char ch) {
        Reserve(1);
        text_.push_back(ch);
    }
    // Four blanks per level, as tinyxml2 indents.
    void Indent(int depth) {
        const std::size_t blanks = 4 * static_cast<std::size_t>(depth);
        Reserve(blanks);
        text_.append(blanks, ' ');
    }
    std::string& Text() { return text_; }

private:
    void Reserve(std::size_t more) {
        const std::size_t needed = text_.size() + more;
        if (needed > text_.capacity())
            text_.reserve(std::max<std::size_t>(needed + needed / 2, 512));
    }

    std::string& text_;
};

// The five characters tinyxml2 writes as entities inside attribute values;
// the carriage return, which its parser would otherwise read back as a line
// feed; and TAB and line feed, which every conforming XML reader turns into
// blanks inside an attribute value (tinyxml2 reads the references back as
// the characters, so peers of this library see no change).
constexpr char kEscaped[] = "&<>\"'\r\t\n";

struct Entity {
    const char* text;
    std::size_t size;
};
constexpr Entity kEntities[] = {{"", 0},       {"&amp;", 5},  {"&lt;", 4}, {"&gt;", 4},
                                {"&quot;", 6}, {"&apos;", 6}, {"&#13;", 5},
                                {"&#9;", 4},   {"&#10;", 5}};

// For each byte: 0 for one copied as it is, else its index in kEntities;
// the NUL that ends a value stops a run too.
// Built at compile time, so no order of static initialisation matters.
struct StopTable {
    unsigned char index[256] = {};
    constexpr StopTable() {
        for (unsigned char i = 0; kEscaped[i]; ++i)
            index[static_cast<unsigned char>(kEscaped[i])] = i + 1;
        index[0] = 1;
    }
};
constexpr StopTable kStops;

// Called for each element that has content, with its level (the root is 1).
// The parser refuses such an element at the deepest level it reads, so a
// tree that would print one fails here, before the receiver is ever reached.
void CheckOpenLevel(std::size_t level) {
    if (level < CXmlData::kMaxDepth) return;
    throw std::runtime_error("Cannot serialize XML document: elements nested deeper than " +
                             std::to_string(CXmlData::kMaxDepth) +
                             " levels, the most a reader accepts");
}

bool Stops(char ch) { return kStops.index[static_cast<unsigned char>(ch)] != 0; }

void AppendAttribute(Output& out, const XMLAttribute& attribute, bool entities) {
    out.Put(' ');
    out.Append(attribute.Name());
    out.Append("=\"", 2);
    const char* value = attribute.Value();
    if (!entities) {
        out.Append(value);
    } else {
        // Runs without a character to escape are copied whole. Short runs
        // between entities end soonest in a byte loop and gather, with the
        // entities, in a buffer on the stack; past a few bytes strcspn,
        // which compares many bytes at once, takes over.
        char staged[512];
        std::size_t used = 0;
        while (true) {
            const char* run = value;
            std::size_t n = 0;
            while (n < 16 && !Stops(value[n])) ++n;
            if (n == 16) n += std::strcspn(value + n, kEscaped);
            value += n;
            if (used + n + 6 > sizeof staged) {
                out.Append(staged, used);
                used = 0;
            }
            if (n + 6 > sizeof staged) {
                out.Append(run, n);
            } else {
                std::memcpy(staged + used, run, n);
                used += n;
            }
            if (!*value) break;
            const Entity& entity = kEntities[kStops.index[static_cast<unsigned char>(*value++)]];
            std::memcpy(staged + used, entity.text, entity.size);
            used += entity.size;
        }
        out.Append(staged, used);
    }
    out.Put('"');
}

// tinyxml2's printer writing into `out`, except for the attributes, which
// go through AppendAttribute, and for carriage returns in text.
class TinyPrinter final : public tinyxml2::XMLPrinter {
public:
    TinyPrinter(Output& out, bool entities)
        : XMLPrinter(nullptr, false, 0), out_(out), entities_(entities) {}

    using XMLPrinter::VisitEnter;
    bool VisitEnter(const XMLElement& element, const XMLAttribute* attribute) override {
        if (element.FirstChild()) CheckOpenLevel(++openLevel_);
        OpenElement(element.Name(), false);  // compact mode is off throughout
        for (; attribute; attribute = attribute->Next())
            AppendAttribute(out_, *attribute, entities_);
        return true;
    }
    using XMLPrinter::VisitExit;
    bool VisitExit(const XMLElement& element) override {
        if (element.FirstChild()) --openLevel_;
        return XMLPrinter::VisitExit(element);
    }

    // Text that held a carriage return ("&#13;" in what was received)
    // would come back as a line feed too; CDATA cannot hold a reference.
    bool Visit(const tinyxml2::XMLText& text) override {
        escapeCarriageReturns_ = entities_ && !text.CData();
        XMLPrinter::Visit(text);
        escapeCarriageReturns_ = false;
        return true;
    }

protected:
    void Write(const char* data, std::size_t size) override {
        if (!escapeCarriageReturns_) {
            out_.Append(data, size);
            return;
        }
        const char* end = data + size;
        for (const char* cr; (cr = static_cast<const char*>(std::memchr(data, '\r', end - data)));
             data = cr + 1) {
            out_.Append(data, static_cast<std::size_t>(cr - data));
            out_.Append("&#13;", 5);
        }
        out_.Append(data, static_cast<std::size_t>(end - data));
    }
    void Putc(char ch) override { out_.Put(ch); }
    void Print(const char* format, ...) override {
        va_list args;
        va_start(args, format);
        va_list again;
        va_copy(again, args);
        const int length = std::vsnprintf(nullptr, 0, format, args);
        va_end(args);
        if (length > 0) {
            std::string& text = out_.Text();
            const std::size_t size = text.size();
            text.resize(size + static_cast<std::size_t>(length) + 1);
            std::vsnprintf(&text[size], static_cast<std::size_t>(length) + 1, format, again);
            text.resize(size + static_cast<std::size_t>(length));
        }
        va_end(again);
    }

private:
    Output& out_;
    bool entities_;
    bool escapeCarriageReturns_ = false;
    std::size_t openLevel_ = 0;  // elements with content around the one printed
};

// The layout tinyxml2's printer gives a document of elements only: each
// element on a line of its own, indented by its depth, self-closed when
// empty, and a line feed after each top-level element. Answers false, with
// part of the text written, at the first node that is not an element.
bool PrintElements(const XMLDocument& document, Output& out) {
    bool first = true;
    int depth = 0;
    const XMLNode* node = document.FirstChild();
    while (node) {
        const XMLElement* element = node->ToElement();
        if (!element) return false;
        if (!first) {
            out.Put('\n');
            out.Indent(depth);
        }
        first = false;
        out.Put('<');
        out.Append(element->Name());
        for (const XMLAttribute* a = element->FirstAttribute(); a; a = a->Next())
            AppendAttribute(out, *a, true);
        if (const XMLNode* child = element->FirstChild()) {
            out.Put('>');
            ++depth;
            CheckOpenLevel(static_cast<std::size_t>(depth));
            node = child;
            continue;
        }
        out.Append("/>", 2);
        if (depth == 0) out.Put('\n');
        // Climb until a node has a next sibling, closing each element left.
        while (!node->NextSibling()) {
            node = node->Parent();
            if (node == &document) return true;
            --depth;
            out.Put('\n');
            out.Indent(depth);
            out.Append("</", 2);
            out.Append(node->Value());
            out.Put('>');
            if (depth == 0) out.Put('\n');
        }
        node = node->NextSibling();
    }
    return true;
}

}  // namespace

void Print(const XMLDocument& document, std::string& text) {
    text.clear();
    Output out(text);
    // A byte order mark, or entity processing off, is left to tinyxml2 too.
    if (document.ProcessEntities() && !document.HasBOM()) {
        if (PrintElements(document, out)) return;
        text.clear();
    }
    TinyPrinter printer(out, document.ProcessEntities());
    xmlwalk::Print(document, printer);
}

}  // namespace xmlprint
}  // namespace ostrim
