// Serialize against tinyxml2's own printer on random trees: the text must be
// the same byte for byte, except that a carriage return inside an attribute
// value or text is written as "&#13;" (tinyxml2 writes it raw and its parser
// reads a raw one back as a line feed), and TAB and line feed inside an
// attribute value as "&#9;" and "&#10;" (other readers make blanks of them).
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include <tinyxml2.h>

#include "ostrim/XmlData.h"

using ostrim::CXmlData;
using ostrim::DataPtr;

namespace {

class RandomTrees {
public:
    explicit RandomTrees(unsigned seed) : random_(seed) {}

    int Below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }

    // Names the tree accepts: ASCII name characters and UTF-8.
    std::string Name() {
        static const char* const starts[] = {"a", "Z", "_", ":", "x", "\xc3\xa9", "\xe2\x82\xac"};
        static const char rest[] = "abcXYZ019_.-:";
        std::string name = starts[Below(7)];
        for (int n = Below(8); n > 0; --n) {
            if (Below(6) == 0) {
                name += "\xd0\xba";
            } else {
                name += rest[Below(sizeof rest - 1)];
            }
        }
        return name;
    }

    // Every byte a value can hold (1 to 255), with the characters the
    // printer treats specially and UTF-8 sequences made more frequent.
    std::string Value(bool carriageReturns) {
        static const char special[] = "&<>\"'\n\t ;#";
        static const char* const utf8[] = {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "&amp;"};
        const int length = Below(10) == 0 ? 1000 + Below(20000) : Below(24);
        std::string value;
        while (static_cast<int>(value.size()) < length) {
            switch (Below(4)) {
                case 0:
                    value += special[Below(sizeof special - 1)];
                    break;
                case 1:
                    value += utf8[Below(4)];
                    break;
                case 2:
                    value += static_cast<char>('a' + Below(26));
                    break;
                default: {
                    const char byte = static_cast<char>(1 + Below(255));
                    if (byte != '\r' || carriageReturns) value += byte;
                }
            }
        }
        if (carriageReturns && Below(2) == 0) value.insert(Below(length + 1), 1, '\r');
        return value;
    }

    enum class Shape { kWide, kDeep, kMixed };

    // Grows the tree under `root` through IData only, as callers do.
    void Grow(const DataPtr& root, Shape shape, int steps, bool carriageReturns) {
        std::vector<DataPtr> nodes{root};
        std::vector<std::string> names;
        for (int i = 0; i < steps; ++i) {
            DataPtr at = shape == Shape::kWide   ? root
                         : shape == Shape::kDeep ? nodes.back()
                                                 : nodes[Below(static_cast<int>(nodes.size()))];
            if (Below(3) == 0) {
                nodes.push_back(at->AddSubObj(Name()));
            } else {
                // Setting a name again replaces its value in place.
                if (names.empty() || Below(4) != 0) names.push_back(Name());
                at->SetAttr(names[Below(static_cast<int>(names.size()))], Value(carriageReturns));
            }
        }
    }

private:
    std::mt19937 random_;
};

std::string TinyPrint(const tinyxml2::XMLDocument& document) {
    tinyxml2::XMLPrinter printer(nullptr, false, 0);
    document.Print(&printer);
    return std::string(printer.CStr(), printer.CStrSize() - 1);
}

// tinyxml2's text with the references above. Values hold no raw quote and
// text no raw '<', so a '<' that starts a name opens a start tag and the
// quotes inside it delimit the values; CDATA is copied as it is.
std::string WireEscaped(const std::string& text) {
    std::string escaped;
    bool inTag = false, inValue = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (!inTag && text.compare(i, 9, "<![CDATA[") == 0) {
            const std::size_t end = text.find("]]>", i) + 3;
            escaped.append(text, i, end - i);
            i = end - 1;
            continue;
        }
        if (!inTag && c == '<' && i + 1 < text.size() && text[i + 1] != '/' &&
            text[i + 1] != '!' && text[i + 1] != '?') {
            inTag = true;
        } else if (inTag && c == '"') {
            inValue = !inValue;
        } else if (inTag && !inValue && c == '>') {
            inTag = false;
        }
        if (c == '\r' && (inValue || !inTag)) {
            escaped += "&#13;";
        } else if (c == '\t' && inValue) {
            escaped += "&#9;";
        } else if (c == '\n' && inValue) {
            escaped += "&#10;";
        } else {
            escaped += c;
        }
    }
    return escaped;
}

}  // namespace

