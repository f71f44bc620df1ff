/*
 * Builds XML trees through the calls callers use, prints them with Serialize and compares the text
 * byte for byte, then reads that text back with Unserialize to check that values, order and
 * repeated printing agree. Other cases feed in text written by hand, both accepted and refused,
 * and compare refusals by their exact message. The last group checks lifetime: nodes are views of
 * elements in one shared document, so a change through one view shows in the others and a
 * surviving node keeps the whole tree usable.
 */
#include <gtest/gtest.h>

#include "MessageOf.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <tinyxml2.h>

#include "ostrim/XmlData.h"

using ostrim::CXmlData;
using ostrim::DataPtr;

namespace {

// Fixes the expected type to std::runtime_error, so the refusals tested below, from Unserialize to
// the name checks, share that type and differ only in their message.
std::string MessageOf(const std::function<void()>& f) {
    return ostrim_test::MessageOf<std::runtime_error>(f);
}

// DataPtr does not offer Serialize, so the node is cast to the XML class first. A null pointer or
// another kind of node ends in std::logic_error, a type that MessageOf does not ask for and so
// cannot be mistaken for a refusal by the library.
std::string SerializeOf(const DataPtr& node) {
    auto* xml = dynamic_cast<CXmlData*>(node.get());
    if (!xml) throw std::logic_error("not an XML node");
    return xml->Serialize();
}

// `build` receives a fresh root and fills it; `text` is the whole expected output, final line feed
// included. `name` only labels a failure.
struct TextCase {
    const char* name;
    std::function<void(const DataPtr& root)> build;
    std::string text;
};

// Each tree as built through IData, and the exact text it must print.
const std::vector<TextCase>& TextCases() {
    // Built once, on the first call, and returned by reference, so the loop over the cases can
    // hold references into it.
    static const std::vector<TextCase> cases = {
        {"fresh", [](const DataPtr&) {}, "<XmlData/>\n"},
        {"attributes keep first-set order",
         [](const DataPtr& root) {
             root->SetAttr("b", "1");
             root->SetAttr("a", "2");
             // The second value for "b" replaces the first where it stands: b="3" prints before
             // a="2", not after it. The empty value below is kept and prints as empty="".
             root->SetAttr("b", "3");
             root->SetAttr("empty", "");
         },
         "<XmlData b=\"3\" a=\"2\" empty=\"\"/>\n"},
        {"interleaved lists",
         [](const DataPtr& root) {
             root->SetAttr("__handle", "140737488355328");
             root->AddSubObj("item")->SetAttr("x", "1");
             // This node is kept and gets its child last, after the second "item" exists. It still
             // prints between the two items, since the place of an element depends on when it was
             // added, not on when it was filled.
             DataPtr other = root->AddSubObj("other");
             DataPtr second = root->AddSubObj("item");
             second->SetAttr("x", "2");
             // Two further levels show the indent of four blanks per level: "item" at 4, "leaf" at
             // 8, "deeper" at 12.
             second->AddSubObj("leaf")->AddSubObj("deeper");
             other->AddSubObj("late");
         },
         "<XmlData __handle=\"140737488355328\">\n"
         "    <item x=\"1\"/>\n"
         "    <other>\n"
         "        <late/>\n"
         "    </other>\n"
         "    <item x=\"2\">\n"
         "        <leaf>\n"
         "            <deeper/>\n"
         "        </leaf>\n"
         "    </item>\n"
         "</XmlData>\n"},
        {"entities", [](const DataPtr& root) { root->SetAttr("v", "a&b<c>d\"e'f&amp;"); },
         "<XmlData v=\"a&amp;b&lt;c&gt;d&quot;e&apos;f&amp;amp;\"/>\n"},
        // TAB and line feed as references: any other reader would make
        // blanks of them.
        {"bytes pass unchanged but for TAB and line feed",
         [](const DataPtr& root) {
             // 0xff can never occur in UTF-8, so this value also shows that bytes are copied
             // without a check of their encoding. The blank after \x01 ends that escape.
             root->SetAttr("v", "\xc3\xa9\xe2\x82\xac\t\n\x01 ~\x7f\xff");
             root->AddSubObj("\xd0\xba\xd0\xbb\xd1\x8e\xd1\x87")->SetAttr("\xc3\xa9t\xc3\xa9", "x");
         },
         "<XmlData v=\"\xc3\xa9\xe2\x82\xac&#9;&#10;\x01 ~\x7f\xff\">\n"
         "    <\xd0\xba\xd0\xbb\xd1\x8e\xd1\x87 \xc3\xa9t\xc3\xa9=\"x\"/>\n"
         "</XmlData>\n"},
    };
    return cases;
}

}  // namespace

