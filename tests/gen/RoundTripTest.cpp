// Every type and edge value of the wire mapping, written by the generated
// codecs into each kind of tree and read back: the in-memory tree, XML text
// (serialised and parsed again) and the shared-library view of a tree
// through the C table. Then the exact wire shapes, and strict reading.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "ostrim/ApiDllExport.h"
#include "ostrim/ApiDllWrap.h"
#include "ostrim/SimpleMapData.h"
#include "ostrim/XmlData.h"
#include "types.h"

namespace {

using namespace gen::test;
using ostrim::DataPtr;
using ostrim::gen::Codec;
using ostrim::gen::Context;
using ostrim::gen::Path;

// The kinds of tree that the parameterised tests run over. A new one needs a case in MakeCarrier,
// an entry in the Values list below and a name in the function beside that list.
enum class Tree { InMemory, XmlText, LibraryView };

// A tree to write into, and how to get the tree that a reader on the other
// side of that transport would see.
struct Carrier {
    DataPtr root;
    // Call it after writing: the reader gets the tree as it is at the time of the call.
    std::function<DataPtr()> across;
};

Carrier MakeCarrier(Tree tree) {
    switch (tree) {
        case Tree::InMemory: {
            DataPtr root = std::make_shared<ostrim::SimpleMapData>();
            return {root, [root] { return root; }};
        }
        case Tree::XmlText: {
            // The lambda serialises when it is called, not when it is made, so the text holds what
            // was written in between. The reader gets a freshly parsed tree that shares no nodes
            // with root.
            auto root = ostrim::CXmlData::CreateNew();
            return {root,
                    [root] { return DataPtr(ostrim::CXmlData::Unserialize(root->Serialize())); }};
        }
        case Tree::LibraryView: {
            // Static because the views go on using the table after MakeCarrier has returned; the
            // lambda can also name it without a capture.
            static _ostrim_vtable_t table;
            ostrim::FillVtable(&table);
            DataPtr tree = std::make_shared<ostrim::SimpleMapData>();
            // Writing and reading go through two separate views of one SimpleMapData, each with
            // its own AddData call. The lambda holds the tree itself, so the second view can still
            // be made later.
            DataPtr view = std::make_shared<ostrim::DataDllWrap>(&table, ostrim::AddData(tree));
            return {view, [tree] {
                        return DataPtr(
                            std::make_shared<ostrim::DataDllWrap>(&table, ostrim::AddData(tree)));
                    }};
        }
    }
    return {};
}

// Writes value as a member of a new carrier and reads it back on the far side, so comparing the
// result with the input covers the codec and the transport together.
template <class T>
T RoundTrip(Tree tree, const T& value) {
    Carrier carrier = MakeCarrier(tree);
    Context context;
    Codec<T>::Write(*carrier.root, "value", value, context, Path("test", "value"));
    T out{};
    Codec<T>::ReadRequired(*carrier.across(), "value", out, context, Path("test", "value"));
    return out;
}

std::vector<std::uint8_t> AllBytes() {
    std::vector<std::uint8_t> bytes;
    // The counter is an int: a uint8_t would wrap from 255 to 0 and the loop would not end.
    for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<std::uint8_t>(i));
    return bytes;
}

class RoundTripTest : public ::testing::TestWithParam<Tree> {};

TEST_P(RoundTripTest, ScalarsAtTheirExtremes) {
    // Contents that a text format may spoil: an XML parser turns a raw CR LF into LF, and a raw
    // tab in an attribute into a space, unless they are escaped. The UTF-8 literal is split before
    // c and d, because a hex escape would otherwise take those letters in as digits.
    const std::string texts[] = {"",
                                 "plain",
                                 "line\r\nbreak\ttab",
                                 "<tag attr=\"v\">&amp;</tag>'",
                                 "\xc3\xbcn\xc3\xaf"
                                 "c\xc3\xb8"
                                 "d\xc3\xa9 \xe2\x9c\x93 \xf0\x9d\x84\x9e",
                                 std::string(3000, 'x'),
                                 " leading and trailing "};
    // Lengths 0, 1, 2, 3 and 256 cover the forms of Base64 padding: 1 byte leaves two '=', 2 bytes
    // one, 3 bytes none. The zero bytes show that nothing treats the data as a C string.
    const std::vector<std::uint8_t> raws[] = {{}, {0}, {0, 1}, {0xff, 0, 0x7f}, AllBytes()};
    std::vector<Scalars> values;
    values.push_back(Scalars{false, std::numeric_limits<std::int32_t>::min(),
                             std::numeric_limits<std::int64_t>::min(), 0, 0.1, texts[0], raws[0],
                             Colour::red});
    values.push_back(Scalars{
        true, std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int64_t>::max(),
        std::numeric_limits<std::uint64_t>::max(), 1e308, texts[1], raws[1], Colour::blue});
    const double reals[] = {5e-324,
                            -1.0 / 3,
                            std::numeric_limits<double>::max(),
                            std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity(),
                            123456789.125};
    // Round 0 pairs 5e-324 with 'plain', round 5 pairs 123456789.125 with the text that has outer
    // spaces; with the empty text above, all seven are used. The 6 is the length of reals and has
    // to change with it.
    for (std::size_t i = 0; i < 6; ++i)
        values.push_back(Scalars{i % 2 == 0, -1, -1, 1, reals[i], texts[i + 1 < 7 ? i + 1 : 6],
                                 raws[i % 5], Colour::green});
    for (const Scalars& value : values) EXPECT_EQ(RoundTrip(GetParam(), value), value);
}

