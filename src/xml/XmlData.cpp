#include "ostrim/XmlData.h"

#include <atomic>
#include <stdexcept>
#include <unordered_set>
#include <utility>
#include <vector>

#include "xml/XmlPrint.h"
#include "xml/XmlScan.h"
#include "xml/XmlWalk.h"

namespace ostrim {

namespace {

using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;
using tinyxml2::XMLUtil;

// Empties itself without recursion before the base destructor, which would
// recurse once per nesting level, runs.
class OwnedDocument final : public XMLDocument {
public:
    OwnedDocument() : XMLDocument(true, tinyxml2::PRESERVE_WHITESPACE) {}
    ~OwnedDocument() override { xmlwalk::DeleteNodes(*this); }
};

std::atomic<std::size_t> maxAttributes{CXmlData::kDefaultMaxAttributesPerElement};

std::shared_ptr<XMLDocument> NewDocument() { return std::make_shared<OwnedDocument>(); }

// Whether printing `text` gives bytes that the parser reads back as that
// same text. Blanks alone do not: the parser skips them between tags. A
// carriage return is printed as a reference and CDATA keeps its markers,
// so neither is a bare blank.
bool SurvivesPrinting(const tinyxml2::XMLText& text) {
    if (text.CData()) return true;
    for (const char* p = text.Value(); *p; ++p) {
        if (*p == '\r' || !XMLUtil::IsWhiteSpace(*p)) return true;
    }
    return false;
}

// The node after `node` and all it holds, in document order.
tinyxml2::XMLNode* Following(tinyxml2::XMLNode* node, const XMLDocument& document) {
    for (; node != &document; node = node->Parent()) {
        if (node->NextSibling() != nullptr) return node->NextSibling();
    }
    return nullptr;
}

// Drops, as the document arrives, the text that would not read back as
// itself once printed: text between the top-level nodes (printed again it
// gains a line end, or a stray character ends the next parse), and text of
// blanks alone inside an element (a "&#32;", or a "&#0;" that cuts a text
// short). Like all text content it is not part of the data. A walk without
// recursion, as deep trees need.
void DropUnprintableText(XMLDocument& document) {
    tinyxml2::XMLNode* node = document.FirstChild();
    while (node != nullptr) {
        const tinyxml2::XMLText* text = node->ToText();
        if (text != nullptr && (node->Parent() == &document || !SurvivesPrinting(*text))) {
            tinyxml2::XMLNode* next = Following(node, document);
            node->Parent()->DeleteChild(node);
            node = next;
        } else if (node->FirstChild() != nullptr) {
            node = node->FirstChild();
        } else {
            node = Following(node, document);
        }
    }
}

// The parser's own rule, so that every name written is read back as the
// same name; anything else (a blank, a quote, '>') would change the markup.
bool IsReadableName(const char* name) {
    const auto* p = reinterpret_cast<const unsigned char*>(name);
    if (!XMLUtil::IsNameStartChar(*p)) return false;
    for (++p; *p; ++p) {
        if (!XMLUtil::IsNameChar(*p)) return false;
    }
    return true;
}

// Parses `text`, reading a prolog the parser would refuse for its order
// alone (see SplitProlog) on its own: the rest is parsed from the root on,
// and the prolog's nodes are put back before it. A failed parse leaves the
// document without children.
void Parse(XMLDocument& document, const char* text) {
    std::vector<xmlscan::PrologNode> prolog;
    bool bom = false;
    const std::size_t rootAt = xmlscan::SplitProlog(text, prolog, bom);
    document.Parse(text + rootAt);
    if (rootAt == 0 || !document.FirstChild()) return;
    tinyxml2::XMLNode* previous = nullptr;
    for (const xmlscan::PrologNode& node : prolog) {
        const char* value = node.value.c_str();
        tinyxml2::XMLNode* made = nullptr;
        switch (node.kind) {
            case xmlscan::PrologNode::Kind::kComment:
                made = document.NewComment(value);
                break;
            case xmlscan::PrologNode::Kind::kInstruction:
                made = document.NewDeclaration(value);
                break;
            case xmlscan::PrologNode::Kind::kOther:
                made = document.NewUnknown(value);
                break;
        }
        if (previous) {
            document.InsertAfterChild(previous, made);
        } else {
            document.InsertFirstChild(made);
        }
        previous = made;
    }
    document.SetBOM(bom);
}

}  // namespace

CXmlData::CXmlData(std::shared_ptr<XMLDocument> document, XMLElement* element)
    : document_(std::move(document)), element_(element) {}

CXmlData::~CXmlData() = default;

std::shared_ptr<CXmlData> CXmlData::CreateNew() {
    std::shared_ptr<XMLDocument> document = NewDocument();
    XMLElement* root = document->NewElement("XmlData");
    document->InsertFirstChild(root);
    return std::make_shared<CXmlData>(std::move(document), root);
}

std::shared_ptr<CXmlData> CXmlData::Unserialize(const std::string& text) {
    if (text.empty()) {
        throw std::runtime_error("Cannot get deserialize XML document from empty string.");
    }
    if (!xmlscan::AttributesWithin(text.c_str(), maxAttributes.load(std::memory_order_relaxed))) {
        throw std::runtime_error("Invalid XML document");
    }
    std::shared_ptr<XMLDocument> document = NewDocument();
    // A failed parse leaves the document without children, so the lookup
    // below is the whole check.
    Parse(*document, text.c_str());
    DropUnprintableText(*document);
    XMLElement* root = document->FirstChildElement();
    if (!root) throw std::runtime_error("Invalid XML document");
    return std::make_shared<CXmlData>(std::move(document), root);
}

std::string CXmlData::Serialize() const {
    std::string text;
    SerializeInto(text);
    return text;
}

void CXmlData::SerializeInto(std::string& text) const { xmlprint::Print(*document_, text); }

void CXmlData::SetMaxAttributesPerElement(std::size_t bound) {
    maxAttributes.store(bound, std::memory_order_relaxed);
}

std::size_t CXmlData::MaxAttributesPerElement() {
    return maxAttributes.load(std::memory_order_relaxed);
}

bool CXmlData::HasSubObj(const std::string& name) {
    return element_->FirstChildElement(name.c_str()) != nullptr;
}

DataPtr CXmlData::AddSubObj(const std::string& name) {
    if (name.empty()) {
        throw std::runtime_error("Cannot add child node: child node name cannot be empty.");
    }
    if (!IsReadableName(name.c_str())) {
        throw std::runtime_error("Cannot add child node: child node name is not a valid XML name.");
    }
    XMLElement* child = document_->NewElement(name.c_str());
    element_->InsertEndChild(child);
    return std::make_shared<CXmlData>(document_, child);
}

DataList CXmlData::GetSubObjs(const std::string& name) {
    if (name.empty()) {
        throw std::runtime_error("Cannot get child node: child node name cannot be empty.");
    }
    DataList result;
    for (XMLElement* child = element_->FirstChildElement(name.c_str()); child;
         child = child->NextSiblingElement(name.c_str())) {
        result.push_back(std::make_shared<CXmlData>(document_, child));
    }
    return result;
}

bool CXmlData::HasAttr(const std::string& name) {
    return element_->Attribute(name.c_str()) != nullptr;
}

void CXmlData::SetAttr(const std::string& name, const std::string& value) {
    if (name.empty()) {
        throw std::runtime_error("Cannot set attribute: attribute name cannot be empty.");
    }
    if (!IsReadableName(name.c_str())) {
        throw std::runtime_error("Cannot set attribute: attribute name is not a valid XML name.");
    }
    element_->SetAttribute(name.c_str(), value.c_str());
}

std::string CXmlData::GetAttr(const std::string& name) {
    if (name.empty()) {
        throw std::runtime_error("Cannot get attribute: attribute name cannot be empty.");
    }
    const char* value = element_->Attribute(name.c_str());
    if (!value) {
        throw std::runtime_error("Cannot get attribute: attribute with name \"" +
                                 std::string(name.c_str()) + "\" does not exist.");
    }
    return value;
}

std::vector<std::string> CXmlData::GetAttrNames() const {
    std::vector<std::string> names;
    for (const tinyxml2::XMLAttribute* a = element_->FirstAttribute(); a; a = a->Next()) {
        names.emplace_back(a->Name());
    }
    return names;
}

std::vector<std::string> CXmlData::GetSubObjNames() const {
    std::vector<std::string> names;
    // A set beside the list, so that an element with many differently named
    // children is listed in linear time.
    std::unordered_set<std::string> seen;
    for (const XMLElement* child = element_->FirstChildElement(); child;
         child = child->NextSiblingElement()) {
        if (seen.insert(child->Name()).second) names.emplace_back(child->Name());
    }
    return names;
}

}  // namespace ostrim
