#include <gtest/gtest.h>

#include "MessageOf.h"

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <tinyxml2.h>

#include "ostrim/XmlData.h"

using ostrim::CXmlData;
using ostrim::DataPtr;

namespace {

// Runs `job` on a thread with a small stack, where a walk that recursed once
// per nesting level would overflow long before the depths used here.
class SmallStackThread {
public:
    SmallStackThread(std::size_t stackBytes, std::function<void()> job) : job_(std::move(job)) {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, stackBytes);
        started_ = pthread_create(&thread_, &attr, &Run, this) == 0;
        pthread_attr_destroy(&attr);
    }
    ~SmallStackThread() { Join(); }
    SmallStackThread(const SmallStackThread&) = delete;  // the thread holds `this`
    SmallStackThread& operator=(const SmallStackThread&) = delete;

    bool Started() const { return started_; }
    void Join() {
        if (started_) pthread_join(thread_, nullptr);
        started_ = false;
    }

private:
    static void* Run(void* self) {
        static_cast<SmallStackThread*>(self)->job_();
        return nullptr;
    }
    std::function<void()> job_;
    pthread_t thread_{};
    bool started_ = false;
};

constexpr std::size_t kSmallStack = 128 * 1024;

// Unserialize either gives a usable tree or throws the one parse error.
void ExpectTreeOrInvalid(const std::string& text) {
    try {
        auto root = CXmlData::Unserialize(text);
        root->HasAttr("a");
        root->GetSubObjs("a");
        EXPECT_FALSE(root->Serialize().empty());
    } catch (const std::runtime_error& e) {
        if (text.empty()) {
            EXPECT_STREQ(e.what(), "Cannot get deserialize XML document from empty string.");
        } else {
            EXPECT_STREQ(e.what(), "Invalid XML document");
        }
    }
}

std::string Nested(std::size_t depth, bool closed) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += "<a>";
    if (closed) {
        for (std::size_t i = 0; i < depth; ++i) text += "</a>";
    }
    return text;
}

const char kSample[] =
    "<?xml version=\"1.0\"?>\n<!-- c -->\n"
    "<XmlData __handle=\"93824992236880\" __method=\"Add\" q=\"&amp;&lt;&#65;&#x42;\">\n"
    "    <arg name=\"a\" v=\"1\"/>\n    <arg name=\"b\" v=\"2\">\n        <x/>\n    </arg>\n"
    "</XmlData>\n";

}  // namespace

TEST(XmlDataBadInput, DeepNestingIsRefusedNotRecursedInto) {
    // Shallow nesting reads and prints back.
    const std::string shallow = Nested(50, true);
    EXPECT_EQ(CXmlData::Unserialize(shallow)->GetSubObjs("a").size(), 1u);
    for (std::size_t depth : {1000u, 100000u, 2000000u}) {
        SCOPED_TRACE(depth);
        for (bool closed : {true, false}) {
            const std::string text = Nested(depth, closed);
            std::string message;
            SmallStackThread thread(kSmallStack, [&] {
                try {
                    CXmlData::Unserialize(text);
                } catch (const std::runtime_error& e) {
                    message = e.what();
                }
            });
            ASSERT_TRUE(thread.Started());
            thread.Join();
            EXPECT_EQ(message, "Invalid XML document");
        }
    }
}

TEST(XmlDataBadInput, DeepBuiltTreesDestroyOnASmallStackAndRefuseToPrint) {
    // Destroying: a chain far deeper than the stack could hold one frame
    // per level for.
    bool destroyed = false;
    SmallStackThread destroyer(kSmallStack, [&] {
        {
            auto root = CXmlData::CreateNew();
            DataPtr node = root;
            for (int i = 0; i < 200000; ++i) node = node->AddSubObj("a");
        }
        destroyed = true;
    });
    ASSERT_TRUE(destroyer.Started());
    destroyer.Join();
    EXPECT_TRUE(destroyed);

    // Printing: no reader takes such a tree, so it fails, on a small stack
    // too, instead of sending what the other side would refuse.
    std::string failure;
    SmallStackThread printer(kSmallStack, [&] {
        auto root = CXmlData::CreateNew();
        DataPtr node = root;
        for (int i = 0; i < 6000; ++i) node = node->AddSubObj("a");
        failure = ostrim_test::MessageOf<std::runtime_error>([&] { root->Serialize(); });
    });
    ASSERT_TRUE(printer.Started());
    printer.Join();
    EXPECT_EQ(failure,
              "Cannot serialize XML document: elements nested deeper than 99 levels, the most a "
              "reader accepts");
}