TEST(XmlDataPrint, MatchesTinyxml2OnRandomTrees) {
    RandomTrees random(1103515245);
    const RandomTrees::Shape shapes[] = {RandomTrees::Shape::kWide, RandomTrees::Shape::kDeep,
                                         RandomTrees::Shape::kMixed};
    for (int round = 0; round < 240; ++round) {
        SCOPED_TRACE(round);
        const bool carriageReturns = round % 2 == 1;
        const RandomTrees::Shape shape = shapes[round % 3];
        // Trees made through a document of our own, so tinyxml2 can print
        // the very same one.
        auto document =
            std::make_shared<tinyxml2::XMLDocument>(true, tinyxml2::PRESERVE_WHITESPACE);
        tinyxml2::XMLElement* rootElement = document->NewElement(random.Name().c_str());
        document->InsertEndChild(rootElement);
        auto root = std::make_shared<CXmlData>(document, rootElement);
        // Depth stays within what the parser reads back.
        random.Grow(
            root, shape,
            shape == RandomTrees::Shape::kDeep ? 1 + random.Below(150) : 1 + random.Below(400),
            carriageReturns);
        if (round % 5 == 0) {
            // Further top-level elements, as a received document may have.
            for (int n = 1 + random.Below(3); n > 0; --n) {
                tinyxml2::XMLElement* more = document->NewElement(random.Name().c_str());
                document->InsertEndChild(more);
                random.Grow(std::make_shared<CXmlData>(document, more), shapes[n % 3],
                            random.Below(20), carriageReturns);
            }
        }
        const std::string text = root->Serialize();
        ASSERT_EQ(text, WireEscaped(TinyPrint(*document)));
        // What is printed reads back as the same tree, carriage returns
        // included.
        if (text.size() < 4000) {
            EXPECT_EQ(CXmlData::Unserialize(text)->Serialize(), text);
        } else {
            ASSERT_EQ(CXmlData::Unserialize(text)->Serialize(), text);
        }
    }
}

// Text, comments, declarations, a byte order mark, or a document without
// entity processing take tinyxml2's printer; attributes and text there
// follow the same rule for carriage returns.
TEST(XmlDataPrint, OtherNodeKindsPrintAsTinyxml2Prints) {
    RandomTrees random(12345);
    for (int round = 0; round < 120; ++round) {
        SCOPED_TRACE(round);
        const bool entities = round % 4 != 3;
        const bool carriageReturns = round % 2 == 1;
        auto document =
            std::make_shared<tinyxml2::XMLDocument>(entities, tinyxml2::PRESERVE_WHITESPACE);
        if (round % 7 == 0) document->SetBOM(true);
        if (round % 3 == 0) document->InsertEndChild(document->NewDeclaration());
        tinyxml2::XMLElement* rootElement = document->NewElement("r");
        document->InsertEndChild(rootElement);
        auto root = std::make_shared<CXmlData>(document, rootElement);
        random.Grow(root, RandomTrees::Shape::kMixed, 1 + random.Below(200), carriageReturns);
        // Sprinkle other nodes over the elements (none when round % 6 == 1,
        // so a byte order mark or entity processing alone decides).
        std::vector<tinyxml2::XMLElement*> elements;
        for (tinyxml2::XMLElement* e = rootElement; e;) {
            elements.push_back(e);
            if (e->FirstChildElement()) {
                e = e->FirstChildElement();
            } else {
                while (e && !e->NextSiblingElement()) e = e->Parent()->ToElement();
                if (e) e = e->NextSiblingElement();
            }
        }
        for (int n = round % 6 == 1 ? 0 : 1 + random.Below(6); n > 0; --n) {
            tinyxml2::XMLElement* at = elements[random.Below(static_cast<int>(elements.size()))];
            switch (random.Below(4)) {
                case 0:
                    at->InsertEndChild(document->NewText(random.Value(carriageReturns).c_str()));
                    break;
                case 1:
                    at->InsertFirstChild(document->NewComment("note"));
                    break;
                case 2:
                    at->InsertEndChild(document->NewUnknown("DOCTYPE x"));
                    break;
                default: {
                    tinyxml2::XMLText* cdata = document->NewText("a<b]");
                    cdata->SetCData(true);
                    at->InsertEndChild(cdata);
                }
            }
        }
        const std::string reference = TinyPrint(*document);
        const std::string text = root->Serialize();
        ASSERT_EQ(text, entities ? WireEscaped(reference) : reference);
    }
}

