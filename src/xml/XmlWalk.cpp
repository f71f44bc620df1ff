#include "xml/XmlWalk.h"

namespace ostrim {
namespace xmlwalk {

using tinyxml2::XMLElement;
using tinyxml2::XMLNode;

void Print(const tinyxml2::XMLDocument& document, tinyxml2::XMLPrinter& printer) {
    // XMLPrinter never asks to skip children or stop early (every visit
    // answers true), so only the order of the calls has to match Accept.
    printer.VisitEnter(document);
    const XMLNode* node = document.FirstChild();
    while (node) {
        if (const XMLElement* element = node->ToElement()) {
            printer.VisitEnter(*element, element->FirstAttribute());
            if (const XMLNode* child = element->FirstChild()) {
                node = child;
                continue;
            }
            printer.VisitExit(*element);
        } else {
            // Text, comments, declarations and unknown nodes print without
            // looking at children.
            node->Accept(&printer);
        }
        // Climb until a node has a next sibling, closing each element left.
        while (!node->NextSibling()) {
            node = node->Parent();
            if (node == &document) {
                node = nullptr;
                break;
            }
            printer.VisitExit(*node->ToElement());
        }
        if (node) node = node->NextSibling();
    }
    printer.VisitExit(document);
}

void Destroy(tinyxml2::XMLDocument* document) noexcept {
    if (!document) return;
    // Always delete a leaf: its own destructor then has nothing to recurse
    // into. Taking the last child keeps each unlink O(1).
    XMLNode* node = document;
    while (true) {
        if (XMLNode* last = node->LastChild()) {
            node = last;
            continue;
        }
        XMLNode* parent = node->Parent();
        if (!parent) break;  // back at the document, which is now empty
        parent->DeleteChild(node);
        node = parent;
    }
    delete document;
}

}  // namespace xmlwalk
}  // namespace ostrim