// These two values need their own test because == cannot judge them: -0.0 equals 0.0, and NaN is
// unequal even to itself. The sign bit and isnan are asked instead.
TEST_P(RoundTripTest, NegativeZeroAndNanKeepWhatTheyAre) {
    Scalars value;
    value.real = -0.0;
    Scalars back = RoundTrip(GetParam(), value);
    EXPECT_EQ(back.real, 0.0);
    EXPECT_TRUE(std::signbit(back.real));
    value.real = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(std::isnan(RoundTrip(GetParam(), value).real));
}

TEST_P(RoundTripTest, ContainersNestedAndEmpty) {
    Everything leaf;
    leaf.scalars.text = "leaf";
    Everything value;
    value.numbers = {std::numeric_limits<std::int64_t>::min(), 0, 7};
    value.nested = {{}, {"a", ""}, {"<&>"}};
    value.byName = {{"", Inner{}}, {"b", Inner{"bee"}}, {"\xc3\xa4", Inner{""}}};
    value.byColour = {{Colour::blue, -0.5}, {Colour::red, 1e-300}};
    value.byNumber = {{-3, "minus"}, {std::numeric_limits<std::int32_t>::max(), "max"}};
    value.byFlag = {{false, 0}, {true, std::numeric_limits<std::uint64_t>::max()}};
    // The empty string here and the empty list below are present values and must not come back as
    // absent ones.
    value.maybe = "";
    value.maybeInner = Inner{"inside"};
    value.maybeList = std::vector<std::int32_t>{};
    value.listOfOptional = {std::nullopt, 5, std::nullopt};
    value.children = {leaf, Everything{}};
    EXPECT_EQ(RoundTrip(GetParam(), value), value);
    EXPECT_EQ(RoundTrip(GetParam(), Everything{}), Everything{});
}

