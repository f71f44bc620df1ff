// The IData tree that travels between processes: every node is one element
// of a single tinyxml2 document, attributes are XML attributes, sub-objects
// are child elements. A node is a view: it holds a share of the document and
// a plain pointer to its element, so any node (a sub-object too) keeps the
// whole tree alive on its own, and two views of one element see the same
// data. One thread at a time per tree; different trees are independent.
#ifndef OSTRIM_XMLDATA_H
#define OSTRIM_XMLDATA_H

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <tinyxml2.h>

#include "ostrim/IData.h"
#include "ostrim/export.h"

namespace ostrim {

class OSTRIM_API CXmlData : public IData {
public:
    // Views `element`, which must belong to `document`. Documents made by
    // CreateNew and Unserialize are torn down without recursion, so trees of
    // any depth are safe to destroy; a document the caller made keeps the
    // deleter the caller gave it.
    CXmlData(std::shared_ptr<tinyxml2::XMLDocument> document, tinyxml2::XMLElement* element);

    // A new document with one empty "XmlData" element, viewed by the result.
    static std::shared_ptr<CXmlData> CreateNew();
    // Parses `text` up to its first NUL byte and views its first top-level
    // element, whatever its name. Throws std::runtime_error for empty text
    // and for text that does not parse or holds no element. Also refuses,
    // as "Invalid XML document" and before parsing, a text in which one tag
    // carries more attributes than MaxAttributesPerElement: the parser's
    // duplicate check is quadratic in them, and every message from a peer
    // comes through here, so one message cannot stall the receiver. Text
    // that would not print back as itself is dropped (text outside every
    // element, and text of blanks alone); text is no part of the data.
    // A prolog is read whatever the order of its comments, processing
    // instructions and DOCTYPE (the parser alone refuses an instruction
    // after a comment); an XML declaration must still come first.
    static std::shared_ptr<CXmlData> Unserialize(const std::string& text);

    // The deepest nesting Unserialize reads: the root is level 1, and an
    // element at this level must be empty. Serialize refuses a deeper tree.
    static constexpr std::size_t kMaxDepth = 99;

    // The bound Unserialize applies, for the whole process; it may be read
    // and changed from any thread, a parse under way keeps the bound it
    // started with.
    static constexpr std::size_t kDefaultMaxAttributesPerElement = 10000;
    static void SetMaxAttributesPerElement(std::size_t bound);
    static std::size_t MaxAttributesPerElement();

    bool HasSubObj(const std::string& name) override;
    // `name` must be a name the parser reads back (an XML name in ASCII, any
    // byte from 0x80 up allowed); it is appended after all other children.
    DataPtr AddSubObj(const std::string& name) override;
    DataList GetSubObjs(const std::string& name) override;
    bool HasAttr(const std::string& name) override;
    // Same name rule as AddSubObj; a new name goes last, an existing one
    // keeps its place. Names and values end at their first NUL byte.
    void SetAttr(const std::string& name, const std::string& value) override;
    std::string GetAttr(const std::string& name) override;
    ~CXmlData() override;

    // The names of this element's attributes in document order, and the
    // names of its child lists in the order each first appears among the
    // child elements, each name once. For code that walks a tree it did not
    // build: a generic echo, forwarding or logging stub (see also
    // DataNames.h).
    std::vector<std::string> GetAttrNames() const;
    std::vector<std::string> GetSubObjNames() const;

    // The whole document this node belongs to, root included, as indented
    // XML text without a declaration. A carriage return inside an attribute
    // value (or received text) is written as "&#13;" so that it is read back
    // as itself; so are TAB ("&#9;") and line feed ("&#10;") inside attribute
    // values, which any other XML reader would turn into blanks. Throws
    // std::runtime_error, naming the limit, for a tree nested deeper than
    // kMaxDepth (the receiver could not read it).
    std::string Serialize() const;
    // The same text into `text`, replacing its content but reusing its
    // memory: a loop that prints one large tree after another then needs no
    // fresh pages for each.
    void SerializeInto(std::string& text) const;

private:
    std::shared_ptr<tinyxml2::XMLDocument> document_;
    tinyxml2::XMLElement* element_;
};

}  // namespace ostrim

#endif