// The printing walk must give exactly what tinyxml2's own Print gives, for
// everything a received document may hold.
TEST(XmlDataBadInput, PrintsWhatTheParserPrints) {
    const std::string documents[] = {
        kSample,
        "<r>text<a>inner</a>tail<![CDATA[x<y]]><b/><!-- c --></r>",
        "<?pi x?>\n<!DOCTYPE r>\n<r a=\"&lt;\"/>",
        "\xef\xbb\xbf<r><!DOCTYPE x><a/></r>\n<s>t</s><!-- end -->",
        "<r>  <a> </a>\n\n<b x=\"1\"/>t</r>",
        Nested(90, true),
        // A value far larger than anything printed before it, then more.
        "<r a=\"" + std::string(1 << 20, 'v') + "&gt;\" b=\"1\"><c/></r>",
    };
    for (const std::string& text : documents) {
        SCOPED_TRACE(text.substr(0, 200));
        tinyxml2::XMLDocument reference(true, tinyxml2::PRESERVE_WHITESPACE);
        ASSERT_EQ(reference.Parse(text.c_str()), tinyxml2::XML_SUCCESS);
        tinyxml2::XMLPrinter printer(nullptr, false, 0);
        reference.Print(&printer);
        EXPECT_EQ(CXmlData::Unserialize(text)->Serialize(), printer.CStr());
    }
}

// Text outside every element (found by fuzzing) is dropped as the document
// arrives: printed again it gained a line end per round trip, or ended the
// next parse. What else stands at the top level still prints.
TEST(XmlDataBadInput, TextOutsideTheRootIsDroppedSoPrintedTextReadsBackAsItself) {
    const std::pair<std::string, std::string> cases[] = {
        {"<r a=\"1\"/>\n\n", "<r a=\"1\"/>\n"},
        {"<!x>\x0e<r/>\x13<!y>", "<!x>\n<r/>\n\n<!y>"},
        {"\xf5"
         "<!<!@<XmlData id=\"7\">\ntion_obj what=\"stub failed\"/>\n0   <list>\n\n ?      "
         "Aitem n=\"1\"/>\n        <item n=\"2\"/>\n )  </list>,</XmlData>\n",
         ""},
        {"\x13\x13<XmlData __dl\xff"
         "e=\"140234\" __od=\"pos*;\"/>\x0e"
         "<!@a\xc9"
         "a _<![C\x13%%<![C\" _>\n",
         ""},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        const std::string first = CXmlData::Unserialize(text)->Serialize();
        if (!expected.empty()) {
            EXPECT_EQ(first, expected);
        }
        EXPECT_EQ(CXmlData::Unserialize(first)->Serialize(), first);
    }
}

// Text inside an element that is nothing but blanks once read ("&#32;", or
// a "&#0;" that cuts it short) would be printed as bare blanks, which the
// next parse skips: it is dropped as the document arrives (found by
// fuzzing). A carriage return is printed as a reference and CDATA as CDATA,
// so those stay, as does any text with something else in it.
TEST(XmlDataBadInput, TextOfBlanksIsDroppedSoPrintedTextReadsBackAsItself) {
    const std::pair<std::string, std::string> cases[] = {
        {"<r><l>&#32;<i/></l></r>", "<r>\n    <l>\n        <i/>\n    </l>\n</r>\n"},
        {"<r>&#9;&#10;&#11;&#12;</r>", "<r/>\n"},
        {"<r><l> &#0; i n=\"1\"/>\n<i n=\"2\"/>\n</l></r>",
         "<r>\n    <l>\n        <i n=\"2\"/>\n    </l>\n</r>\n"},
        {"<r>&#13;</r>", "<r>&#13;</r>\n"},
        {"<r><![CDATA[ ]]></r>", "<r><![CDATA[ ]]></r>\n"},
        {"<r> x </r>", "<r> x </r>\n"},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        const std::string first = CXmlData::Unserialize(text)->Serialize();
        EXPECT_EQ(first, expected);
        EXPECT_EQ(CXmlData::Unserialize(first)->Serialize(), first);
    }
}

TEST(XmlDataBadInput, EveryTruncationFailsUntilTheRootCloses) {
    const std::string text = kSample;
    const std::size_t rootEnd = text.rfind('>') + 1;
    for (std::size_t length = 1; length <= text.size(); ++length) {
        SCOPED_TRACE(length);
        const std::string prefix = text.substr(0, length);
        if (length < rootEnd) {
            std::string message;
            try {
                CXmlData::Unserialize(prefix);
            } catch (const std::runtime_error& e) {
                message = e.what();
            }
            EXPECT_EQ(message, "Invalid XML document");
        } else {
            EXPECT_EQ(CXmlData::Unserialize(prefix)->GetAttr("__method"), "Add");
        }
    }
}