TEST_P(RoundTripTest, DefaultsSurviveAndMissingMembersTakeThem) {
    Defaults changed;
    // These values differ from the defaults (count is 1, not -7), so a reader that fell back to
    // the defaults in spite of what was sent would fail.
    changed.count = 1;
    changed.name = "";
    changed.on = false;
    changed.colour = Colour::red;
    EXPECT_EQ(RoundTrip(GetParam(), changed), changed);

    // A node with no member at all reads as every default.
    Carrier carrier = MakeCarrier(GetParam());
    // The child itself must exist, since ReadRequired reports a missing node; it is the members
    // missing inside it that take their defaults.
    carrier.root->AddSubObj("value");
    Context context;
    Defaults read;
    // 99 is planted so that the read has to overwrite it: a reader that left absent members alone
    // would keep 99 instead of -7.
    read.count = 99;
    Codec<Defaults>::ReadRequired(*carrier.across(), "value", read, context, Path("test", "value"));
    EXPECT_EQ(read, Defaults{});
    // Spelled out because the comparison with Defaults{} would also hold if the generated default
    // itself were wrong.
    EXPECT_EQ(read.count, -7);
    EXPECT_EQ(read.name, "a \"quoted\"\tname");
    EXPECT_EQ(read.lowest, std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(read.highest, std::numeric_limits<std::uint64_t>::max());
}

INSTANTIATE_TEST_SUITE_P(Trees, RoundTripTest,
                         ::testing::Values(Tree::InMemory, Tree::XmlText, Tree::LibraryView),
                         [](const ::testing::TestParamInfo<Tree>& info) {
                             // These names become part of the test names, so they keep to letters
                             // and digits.
                             switch (info.param) {
                                 case Tree::InMemory:
                                     return "InMemory";
                                 case Tree::XmlText:
                                     return "XmlText";
                                 case Tree::LibraryView:
                                     return "LibraryView";
                             }
                             return "Unknown";
                         });

// --- the shapes on the wire ------------------------------------------------

TEST(WireShape, ScalarsAreAttributesNamedAsDescribed) {
    auto node = std::make_shared<ostrim::SimpleMapData>();
    Context context;
    Scalars value{true, -5, 6, 7, -0.0, "t", {1, 2, 3}, Colour::blue};
    Codec<Scalars>::Write(*node, "s", value, context, Path("test", "s"));
    const DataPtr s = node->GetSingleSubObj("s");
    EXPECT_EQ(s->GetAttr("flag"), "true");
    EXPECT_EQ(s->GetAttr("small"), "-5");
    EXPECT_EQ(s->GetAttr("big"), "6");
    EXPECT_EQ(s->GetAttr("unsigned"), "7");  // the keyword keeps its name on the wire
    EXPECT_EQ(s->GetAttr("real"), "-0");
    EXPECT_EQ(s->GetAttr("raw"), "AQID");
    EXPECT_EQ(s->GetAttr("colour"), "bleu");
    const std::pair<double, const char*> reals[] = {
        {0.1, "0.1"},
        {1e21, "1e+21"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::nan(""), "nan"},
        {0.0, "0"}};
    for (const auto& [real, text] : reals) EXPECT_EQ(ostrim::gen::Text<double>::Format(real), text);
}

TEST(WireShape, ListsMapsAndOptionals) {
    auto node = std::make_shared<ostrim::SimpleMapData>();
    Context context;
    Everything value;
    value.numbers = {3, 1};
    // 5 is put in before -1 but must be written after it.
    value.byNumber = {{5, "five"}, {-1, "minus one"}};
    value.listOfOptional = {std::nullopt, 4};
    Codec<Everything>::Write(*node, "e", value, context, Path("test", "e"));
    const DataPtr e = node->GetSingleSubObj("e");

    // A list is one child named after its field, with an 'item' child per element and the scalar
    // in 'value'. A map has 'entry' children with 'key' and 'value' instead.
    const ostrim::DataList numbers = e->GetSingleSubObj("numbers")->GetSubObjs("item");
    ASSERT_EQ(numbers.size(), 2u);
    EXPECT_EQ(numbers[0]->GetAttr("value"), "3");
    EXPECT_EQ(numbers[1]->GetAttr("value"), "1");

    const ostrim::DataList entries = e->GetSingleSubObj("byNumber")->GetSubObjs("entry");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0]->GetAttr("key"), "-1");  // ascending keys
    EXPECT_EQ(entries[0]->GetAttr("value"), "minus one");
    EXPECT_EQ(entries[1]->GetAttr("key"), "5");

    const ostrim::DataList optionals = e->GetSingleSubObj("listOfOptional")->GetSubObjs("item");
    ASSERT_EQ(optionals.size(), 2u);
    // An empty element still has its item, just without a value; leaving the item out would move
    // the 4 from index 1 to index 0.
    EXPECT_FALSE(optionals[0]->HasAttr("value"));
    EXPECT_EQ(optionals[1]->GetAttr("value"), "4");

    // Absent optionals are absent: no attribute, no child.
    EXPECT_FALSE(e->HasAttr("maybe"));
    EXPECT_TRUE(e->GetSubObjs("maybeInner").empty());
    EXPECT_TRUE(e->GetSubObjs("maybeList").empty());
    // Empty containers are present, and empty.
    EXPECT_EQ(e->GetSubObjs("nested").size(), 1u);
    // The node is what tells an empty list from an absent optional one, which has none.
    EXPECT_TRUE(e->GetSingleSubObj("nested")->GetSubObjs("item").empty());
}

// --- strict reading --------------------------------------------------------

template <class T>
bool Parses(const std::string& text) {
    T out{};
    return ostrim::gen::Text<T>::Parse(text, out);
}

TEST(StrictReading, OnlyExactTextIsAValue) {
    // The whole text has to be the number: a plus sign, a space, a fraction or an exponent refuses
    // it. 2147483648 and -2147483649 are one step outside the range, and the good list holds the
    // two limits themselves.
    for (const char* bad :
         {"", "+1", " 1", "1 ", "2147483648", "-2147483649", "0x10", "1.0", "-", "1e3"})
        EXPECT_FALSE(Parses<std::int32_t>(bad)) << bad;
    for (const char* good : {"0", "-0", "007", "-2147483648", "2147483647"})
        EXPECT_TRUE(Parses<std::int32_t>(good)) << good;
    // A u64 refuses a minus sign even before zero, although an i32 reads '-0'.
    // 18446744073709551616 is 2 to the power 64, one more than the largest u64.
    for (const char* bad : {"-1", "-0", "18446744073709551616", "1u"})
        EXPECT_FALSE(Parses<std::uint64_t>(bad)) << bad;
    EXPECT_FALSE(Parses<std::int64_t>("9223372036854775808"));
    for (const char* bad : {"True", "1", "yes", "", "true "})
        EXPECT_FALSE(Parses<bool>(bad)) << bad;
    // 1e999 is too large for a double and is refused rather than read as infinity, while the tiny
    // 1e-320 below, a subnormal, is accepted.
    for (const char* bad : {"", "infinity", "nan(1)", "1e999", "0x1p3", "1,5", "--1"})
        EXPECT_FALSE(Parses<double>(bad)) << bad;
    for (const char* good : {"-0", "1e-320", "-1.5E+3", ".5", "nan", "-inf"})
        EXPECT_TRUE(Parses<double>(good)) << good;
    // Base64 comes in groups of four: 'abc' is short, 'AQID=' has five, 'ab=c' pads in the middle,
    // and the single letter of 'a===' carries 6 bits, less than a byte. Spaces and line breaks are
    // not skipped.
    for (const char* bad : {"abc", "ab=c", "a===", "AQID=", "AQ I=", "AQ\nID"})
        EXPECT_FALSE(Parses<std::vector<std::uint8_t>>(bad)) << bad;
    EXPECT_FALSE(Parses<Colour>("blue"));  // travels as "bleu"
    EXPECT_TRUE(Parses<Colour>("bleu"));
}

