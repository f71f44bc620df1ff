/*
 * Pins down the in-memory data tree that requests and responses are built from. A node keeps
 * attributes, where a name holds one value, apart from lists of children, where a name can hold
 * several in creation order. Children are shared pointers, so changes made through one reach the
 * tree. Failed lookups throw a runtime_error whose text the tests compare.
 */
#include <gtest/gtest.h>

#include "MessageOf.h"

#include <stdexcept>

#include "ostrim/SimpleMapData.h"

using ostrim::DataPtr;
using ostrim::SimpleMapData;

namespace {

DataPtr NewTree() { return std::make_shared<SimpleMapData>(); }

// Fixes the expected exception type, so the tests only have to compare the text.
std::string MessageOf(const std::function<void()>& f) {
    return ostrim_test::MessageOf<std::runtime_error>(f);
}

}  // namespace

TEST(SimpleMapData, AttributesReplaceAndMissingNamesThrow) {
    DataPtr tree = NewTree();
    tree->SetAttr("a", "1");
    tree->SetAttr("a", "2");
    EXPECT_EQ(tree->GetAttr("a"), "2");
    EXPECT_FALSE(tree->HasAttr("b"));
    EXPECT_EQ(MessageOf([&] { tree->GetAttr("b"); }), "No attribute found.");
    // The empty name is an ordinary name.
    EXPECT_EQ(MessageOf([&] { tree->GetAttr(""); }), "No attribute found.");
    tree->SetAttr("", "empty");
    EXPECT_TRUE(tree->HasAttr(""));
    EXPECT_EQ(tree->GetAttr(""), "empty");
}

TEST(SimpleMapData, SubObjectsKeepCreationOrder) {
    DataPtr tree = NewTree();
    DataPtr first = tree->AddSubObj("item");
    DataPtr second = tree->AddSubObj("item");
    DataPtr third = tree->AddSubObj("item");
    auto list = tree->GetSubObjs("item");
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0], first);
    EXPECT_EQ(list[1], second);
    EXPECT_EQ(list[2], third);
    EXPECT_NE(first, second);
    // Children are of the same class as their parent, not merely of the same interface.
    EXPECT_NE(dynamic_cast<SimpleMapData*>(first.get()), nullptr);
    // Changes through a returned pointer change the tree.
    list[1]->SetAttr("x", "y");
    EXPECT_EQ(tree->GetSubObjs("item")[1]->GetAttr("x"), "y");
}

TEST(SimpleMapData, LookupEntersTheNameAndSingleSubObjNeedsExactlyOne) {
    DataPtr tree = NewTree();
    EXPECT_FALSE(tree->HasSubObj("n"));
    // Asking for a list creates an empty one under that name, so the HasSubObj check before this
    // line and the one after it give different answers.
    EXPECT_TRUE(tree->GetSubObjs("n").empty());
    EXPECT_TRUE(tree->HasSubObj("n"));
    // The name exists by now but has no children; zero is refused just like the two further down.
    EXPECT_EQ(MessageOf([&] { tree->GetSingleSubObj("n"); }), "Invalid data");
    DataPtr only = tree->AddSubObj("n");
    EXPECT_EQ(tree->GetSingleSubObj("n"), only);
    tree->AddSubObj("n");
    EXPECT_EQ(MessageOf([&] { tree->GetSingleSubObj("n"); }), "Invalid data");
}

TEST(SimpleMapData, AttributeAndListOfOneNameAreIndependent) {
    DataPtr tree = NewTree();
    tree->SetAttr("same", "v");
    EXPECT_FALSE(tree->HasSubObj("same"));
    tree->AddSubObj("same");
    EXPECT_EQ(tree->GetAttr("same"), "v");
    EXPECT_EQ(tree->GetSubObjs("same").size(), 1u);
}

TEST(SimpleMapData, ChildOutlivesItsParent) {
    DataPtr child;
    {
        DataPtr tree = NewTree();
        tree->AddSubObj("c")->SetAttr("k", "v");
        // This copy of the pointer shares ownership, so the child survives when the tree goes at
        // the end of the block.
        child = tree->GetSubObjs("c").front();
    }
    EXPECT_EQ(child->GetAttr("k"), "v");
}