TEST(XmlDataBadInput, GarbageAndMutationsGiveATreeOrTheError) {
    std::mt19937 random(20240611);
    const std::string pieces[] = {"<",
                                  ">",
                                  "/",
                                  "=",
                                  "\"",
                                  "'",
                                  "a",
                                  "b",
                                  " ",
                                  "\n",
                                  "\r",
                                  "&",
                                  ";",
                                  "#",
                                  "x",
                                  "!",
                                  "?",
                                  "-",
                                  "[",
                                  "]",
                                  "&amp;",
                                  "&#",
                                  "<a",
                                  "</a>",
                                  "<!--",
                                  "-->",
                                  "<![CDATA[",
                                  "]]>",
                                  "<?",
                                  "?>",
                                  std::string(1, '\0'),
                                  "\xc3",
                                  "\xff",
                                  "1",
                                  "XmlData"};
    std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        const int count = 1 + round % 60;
        for (int i = 0; i < count; ++i) {
            text += round % 3 == 0 ? std::string(1, static_cast<char>(byte(random)))
                                   : pieces[pick(random)];
        }
        ExpectTreeOrInvalid(text);
    }
    const std::string sample = kSample;
    std::uniform_int_distribution<std::size_t> at(0, sample.size() - 1);
    for (int round = 0; round < 3000; ++round) {
        std::string text = sample;
        for (int flips = 1 + round % 4; flips > 0; --flips) {
            text[at(random)] = static_cast<char>(byte(random));
        }
        ExpectTreeOrInvalid(text);
    }
}

TEST(XmlDataBadInput, HugeAttributeValues) {
    std::string value(8 << 20, 'x');
    for (std::size_t i = 0; i < value.size(); i += 4096) value[i] = "&<>\"'"[i / 4096 % 5];
    auto root = CXmlData::CreateNew();
    root->SetAttr("big", value);
    const std::string text = root->Serialize();
    EXPECT_EQ(CXmlData::Unserialize(text)->GetAttr("big"), value);

    // The same value left open, and an endless run of entities.
    EXPECT_THROW(CXmlData::Unserialize(text.substr(0, text.size() - 4)), std::runtime_error);
    std::string entities = "<r v=\"";
    for (int i = 0; i < (1 << 18); ++i) entities += "&amp;&#x41;&bogus;";
    ExpectTreeOrInvalid(entities + "\"/>");
    ExpectTreeOrInvalid(entities);
}

namespace {

std::string ManyAttributes(std::size_t count, const char* tag = "r") {
    std::string text = std::string("<") + tag;
    for (std::size_t i = 0; i < count; ++i)
        text += " a" + std::to_string(i) + "=\"" + std::to_string(i) + "\"";
    return text + "/>";
}

std::string UnserializeMessage(const std::string& text) {
    try {
        CXmlData::Unserialize(text);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// Restores the process-wide bound when a test that changes it ends.
class BoundGuard {
public:
    explicit BoundGuard(std::size_t bound) : saved_(CXmlData::MaxAttributesPerElement()) {
        CXmlData::SetMaxAttributesPerElement(bound);
    }
    ~BoundGuard() { CXmlData::SetMaxAttributesPerElement(saved_); }
    BoundGuard(const BoundGuard&) = delete;  // restores once
    BoundGuard& operator=(const BoundGuard&) = delete;

private:
    std::size_t saved_;
};

}  // namespace

// Parsing is quadratic in the attributes of one element (100,000 take the
// parser tens of seconds); such a text is refused before it is parsed.
TEST(XmlDataBadInput, TooManyAttributesAreRefusedBeforeParsing) {
    EXPECT_EQ(CXmlData::MaxAttributesPerElement(), 10000u);
    EXPECT_EQ(UnserializeMessage(ManyAttributes(100000)), "Invalid XML document");
    EXPECT_EQ(UnserializeMessage("<r>" + ManyAttributes(10001, "c") + "</r>"),
              "Invalid XML document");
    auto atBound = CXmlData::Unserialize(ManyAttributes(10000));
    EXPECT_EQ(atBound->GetAttr("a9999"), "9999");
}

TEST(XmlDataBadInput, AttributeBoundCountsWhatTheParserReads) {
    BoundGuard guard(2);
    struct Case {
        const char* text;
        bool accepted;
    };
    const Case cases[] = {
        {"<r a=\"1\" b=\"2\"><c x='1' y='2'/></r>", true},
        {"<r a=\"1\" b=\"2\" c=\"3\"/>", false},
        {"<r><c a='1'b='2'c='3'/></r>", false},
        {"<r a = \"1\"\n b\t=\t'2' c='3'/>", false},
        // End tags are read with attributes too.
        {"<r></r a='1' b='2' c='3'>", false},
        // '=' inside values, comments, CDATA, declarations and text is no
        // attribute, nor is a '>' inside a value the end of a tag.
        {"<r a=\"x=y=z\" b='>=\"='/>", true},
        {"<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><r/>", true},
        {"<!-- a=1 b=2 c=3 --><r a='1'/>", true},
        {"<!DOCTYPE r SYSTEM \"a=b\" x=y z=w><r/>", true},
        {"<r><![CDATA[a=1 b=2 <c d=1 e=2 f=3>]]>x=1 y=2 z=3</r>", true},
        {"<r>a=b=c=d</r>", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.accepted) {
            EXPECT_NO_THROW(CXmlData::Unserialize(c.text));
        } else {
            EXPECT_EQ(UnserializeMessage(c.text), "Invalid XML document");
        }
    }
    CXmlData::SetMaxAttributesPerElement(3);
    EXPECT_NO_THROW(CXmlData::Unserialize(cases[1].text));
}
