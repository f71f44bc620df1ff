// The body of the transports test, the same for every case.
#include "TransportsTest.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "MessageOf.h"
#include "SignalDisposition.h"
#include "allfeatures.h"
#include "ostrim/CallScope.h"

namespace ostrim_test {

const std::string& ServerPath() {
    static const std::string path = ALLFEATURES_SERVER_PATH;
    return path;
}

namespace {

namespace all = gentest::all;
using all::AllFeaturesProxy;

// Doubles compare by their bits, so that -0 and nan count.
void ExpectSameReal(double a, double b, const std::string& what) {
    EXPECT_EQ(std::signbit(a), std::signbit(b)) << what;
    if (std::isnan(a)) {
        EXPECT_TRUE(std::isnan(b)) << what;
    } else {
        EXPECT_EQ(a, b) << what;
    }
}

void ExpectSameNote(const all::Note& a, const all::Note& b) {
    EXPECT_EQ(a.title, b.title);
    EXPECT_EQ(a.urgency, b.urgency);
}

void ExpectSame(const all::Sample& a, const all::Sample& b) {
    EXPECT_EQ(a.flag, b.flag);
    EXPECT_EQ(a.small, b.small);
    EXPECT_EQ(a.big, b.big);
    EXPECT_EQ(a.huge, b.huge);
    ExpectSameReal(a.real, b.real, "real");
    EXPECT_EQ(a.text, b.text);
    EXPECT_EQ(a.data, b.data);
    EXPECT_EQ(a.urgency, b.urgency);
    EXPECT_EQ(a.numbers, b.numbers);
    ASSERT_EQ(a.notes.size(), b.notes.size());
    for (std::size_t i = 0; i < a.notes.size(); ++i) ExpectSameNote(a.notes[i], b.notes[i]);
    ASSERT_EQ(a.scores.size(), b.scores.size());
    for (auto i = a.scores.begin(), j = b.scores.begin(); i != a.scores.end(); ++i, ++j) {
        EXPECT_EQ(i->first, j->first);
        ExpectSameReal(i->second, j->second, "scores[" + i->first + "]");
    }
    ASSERT_EQ(a.byId.size(), b.byId.size());
    for (auto i = a.byId.begin(), j = b.byId.begin(); i != a.byId.end(); ++i, ++j) {
        EXPECT_EQ(i->first, j->first);
        ExpectSameNote(i->second, j->second);
    }
    EXPECT_EQ(a.maybe, b.maybe);
    ASSERT_EQ(a.maybeNote.has_value(), b.maybeNote.has_value());
    if (a.maybeNote) ExpectSameNote(*a.maybeNote, *b.maybeNote);
    ExpectSameReal(a.weight, b.weight, "weight");
}

all::Sample Edges() {
    all::Sample s;
    s.flag = true;
    s.small = std::numeric_limits<std::int32_t>::min();
    s.big = std::numeric_limits<std::int64_t>::min();
    s.huge = std::numeric_limits<std::uint64_t>::max();
    s.real = -0.0;
    s.text = "a\r\tb\n<>&\"' \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    s.data = {0, 255, 10, 13, 0};
    s.urgency = all::Urgency::high;
    s.numbers = {std::numeric_limits<std::int64_t>::max(), 0, -1};
    s.notes = {{"", all::Urgency::low}, {"second", all::Urgency::high}};
    s.scores = {{"", std::numeric_limits<double>::infinity()},
                {"nan", std::numeric_limits<double>::quiet_NaN()},
                {"tiny", std::numeric_limits<double>::denorm_min()},
                {"third", 0.1 + 0.2},
                {"down", -std::numeric_limits<double>::infinity()}};
    s.byId = {{-5, {"neg", all::Urgency::normal}},
              {std::numeric_limits<std::int32_t>::max(), {"max", all::Urgency::low}}};
    s.maybe = "";  // present though empty: not the same as absent
    s.maybeNote = all::Note{"inner", all::Urgency::high};
    s.weight = 1e300;
    return s;
}

// A request written by hand, to see the wire names and defaults; `child`
// adds one child node of that name with `childAttrs`.
ostrim::DataPtr Raw(ostrim::IInvoker& invoker, std::uint64_t root, const std::string& method,
                    const std::map<std::string, std::string>& attrs, const std::string& child = "",
                    const std::map<std::string, std::string>& childAttrs = {}) {
    ostrim::DataPtr request = invoker.CreateContainer();
    request->SetAttr("__handle", std::to_string(root));
    request->SetAttr("__method", method);
    for (const auto& [name, value] : attrs) request->SetAttr(name, value);
    if (!child.empty()) {
        ostrim::DataPtr node = request->AddSubObj(child);
        for (const auto& [name, value] : childAttrs) node->SetAttr(name, value);
    }
    ostrim::DataPtr response = invoker.Invoke(request);
    ostrim::ThrowOnErrorEntries(*response, *invoker.GetExceptionGenerator());
    return response;
}

TEST_P(TransportsTest, EveryFeature) {
    IgnoreSigpipe ignore;
    Connection c = GetParam().connect();
    if (!c.skip.empty()) GTEST_SKIP() << c.skip;
    AllFeaturesProxy api(c.invoker, c.root);

    // Values of every type, at their edges and empty.
    ExpectSame(api.Mirror(Edges()), Edges());
    const all::Sample empty{};
    EXPECT_DOUBLE_EQ(empty.weight, 1.5);
    EXPECT_EQ(empty.notes.size(), 0u);
    const all::Sample back = api.Mirror(empty);
    ExpectSame(back, empty);
    EXPECT_FALSE(back.maybe.has_value());

    // Defaults, keyword names and void results, typed and on the wire.
    EXPECT_EQ(api.Greet("you", 1), "hello you;");
    EXPECT_EQ(Raw(*c.invoker, c.root, "Greet", {})->GetAttr("result"), "hello world;hello world;");
    EXPECT_EQ(Raw(*c.invoker, c.root, "Greet", {{"name", "x"}})->GetAttr("result"),
              "hello x;hello x;");
    EXPECT_EQ(api.Describe({"typed", all::Urgency::high}), "typed:high");
    EXPECT_EQ(Raw(*c.invoker, c.root, "Describe", {}, "note", {{"title", "t"}})->GetAttr("result"),
              "t:normal");
    EXPECT_TRUE(api.delete_("yes"));
    EXPECT_FALSE(api.delete_("no"));
    EXPECT_EQ(Raw(*c.invoker, c.root, "delete", {{"class", "yes"}})->GetAttr("result"), "true");
    api.Forget("k");
    EXPECT_EQ(MessageOf([&] { api.Forget(""); }), "nothing to forget");

    // A malformed argument names the interface, method and argument.
    const std::string bad = MessageOf<ostrim::ApiInternalError>([&] {
        Raw(*c.invoker, c.root, "Greet", {{"times", "2x"}});
    });
    for (const char* part : {"AllFeatures", "Greet", "times"})
        EXPECT_NE(bad.find(part), std::string::npos) << bad;

    // Typed errors with their fields; a derived one is its base too.
    EXPECT_EQ(api.Fail(0, std::nullopt), 0);
    try {
        api.Fail(7, std::nullopt);
        ADD_FAILURE() << "no StoreError";
    } catch (const all::Missing&) {
        ADD_FAILURE() << "a StoreError came back as Missing";
    } catch (const all::StoreError& e) {
        EXPECT_STREQ(e.what(), "store failed");
        EXPECT_EQ(e.code, 7);
    }
    try {
        api.Fail(3, std::string("k&<"));
        ADD_FAILURE() << "no Missing";
    } catch (const all::Missing& e) {
        EXPECT_STREQ(e.what(), "no such key");
        EXPECT_EQ(e.code, 3);
        EXPECT_EQ(e.key, "k&<");
    }
    EXPECT_EQ(MessageOf<all::StoreError>([&] { api.Fail(1, std::string()); }), "no such key");
    EXPECT_EQ(MessageOf([&] { api.Fail(-1, std::nullopt); }), "not a declared error");

    // The method's own deadline, narrowed by the caller's, as a stub on the
    // caller's thread sees it.
    if (c.sameThread) {
        const std::int64_t own = api.Remaining();
        EXPECT_GT(own, 0);
        EXPECT_LE(own, 20000);
        ostrim::CCallScope scope(std::chrono::seconds(5));
        EXPECT_LE(api.Remaining(), 5000);
    } else {
        EXPECT_EQ(api.Remaining(), -1);  // a deadline does not travel to another runtime
    }

    // Objects: handed out, passed back, released once their last proxy goes.
    if (c.pool) {
        // Refused before anything is sent: no server counts a call for it.
        auto calls = [&] {
            std::uint64_t n = 0;
            for (const auto& entry : c.pool->GetStats()) n += entry.calls;
            return n;
        };
        const std::uint64_t before = calls();
        EXPECT_NE(MessageOf([&] { api.NewCell(1); }).find("CServerPool::Acquire"),
                  std::string::npos);
        EXPECT_EQ(calls(), before);
    }
    AllFeaturesProxy objects(c.objectInvoker, c.objectRoot);
    ASSERT_EQ(objects.LiveCells(), 0);
    {
        std::shared_ptr<all::Cell> first = objects.NewCell(5);
        std::shared_ptr<all::Cell> second = objects.NewCell(-2);
        EXPECT_EQ(objects.LiveCells(), 2);
        EXPECT_EQ(first->Add(3), 8);
        EXPECT_EQ(second->Add(), -1);  // the default step
        EXPECT_EQ(objects.Total(first, second), 7);
        // The server finds each object it is handed, and refuses a handle
        // of another interface's object or of none.
        auto notACell = std::make_shared<all::CellProxy>(c.objectInvoker, c.objectRoot);
        const std::string wrong =
            MessageOf<ostrim::ApiInternalError>([&] { objects.Total(first, notACell); });
        for (const char* part : {"Total", "second", "AllFeatures", "not", "Cell"})
            EXPECT_NE(wrong.find(part), std::string::npos) << wrong;
        auto noCell = std::make_shared<all::CellProxy>(c.objectInvoker, 12345);
        EXPECT_NE(MessageOf<ostrim::ApiInternalError>([&] {
                      objects.Total(noCell, second);
                  }).find("names no live object (handle 12345)"),
                  std::string::npos);
        std::shared_ptr<all::Cell> copy = first;
        first.reset();
        EXPECT_EQ(objects.LiveCells(), 2);
        copy.reset();
        EXPECT_EQ(objects.LiveCells(), 1);
        EXPECT_EQ(second->Get(), -1);
    }
    EXPECT_EQ(objects.LiveCells(), 0);
}

}  // namespace
}  // namespace ostrim_test
