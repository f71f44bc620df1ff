// Whole-document walks that keep a constant stack depth, so that a tree
// built as deep as memory allows can still be printed and destroyed (the
// parser's own walks recurse once per nesting level).
#ifndef OSTRIM_SRC_XML_XMLWALK_H
#define OSTRIM_SRC_XML_XMLWALK_H

#include <tinyxml2.h>

namespace ostrim {
namespace xmlwalk {

// Feeds `document` to `printer` in the order and with the calls that
// XMLDocument::Print makes, so the text is the same.
void Print(const tinyxml2::XMLDocument& document, tinyxml2::XMLPrinter& printer);

// Deletes every node from the leaves up, then the document itself. Meant as
// the deleter of a shared document.
void Destroy(tinyxml2::XMLDocument* document) noexcept;

}  // namespace xmlwalk
}  // namespace ostrim

#endif
