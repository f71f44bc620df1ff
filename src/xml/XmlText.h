// Printing a whole document into a string the caller keeps, and making a new
// tree together with its document, for a loop that serializes one tree after
// another and keeps one text buffer for all of them.
#ifndef OSTRIM_SRC_XML_XMLTEXT_H
#define OSTRIM_SRC_XML_XMLTEXT_H

#include <memory>
#include <string>

#include <tinyxml2.h>

#include "ostrim/XmlData.h"

namespace ostrim {
namespace xmltext {

// Replaces `text` with what CXmlData::Serialize gives for a node of
// `document`, using the memory `text` already has.
void PrintInto(const tinyxml2::XMLDocument& document, std::string& text);

struct NewTree {
    std::shared_ptr<tinyxml2::XMLDocument> document;
    std::shared_ptr<CXmlData> root;
};

// What CXmlData::CreateNew returns, with the document it views.
NewTree CreateNew();

}  // namespace xmltext
}  // namespace ostrim

#endif