// The text read back is compared with the expected text, not with the first output, so each half
// reports its own failure.
TEST(XmlData, PrintsExactTextAndReadsItBack) {
    for (const TextCase& c : TextCases()) {
        SCOPED_TRACE(c.name);
        auto root = CXmlData::CreateNew();
        c.build(root);
        const std::string text = root->Serialize();
        EXPECT_EQ(text, c.text);
        auto back = CXmlData::Unserialize(text);
        EXPECT_EQ(back->Serialize(), c.text);
    }
}

TEST(XmlData, ReadBackTreeHasSameValuesAndOrder) {
    auto root = CXmlData::CreateNew();
    root->SetAttr("v", "&<>\"'\xc3\xa9");
    // The two names alternate, so collecting "item" has to step over an "other" each time, and the
    // numbers 0, 1, 2 reveal any change of order.
    for (int i = 0; i < 3; ++i) {
        root->AddSubObj("item")->SetAttr("i", std::to_string(i));
        root->AddSubObj("other");
    }
    auto back = CXmlData::Unserialize(root->Serialize());
    EXPECT_EQ(back->GetAttr("v"), "&<>\"'\xc3\xa9");
    auto items = back->GetSubObjs("item");
    // Fatal on a mismatch, because the loop below indexes the list.
    ASSERT_EQ(items.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(items[i]->GetAttr("i"), std::to_string(i));
    EXPECT_EQ(back->GetSubObjs("other").size(), 3u);
    EXPECT_TRUE(back->HasSubObj("other"));
    EXPECT_FALSE(back->HasSubObj("missing"));
}

TEST(XmlData, AnyNodePrintsTheWholeTree) {
    auto root = CXmlData::CreateNew();
    DataPtr deep = root->AddSubObj("a")->AddSubObj("b")->AddSubObj("c");
    deep->SetAttr("k", "v");
    EXPECT_EQ(SerializeOf(deep), root->Serialize());
    EXPECT_EQ(SerializeOf(deep),
              "<XmlData>\n    <a>\n        <b>\n            <c k=\"v\"/>\n        </b>\n    </a>\n"
              "</XmlData>\n");
}

TEST(XmlData, CarriageReturnSurvivesNulDoesNot) {
    auto root = CXmlData::CreateNew();
    root->SetAttr("cr", "a\rb\r\nc");
    // The lengths 8 and 5 carry the NUL and the tail into the strings; built from the bare
    // literals they would end at the NUL already. Name and value are both cut there, giving
    // nul="ab".
    root->SetAttr(std::string("nul\0tail", 8), std::string("ab\0cd", 5));
    EXPECT_EQ(root->GetAttr("nul"), "ab");
    auto back = CXmlData::Unserialize(root->Serialize());
    EXPECT_EQ(back->GetAttr("cr"), "a\rb\r\nc");
    EXPECT_EQ(back->GetAttr("nul"), "ab");
    // A raw carriage return in received text is still a line end.
    EXPECT_EQ(CXmlData::Unserialize("<r v=\"a\rb\r\nc\"/>")->GetAttr("v"), "a\nb\nc");

    // The text itself is read only up to its first NUL byte.
    auto cut = CXmlData::Unserialize(std::string("<r x=\"1\"/>\0<broken", 19));
    // The unfinished tag after the NUL lies inside the string handed over. Had it been parsed, the
    // call would have failed, as "<a/><b" does further down.
    EXPECT_EQ(cut->Serialize(), "<r x=\"1\"/>\n");
    // A string of five bytes is not empty, so it gets the message for an invalid document although
    // nothing precedes its NUL.
    EXPECT_EQ(MessageOf([] { CXmlData::Unserialize(std::string("\0<r/>", 5)); }),
              "Invalid XML document");
}

TEST(XmlData, ReceivedDocumentsNeedNotLookLikeOurs) {
    const std::string text =
        "<?xml version=\"1.0\"?>\n<!-- sent by hand -->\n"
        "<Root id=\"7\">text is ignored<x/><y/>more text<x/></Root>\n<Second/>";
    auto root = CXmlData::Unserialize(text);
    EXPECT_EQ(root->GetAttr("id"), "7");
    // Both "x" elements are found although "y" and text stand between them. In the output below,
    // the text makes the printer write the children of Root inline, without indent or line feeds.
    EXPECT_EQ(root->GetSubObjs("x").size(), 2u);
    // Declaration, comment, text and the further top-level element print again.
    EXPECT_EQ(root->Serialize(),
              "<?xml version=\"1.0\"?>\n<!-- sent by hand -->\n"
              "<Root id=\"7\">text is ignored<x/><y/>more text<x/></Root>\n\n<Second/>\n");
}

// Comments, processing instructions and DOCTYPE before the root are read
// in any order as the nodes they are, in that order, also in the orders the
// parser alone refuses (an instruction after another node). An XML
// declaration anywhere but first, or an instruction after the root, is not.
TEST(XmlData, PrologNodesInAnyOrder) {
    const std::string root = "<X a=\"1\"/>";
    // Each node as printed when the parser reads it alone before the root.
    const std::string nodes[] = {"<?pi a\r\nb?>", "<!--c\n\rd-->", "<!DOCTYPE x\ry>"};
    // Holds each node as it prints alone, so the expected text for every order can be put together
    // without spelling out how the line ends inside the nodes are changed.
    std::string printed[3];
    for (int i = 0; i < 3; ++i) {
        const std::string text = CXmlData::Unserialize(nodes[i] + root)->Serialize();
        // The text is the node, a line feed, the root and a final line feed; dropping the size of
        // the root plus 2 leaves the node alone.
        printed[i] = text.substr(0, text.size() - root.size() - 2);
    }
    // next_permutation visits all orders only when it starts from the sorted one: six here, each
    // with three leads, so 18 texts.
    int order[] = {0, 1, 2};
    do {
        for (const std::string lead : {"", " \n", "\xef\xbb\xbf"}) {
            // A leading byte order mark is printed again, while leading blanks are dropped.
            std::string text = lead, expected = lead == "\xef\xbb\xbf" ? lead : "";
            for (int i : order) {
                // With an empty lead the nodes touch each other; with the other two a line feed
                // and TAB separate them. Neither changes the printed text.
                text += nodes[i] + (lead.empty() ? "" : "\n\t");
                expected += printed[i] + "\n";
            }
            SCOPED_TRACE(text);
            auto tree = CXmlData::Unserialize(text + root);
            EXPECT_EQ(tree->GetAttr("a"), "1");
            EXPECT_EQ(tree->Serialize(), expected + root + "\n");
        }
    } while (std::next_permutation(order, order + 3));

    // In turn: a declaration that is not first, also in capitals; an instruction after the root,
    // without and with an earlier one; an instruction that is not closed; no root at all; and text
    // or CDATA before the root.
    const char* refused[] = {
        "<!--c--><?xml version=\"1.0\"?><X/>",
        "<!DOCTYPE X><?XML?><X/>",
        "<X/><?pi?>",
        "<!--c--><?pi?><X/><?pi?>",
        "<!--c--><?pi<X/>",
        "<!--c--><?pi?>",
        "<!--c--><?pi?>text<X/>",
        "<!--c--><?pi?><![CDATA[x]]><X/>",
    };
    for (const char* text : refused) {
        SCOPED_TRACE(text);
        EXPECT_EQ(MessageOf([&] { CXmlData::Unserialize(text); }), "Invalid XML document");
    }
}

TEST(XmlData, UnserializeRejectsWhatHoldsNoElement) {
    EXPECT_EQ(MessageOf([] { CXmlData::Unserialize(""); }),
              "Cannot get deserialize XML document from empty string.");
    // Blank text gets this message too; only the empty string has its own. The lone comment and
    // the lone declaration are well formed but hold no element, and "<a/><b" is refused although a
    // complete root comes first.
    const char* invalid[] = {
        " ",
        "\r\n\t ",
        "<a><b></a>",
        "<a>",
        "</a>",
        "<!-- c -->",
        "<?xml version=\"1.0\"?>",
        "<a/><b",
        "plain text",
        "<a x='1' x='2'/>",
        "<a x=1/>",
        "<a x=\"1/>",
        "<>",
        "<1a/>",
    };
    for (const char* text : invalid) {
        SCOPED_TRACE(text);
        EXPECT_EQ(MessageOf([&] { CXmlData::Unserialize(text); }), "Invalid XML document");
    }
}

TEST(XmlData, NameChecksAndTheirMessages) {
    auto root = CXmlData::CreateNew();
    // The calls are stored and run later in the loop; they hold `root` by reference, so it is
    // declared before them.
    struct Case {
        std::function<void()> call;
        const char* message;
    };
    const Case cases[] = {
        {[&] { root->SetAttr("", "v"); }, "Cannot set attribute: attribute name cannot be empty."},
        {[&] { root->GetAttr(""); }, "Cannot get attribute: attribute name cannot be empty."},
        {[&] { root->AddSubObj(""); }, "Cannot add child node: child node name cannot be empty."},
        {[&] { root->GetSubObjs(""); }, "Cannot get child node: child node name cannot be empty."},
        {[&] { root->GetAttr("id"); },
         "Cannot get attribute: attribute with name \"id\" does not exist."},
    };
    for (const Case& c : cases) EXPECT_EQ(MessageOf(c.call), c.message);
    // Questions about an empty name answer false instead of throwing, and asking for absent
    // children gives an empty list, whereas reading an absent attribute throws.
    EXPECT_FALSE(root->HasAttr(""));
    EXPECT_FALSE(root->HasSubObj(""));
    EXPECT_TRUE(root->GetSubObjs("none").empty());
    EXPECT_EQ(root->Serialize(), "<XmlData/>\n");
}

// A name the parser would not read back as the same name would let a caller
// change the markup ('"', '>', blanks), so it is refused before anything
// changes.
TEST(XmlData, NamesMustReadBackAsNames) {
    // The entry with the NUL needs its length of 2, or it would be an empty string. It is refused
    // as an invalid name, not as an empty one.
    const std::string bad[] = {"a b", "1a",  "-a",  ".a",  "a\"b", "a>b",
                               "a=b", "a/b", "a&b", "a<b", "a'b",  std::string("\0a", 2),
                               "a\tb"};
    auto root = CXmlData::CreateNew();
    for (const std::string& name : bad) {
        SCOPED_TRACE(name);
        EXPECT_EQ(MessageOf([&] { root->SetAttr(name, "v"); }),
                  "Cannot set attribute: attribute name is not a valid XML name.");
        EXPECT_EQ(MessageOf([&] { root->AddSubObj(name); }),
                  "Cannot add child node: child node name is not a valid XML name.");
        EXPECT_FALSE(root->HasAttr(name));
    }
    EXPECT_EQ(root->Serialize(), "<XmlData/>\n");

    const std::string good[] = {"a", "_", "__method", "a:b", "a.b-c9", "Z1", "\xc3\xa9"};
    for (const std::string& name : good) {
        // Each name is used for an attribute and for a child element, since both are checked by
        // the same rules and must both survive the round trip.
        root->SetAttr(name, name);
        root->AddSubObj(name);
    }
    auto back = CXmlData::Unserialize(root->Serialize());
    for (const std::string& name : good) {
        SCOPED_TRACE(name);
        EXPECT_EQ(back->GetAttr(name), name);
        EXPECT_EQ(back->GetSubObjs(name).size(), 1u);
    }
}

TEST(XmlData, ViewsShareTheirElement) {
    auto root = CXmlData::CreateNew();
    DataPtr added = root->AddSubObj("c");
    auto first = root->GetSubObjs("c");
    auto second = root->GetSubObjs("c");
    ASSERT_EQ(first.size(), 1u);
    // Compares the pointers, not the contents: the views differ although they stand for one
    // element.
    EXPECT_NE(first[0], second[0]);  // new views on every call
    first[0]->SetAttr("k", "1");
    EXPECT_EQ(second[0]->GetAttr("k"), "1");
    EXPECT_EQ(added->GetAttr("k"), "1");
    second[0]->AddSubObj("g");
    EXPECT_TRUE(added->HasSubObj("g"));
}

TEST(XmlData, NodesKeepTheTreeAliveWithoutTheRoot) {
    DataPtr grandchild;
    ostrim::DataList list;
    {
        auto root = CXmlData::CreateNew();
        DataPtr child = root->AddSubObj("c");
        grandchild = child->AddSubObj("g");
        root->AddSubObj("c")->SetAttr("n", "2");
        list = root->GetSubObjs("c");
    }
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1]->GetAttr("n"), "2");
    list[0]->SetAttr("n", "1");
    // From here on `grandchild` is the only handle to the tree, yet it can still grow it and print
    // it from the root down.
    list.clear();
    grandchild->AddSubObj("h");
    EXPECT_EQ(SerializeOf(grandchild),
              "<XmlData>\n    <c n=\"1\">\n        <g>\n            <h/>\n        </g>\n    </c>\n"
              "    <c n=\"2\"/>\n</XmlData>\n");

    // The root is a temporary that is gone at the end of the statement, so only the list keeps the
    // parsed document.
    ostrim::DataList received;
    { received = CXmlData::Unserialize("<r><a v=\"1\"/><a v=\"2\"/></r>")->GetSubObjs("a"); }
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[1]->GetAttr("v"), "2");
}

TEST(XmlData, WrapsACallersDocument) {
    auto document = std::make_shared<tinyxml2::XMLDocument>();
    tinyxml2::XMLElement* element = document->NewElement("Mine");
    // The element is owned by the document and is linked in as its root before it is wrapped; the
    // node then works on this element and not on a copy, as the checks through `element` show.
    document->InsertEndChild(element);
    auto node = std::make_shared<CXmlData>(document, element);
    node->SetAttr("a", "1");
    node->AddSubObj("k");
    EXPECT_STREQ(element->Attribute("a"), "1");
    EXPECT_NE(element->FirstChildElement("k"), nullptr);
    document.reset();  // the node's share keeps it
    EXPECT_EQ(node->Serialize(), "<Mine a=\"1\">\n    <k/>\n</Mine>\n");
}
