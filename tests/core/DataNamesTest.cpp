// Listing attribute and child-list names of the library's own trees, and
// the free functions that do it for a node seen only as an IData.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "MessageOf.h"
#include "ostrim/DataNames.h"
#include "ostrim/SimpleMapData.h"
#include "ostrim/XmlData.h"

namespace {

using Names = std::vector<std::string>;

// A node that is none of the library's trees.
class ForeignData : public ostrim::IData {
public:
    bool HasSubObj(const std::string&) override { return false; }
    ostrim::DataPtr AddSubObj(const std::string&) override { return nullptr; }
    ostrim::DataList GetSubObjs(const std::string&) override { return {}; }
    bool HasAttr(const std::string&) override { return false; }
    void SetAttr(const std::string&, const std::string&) override {}
    std::string GetAttr(const std::string&) override { return ""; }
};

// What a generic echo stub does: every attribute and every list, all the
// way down, through nothing but IData and the listing.
void CopyTree(ostrim::IData& from, ostrim::IData& to) {
    for (const std::string& name : ostrim::ListAttrNames(from)) {
        to.SetAttr(name, from.GetAttr(name));
    }
    for (const std::string& name : ostrim::ListSubObjNames(from)) {
        for (const ostrim::DataPtr& child : from.GetSubObjs(name)) {
            CopyTree(*child, *to.AddSubObj(name));
        }
    }
}

TEST(DataNames, SimpleMapDataListsInNameOrder) {
    ostrim::SimpleMapData node;
    EXPECT_EQ(node.GetAttrNames(), Names{});
    EXPECT_EQ(node.GetSubObjNames(), Names{});
    node.SetAttr("b", "1");
    node.SetAttr("a", "2");
    node.SetAttr("b", "3");
    node.SetAttr("", "the empty name is an ordinary one here");
    node.AddSubObj("z");
    node.AddSubObj("y")->SetAttr("inner", "x");
    node.AddSubObj("z");
    node.GetSubObjs("looked-up");  // enters an empty list, as HasSubObj then says
    EXPECT_EQ(node.GetAttrNames(), (Names{"", "a", "b"}));
    EXPECT_EQ(node.GetSubObjNames(), (Names{"looked-up", "y", "z"}));
    EXPECT_EQ(ostrim::ListAttrNames(node), node.GetAttrNames());
    EXPECT_EQ(ostrim::ListSubObjNames(node), node.GetSubObjNames());
    // A name used both ways is listed in both.
    node.SetAttr("z", "also an attribute");
    EXPECT_EQ(node.GetAttrNames(), (Names{"", "a", "b", "z"}));
    EXPECT_EQ(ostrim::ListAttrNames(*node.GetSingleSubObj("y")), Names{"inner"});
}

TEST(DataNames, XmlDataListsInDocumentOrderEachNameOnce) {
    auto root = ostrim::CXmlData::CreateNew();
    root->SetAttr("b", "1");
    root->SetAttr("a", "2");
    root->SetAttr("b", "3");  // keeps its place
    root->AddSubObj("z");
    root->AddSubObj("y");
    root->AddSubObj("z");
    root->AddSubObj("x")->SetAttr("inner", "v");
    EXPECT_EQ(root->GetAttrNames(), (Names{"b", "a"}));
    EXPECT_EQ(root->GetSubObjNames(), (Names{"z", "y", "x"}));
    EXPECT_EQ(ostrim::ListAttrNames(*root), root->GetAttrNames());
    EXPECT_EQ(ostrim::ListSubObjNames(*root), root->GetSubObjNames());

    // A received document: its prolog, text and comments are no names.
    auto received = ostrim::CXmlData::Unserialize(
        "<?xml version=\"1.0\"?><!-- c --><Other q=\"1\" p=\"2\">text<!-- c -->"
        "<item/><entry/><item k=\"v\"/></Other>");
    EXPECT_EQ(received->GetAttrNames(), (Names{"q", "p"}));
    EXPECT_EQ(received->GetSubObjNames(), (Names{"item", "entry"}));
    const auto item = std::static_pointer_cast<ostrim::CXmlData>(received->GetSubObjs("item")[1]);
    EXPECT_EQ(item->GetAttrNames(), Names{"k"});
    EXPECT_EQ(item->GetSubObjNames(), Names{});
}

TEST(DataNames, ACopyThroughTheNamesReproducesTheTree) {
    auto original = ostrim::CXmlData::Unserialize(
        "<XmlData __handle=\"7\" __method=\"Put\" text=\"a&amp;b\">"
        "<row n=\"1\"><cell v=\"x\"/><cell v=\"y\"/></row><row n=\"2\"/><meta k=\"v\"/>"
        "</XmlData>");
    auto copy = ostrim::CXmlData::CreateNew();
    CopyTree(*original, *copy);
    EXPECT_EQ(copy->Serialize(), original->Serialize());

    // Through the in-memory tree and back: only the order of names changes.
    ostrim::SimpleMapData map;
    CopyTree(*original, map);
    EXPECT_EQ(map.GetAttrNames(), (Names{"__handle", "__method", "text"}));
    EXPECT_EQ(map.GetSubObjNames(), (Names{"meta", "row"}));
    auto back = ostrim::CXmlData::CreateNew();
    CopyTree(map, *back);
    EXPECT_EQ(back->Serialize(),
              "<XmlData __handle=\"7\" __method=\"Put\" text=\"a&amp;b\">\n"
              "    <meta k=\"v\"/>\n"
              "    <row n=\"1\">\n"
              "        <cell v=\"x\"/>\n"
              "        <cell v=\"y\"/>\n"
              "    </row>\n"
              "    <row n=\"2\"/>\n"
              "</XmlData>\n");
}

TEST(DataNames, OtherTreesCannotBeListed) {
    ForeignData foreign;
    const char* expected =
        "Cannot list names: the node is neither a SimpleMapData nor a CXmlData.";
    EXPECT_EQ(ostrim_test::MessageOf<std::invalid_argument>(
                  [&] { ostrim::ListAttrNames(foreign); }),
              expected);
    EXPECT_EQ(ostrim_test::MessageOf<std::invalid_argument>(
                  [&] { ostrim::ListSubObjNames(foreign); }),
              expected);
}

}  // namespace