TEST(StrictReading, FailuresNameThePathInside) {
    struct Case {
        std::function<void(ostrim::IData&)> fill;
        std::string message;
    };
    const Case cases[] = {
        {[](ostrim::IData&) {}, "test 'e' is missing"},
        {[](ostrim::IData& n) { n.GetSingleSubObj("scalars")->SetAttr("small", "x"); },
         "test 'e.scalars.small' is not a valid i32: \"x\""},
        {[](ostrim::IData& n) {
             // The first item is whole, so the fault lies in the second, which the path calls [1]:
             // positions count from 0.
             DataPtr items = n.GetSingleSubObj("numbers");
             items->AddSubObj("item")->SetAttr("value", "1");
             items->AddSubObj("item");
         },
         "test 'e.numbers[1]' is missing"},
        {[](ostrim::IData& n) {
             n.GetSingleSubObj("byColour")->AddSubObj("entry")->SetAttr("key", "purple");
         },
         "test 'e.byColour[0].key' is not a valid enum gen.test.Colour: \"purple\""},
        {[](ostrim::IData& n) {
             DataPtr map = n.GetSingleSubObj("byNumber");
             for (int i = 0; i < 2; ++i) {
                 DataPtr entry = map->AddSubObj("entry");
                 entry->SetAttr("key", "1");
                 entry->SetAttr("value", "v");
             }
         },
         "test 'e.byNumber[1].key' repeats a key"},
        {[](ostrim::IData& n) {
             n.AddSubObj("maybeInner");
             n.AddSubObj("maybeInner");
         },
         "test 'e.maybeInner' appears more than once"},
    };
    for (const Case& c : cases) {
        auto root = std::make_shared<ostrim::SimpleMapData>();
        Context context;
        // The first case wants a root without 'e', so nothing is written and its empty fill is not
        // run. It is recognised by its message, so the text here and the one in the table must
        // change together.
        if (c.message != "test 'e' is missing") {
            // Every member present and sound, so that only the case's fault shows.
            Codec<Everything>::Write(*root, "e", Everything{}, context, Path("test", "e"));
            c.fill(*root->GetSingleSubObj("e"));
        }
        Everything out;
        try {
            Codec<Everything>::ReadRequired(*root, "e", out, context, Path("test", "e"));
            // ADD_FAILURE records the miss and lets the remaining cases run; FAIL would leave the
            // test.
            ADD_FAILURE() << "no error for: " << c.message;
        } catch (const ostrim::ApiInternalError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST(StrictReading, UnknownMembersAreIgnored) {
    auto root = std::make_shared<ostrim::SimpleMapData>();
    Context context;
    Codec<Inner>::Write(*root, "i", Inner{"kept"}, context, Path("test", "i"));
    // An attribute and a child that Inner does not have, as a newer peer might send them.
    root->GetSingleSubObj("i")->SetAttr("addedLater", "1");
    root->GetSingleSubObj("i")->AddSubObj("alsoNew");
    Inner out;
    Codec<Inner>::ReadRequired(*root, "i", out, context, Path("test", "i"));
    EXPECT_EQ(out.label, "kept");
}

TEST(StrictReading, NulInAStringIsRefusedBeforeWriting) {
    auto root = std::make_shared<ostrim::SimpleMapData>();
    Context context;
    Inner value{std::string("a\0b", 3)};
    try {
        // The first part of the path opens the message as it stands, and the quoted part grows as
        // the codec descends, from i to i.label. Writing a bad value throws invalid_argument to
        // the caller, whereas the reading failures above arrive as ApiInternalError.
        Codec<Inner>::Write(*root, "i", value, context, Path("Store.Put: argument", "i"));
        FAIL() << "a NUL byte was written";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(),
                     "Store.Put: argument 'i.label' holds a NUL byte, which a string cannot carry: "
                     "use bytes");
    }
}

}  // namespace
