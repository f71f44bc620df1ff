// The printer behind CXmlData::Serialize: the text tinyxml2's own printer
// gives (compact mode off, depth 0), except that a carriage return inside an
// attribute value (or text other than CDATA) is written as "&#13;", which
// the parser reads back as a carriage return instead of a line feed, and TAB
// and line feed inside attribute values are written as "&#9;" and "&#10;".
// A tree nested deeper than CXmlData::kMaxDepth fails to print.
#ifndef OSTRIM_SRC_XML_XMLPRINT_H
#define OSTRIM_SRC_XML_XMLPRINT_H

#include <string>

#include <tinyxml2.h>

namespace ostrim {
namespace xmlprint {

// Replaces the content of `text` with the whole of `document`, reusing the
// string's memory. A document made of elements only (every tree this
// library builds, every message its peers send) is printed in one pass of
// our own; anything else goes through tinyxml2's printer node by node.
void Print(const tinyxml2::XMLDocument& document, std::string& text);

}  // namespace xmlprint
}  // namespace ostrim

#endif