TEST(XmlDataPrint, CarriageReturnsSurviveTheWire) {
    auto root = CXmlData::CreateNew();
    root->SetAttr("v", "\r\na\rb\r\r\nc\r");
    root->AddSubObj("c")->SetAttr("w", "x\ry");
    const std::string text = root->Serialize();
    EXPECT_EQ(text,
              "<XmlData v=\"&#13;&#10;a&#13;b&#13;&#13;&#10;c&#13;\">\n    <c w=\"x&#13;y\"/>\n"
              "</XmlData>\n");
    auto back = CXmlData::Unserialize(text);
    EXPECT_EQ(back->GetAttr("v"), "\r\na\rb\r\r\nc\r");
    EXPECT_EQ(back->GetSingleSubObj("c")->GetAttr("w"), "x\ry");
    // In a document that also holds text, the same, and text keeps its
    // carriage returns too (CDATA cannot hold one: the parser ends its
    // lines before anything else sees them).
    const std::string mixed = "<r v=\"a&#13;b\">t&#13;u<![CDATA[c\rd]]></r>";
    EXPECT_EQ(CXmlData::Unserialize(mixed)->GetAttr("v"), "a\rb");
    const std::string printed = CXmlData::Unserialize(mixed)->Serialize();
    EXPECT_EQ(printed, "<r v=\"a&#13;b\">t&#13;u<![CDATA[c\nd]]></r>\n");
    EXPECT_EQ(CXmlData::Unserialize(printed)->Serialize(), printed);
}

// Very wide trees print as tinyxml2 prints them.
TEST(XmlDataPrint, WideTrees) {
    auto document = std::make_shared<tinyxml2::XMLDocument>(true, tinyxml2::PRESERVE_WHITESPACE);
    tinyxml2::XMLElement* rootElement = document->NewElement("XmlData");
    document->InsertEndChild(rootElement);
    auto root = std::make_shared<CXmlData>(document, rootElement);
    for (int i = 0; i < 3000; ++i) root->AddSubObj("n")->SetAttr("i", std::to_string(i) + "<&>");
    EXPECT_EQ(root->Serialize(), TinyPrint(*document));
}

// Serialize prints exactly the trees that the parser reads back, and refuses
// the others with a message naming the limit: chains around the limit, with
// and without text in the last element, through both printers (a comment
// sends the document through tinyxml2's).
TEST(XmlDataPrint, DepthLimitAgreesWithTheParser) {
    const auto limit = static_cast<int>(CXmlData::kMaxDepth);
    for (int levels = limit - 2; levels <= limit + 2; ++levels) {
        for (int variant = 0; variant < 4; ++variant) {
            const bool text = variant & 1, comment = variant & 2;
            SCOPED_TRACE(std::to_string(levels) + " levels, variant " + std::to_string(variant));
            auto document =
                std::make_shared<tinyxml2::XMLDocument>(true, tinyxml2::PRESERVE_WHITESPACE);
            tinyxml2::XMLElement* rootElement = document->NewElement("XmlData");
            document->InsertEndChild(rootElement);
            tinyxml2::XMLElement* last = rootElement;
            for (int level = 2; level <= levels; ++level)
                last = last->InsertNewChildElement("n");
            if (text) last->InsertNewText("t");
            if (comment) rootElement->InsertFirstChild(document->NewComment("c"));
            tinyxml2::XMLDocument reader(true, tinyxml2::PRESERVE_WHITESPACE);
            const bool readable = reader.Parse(TinyPrint(*document).c_str()) == tinyxml2::XML_SUCCESS;
            std::string printed, failure;
            try {
                printed = CXmlData(document, rootElement).Serialize();
            } catch (const std::runtime_error& e) {
                failure = e.what();
            }
            EXPECT_EQ(failure.empty(), readable) << failure;
            if (readable) {
                EXPECT_EQ(CXmlData::Unserialize(printed)->Serialize(), printed);
            } else {
                EXPECT_EQ(failure,
                          "Cannot serialize XML document: elements nested deeper than 99 levels, "
                          "the most a reader accepts");
            }
        }
    }
}
