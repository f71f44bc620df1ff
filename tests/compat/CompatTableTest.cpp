// The compatibility rules, one row per change: a description (OLD) and a
// changed copy of it (NEW), and what the checker must say: every breaking
// change with its directions, and the safe ones it must see.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CompatCheck.h"
#include "Diagnostics.h"
#include "Resolver.h"

namespace {

using ostrim_gen::CheckCompatibility;
using ostrim_gen::CompatChange;
using ostrim_gen::Diagnostics;
using ostrim_gen::Direction;

// kA stands for a client of OLD calling a server of NEW, kB for the reverse. A removed method
// gives kA, since old clients still call it; a removed required argument gives kB, since new
// clients no longer send what the old server needs.
constexpr Direction kA = Direction::OldClientNewServer;
constexpr Direction kB = Direction::NewClientOldServer;

// R travels only to the server, G only back, S both ways.
const char* const kOld = R"(package t;
enum Kind { a, b }
struct S { x: i32; o: optional<string>; d: i32 = 3; }
struct R { r: i32; }
struct G { g: i32; }
error E { code: i32; }
interface I {
    M(s: S, k: Kind) -> S throws E;
    N(x: i32) -> i32;
    V(x: i32);
    Q(r: R);
    F() -> G;
}
)";

// One edit of kOld and its verdict. The breaking list is complete, while the safe list is a
// minimum: other safe changes in the report don't fail the row. With both lists empty, as for
// "struct renamed", the row asserts only that nothing breaks. The description also becomes the
// test's name, so it has to be unique.
struct Row {
    const char* what;
    std::vector<std::pair<std::string, std::string>> edits;  // applied to kOld in order
    // The breaking changes expected, each a part of its message and its
    // directions; no other change may break.
    std::vector<std::pair<std::string, std::vector<Direction>>> breaking;
    // Parts of safe changes the checker must report.
    std::vector<std::string> safe;
};

// Each edit replaces the first match only, searching from the start of the text as the earlier
// edits left it. The searched text therefore has to be long enough to hit the right place: "x:
// i32" alone would change struct S, not method N. Text that isn't found throws, so a row that no
// longer fits kOld can't pass as an unchanged description.
std::string Apply(std::string text, const std::vector<std::pair<std::string, std::string>>& edits) {
    for (const auto& [from, to] : edits) {
        const auto at = text.find(from);
        if (at == std::string::npos) throw std::logic_error("no '" + from + "' to edit");
        text.replace(at, from.size(), to);
    }
    return text;
}

// The path is just a label for the text, and shows up as the file name in the report. Errors in
// the description fail the test without ending it: the model is still returned, and the printed
// diagnostics explain any mismatches that follow.
ostrim_gen::Model Load(const std::string& path, const std::string& text) {
    Diagnostics diagnostics;
    auto model = ostrim_gen::ResolveText(path, text, {}, diagnostics);
    if (diagnostics.HasErrors()) {
        std::ostringstream out;
        diagnostics.Print(out);
        ADD_FAILURE() << out.str();
    }
    return model;
}

// Many rows differ from a neighbour in one point. A new required field breaks whichever side
// receives the struct from a sender that doesn't know the field: kA for R, kB for G, both for S.
// With a default or an optional type the same addition is safe. A renamed method or interface
// counts as a removal plus an addition unless @wire keeps the old name, as the method rows show,
// while a renamed struct breaks nothing.
const std::vector<Row>& Rows() {
    static const std::vector<Row> rows = {
        {"nothing changed", {}, {}, {}},
        {"method removed", {{"    N(x: i32) -> i32;\n", ""}}, {{"method I.N removed", {kA}}}, {}},
        {"method added",
         {{"    V(x: i32);", "    V(x: i32);\n    P() -> i32;"}},
         {},
         {"method I.P added"}},
        {"method renamed without @wire",
         {{"N(x: i32)", "N2(x: i32)"}},
         {{"method I.N removed", {kA}}},
         {"method I.N2 added"}},
        {"method renamed, @wire keeps the name",
         {{"    N(x: i32)", "    @wire(\"N\")\n    N2(x: i32)"}},
         {},
         {"renamed to N2"}},
        {"argument added without a default",
         {{"N(x: i32)", "N(x: i32, y: i32)"}},
         {{"argument I.N.y added without a default", {kA}}},
         {}},
        {"argument added with a default",
         {{"N(x: i32)", "N(x: i32, y: i32 = 0)"}},
         {},
         {"argument I.N.y added"}},
        {"optional argument added",
         {{"N(x: i32)", "N(x: i32, y: optional<i32>)"}},
         {},
         {"argument I.N.y added"}},
        {"required argument removed",
         {{"N(x: i32)", "N()"}},
         {{"argument I.N.x removed", {kB}}},
         {}},
        {"argument's type changed",
         {{"N(x: i32)", "N(x: i64)"}},
         {{"type changed from i32 to i64", {kA, kB}}},
         {}},
        {"argument made optional",
         {{"N(x: i32)", "N(x: optional<i32>)"}},
         {{"argument I.N.x made optional", {kB}}},
         {}},
        {"result added", {{"V(x: i32);", "V(x: i32) -> i32;"}}, {{"result added", {kB}}}, {}},
        {"result removed", {{"N(x: i32) -> i32;", "N(x: i32);"}}, {{"result removed", {kA}}}, {}},
        {"result's type changed",
         {{"N(x: i32) -> i32;", "N(x: i32) -> string;"}},
         {{"type changed from i32 to string", {kA, kB}}},
         {}},
        {"required field added to a struct that travels both ways",
         {{"d: i32 = 3; }", "d: i32 = 3; y: i32; }"}},
         {{"field S.y added without a default", {kA, kB}}},
         {}},
        {"required field added to an argument's struct",
         {{"struct R { r: i32; }", "struct R { r: i32; y: i32; }"}},
         {{"field R.y added without a default", {kA}}},
         {}},
        {"required field added to a result's struct",
         {{"struct G { g: i32; }", "struct G { g: i32; y: i32; }"}},
         {{"field G.y added without a default", {kB}}},
         {}},
        {"optional field added",
         {{"d: i32 = 3; }", "d: i32 = 3; y: optional<i32>; }"}},
         {},
         {"field S.y added"}},
        {"field with a default added",
         {{"d: i32 = 3; }", "d: i32 = 3; y: bool = true; }"}},
         {},
         {"field S.y added"}},
        {"optional field made required",
         {{"o: optional<string>;", "o: string;"}},
         {{"field S.o made required", {kA, kB}}},
         {}},
        {"required field removed",
         {{"struct S { x: i32; ", "struct S { "}},
         {{"field S.x removed", {kA, kB}}},
         {}},
        {"field with a default removed", {{" d: i32 = 3;", ""}}, {}, {"field S.d removed"}},
        {"field renamed, @wire keeps the name",
         {{"struct R { r: i32; }", "struct R { @wire(\"r\") q: i32; }"}},
         {},
         {"renamed to q"}},
        {"struct renamed", {{"struct R {", "struct Req {"}, {"Q(r: R)", "Q(r: Req)"}}, {}, {}},
        {"enum value added",
         {{"enum Kind { a, b }", "enum Kind { a, b, c }"}},
         {},
         {"value Kind.c added"}},
        {"enum value removed",
         {{"enum Kind { a, b }", "enum Kind { a }"}},
         {{"value Kind.b removed", {kA}}},
         {}},
        {"error removed",
         {{"error E { code: i32; }\n", ""}, {" throws E", ""}},
         {{"error t.E removed", {kB}}},
         {}},
        {"error added, and thrown",
         {{"error E { code: i32; }", "error E { code: i32; }\nerror E2 { }"},
          {"throws E", "throws E, E2"}},
         {},
         {"error t.E2 added", "may now throw t.E2"}},
        {"error field added without a default",
         {{"error E { code: i32; }", "error E { code: i32; at: string; }"}},
         {{"field t.E.at added without a default", {kB}}},
         {}},
        {"interface removed",
         {{"interface I {", "interface J {"}},
         {{"interface t.I removed", {kA}}},
         {"interface t.J added"}},
        {"default deadline and idempotence changed",
         {{"    N(x: i32)", "    @timeout(2s)\n    @idempotent\n    N(x: i32)"}},
         {},
         {"default deadline changed", "marked idempotent"}},
    };
    return rows;
}

class CompatTable : public testing::TestWithParam<Row> {};

// Checks the breaking changes from both sides: every one the checker finds has to fit an entry of
// the row, and every entry has to be met by at least one change.
TEST_P(CompatTable, Verdict) {
    const Row& row = GetParam();
    const auto oldModel = Load("old.oidl", kOld);
    const auto newModel = Load("new.oidl", Apply(kOld, row.edits));
    const std::vector<CompatChange> changes = CheckCompatibility(oldModel, newModel);
    // The first flag brings the safe changes into the text, which the last loop needs for its
    // search; the second would choose JSON. The report also goes into the failure messages.
    std::string report = ostrim_gen::FormatChanges(changes, true, false);
    std::vector<bool> matched(row.breaking.size(), false);
    for (const CompatChange& change : changes) {
        // Safe changes are looked up in the report text further down instead.
        if (!change.Breaking()) continue;
        bool expected = false;
        // The loop doesn't stop at the first fit. A change that contains the text of two entries
        // marks both and is held to the directions of both, so the entries of a row shouldn't
        // overlap.
        for (std::size_t i = 0; i < row.breaking.size(); ++i) {
            if (change.message.find(row.breaking[i].first) == std::string::npos) continue;
            // Set before the directions are compared, so a change with the wrong directions fails
            // for those alone and isn't also called unexpected or missing.
            expected = matched[i] = true;
            // The order of the directions counts too, which is why rows list kA before kB.
            EXPECT_EQ(change.breaks, row.breaking[i].second) << change.message;
        }
        EXPECT_TRUE(expected) << "unexpected: " << change.message << "\n" << report;
    }
    // Catches what the loop above can't see: a breaking change the checker never reported.
    for (std::size_t i = 0; i < row.breaking.size(); ++i)
        EXPECT_TRUE(matched[i]) << "missing: " << row.breaking[i].first << "\n" << report;
    for (const std::string& part : row.safe)
        EXPECT_NE(report.find(part), std::string::npos) << "missing: " << part << "\n" << report;
}

// Names each case after its row instead of its index, so that a failure or a filter shows the
// rule.
INSTANTIATE_TEST_SUITE_P(Rules, CompatTable, testing::ValuesIn(Rows()),
                         [](const testing::TestParamInfo<Row>& info) {
                             std::string name;
                             // Googletest takes only letters, digits and underscores here, so
                             // "argument's type changed" becomes argument_s_type_changed.
                             // Descriptions that differ only in punctuation would collide. The
                             // cast is needed because isalnum is undefined for negative char
                             // values.
                             for (const char c : std::string(info.param.what))
                                 name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name;
                         });

// The report's forms: a line per change at its place, in NEW or, for a
// removal, in OLD; JSON with the verdict and the directions.
TEST(CompatReport, LinesAndJson) {
    const auto oldModel = Load("old.oidl", kOld);
    const auto newModel = Load("new.oidl", Apply(kOld, {{"    N(x: i32) -> i32;\n", ""},
                                                        {"V(x: i32)", "V(x: i32, w: i32 = 1)"}}));
    const auto changes = CheckCompatibility(oldModel, newModel);
    // Compares the whole text, so this also proves that the safe change is left out when the first
    // flag is false.
    EXPECT_EQ(ostrim_gen::FormatChanges(changes, false, false),
              "old.oidl:9:5: breaking: method I.N removed (breaks old clients against a new "
              "server)\n");
    // Column 15 is where the new argument w starts, after four spaces and "V(x: i32, ".
    EXPECT_NE(ostrim_gen::FormatChanges(changes, true, false)
                  .find("new.oidl:9:15: safe: argument I.V.w added\n"),
              std::string::npos);
    // JSON follows the same flag and leaves the safe change out. The exact comparison fixes the
    // order of the keys and the final newline as well.
    EXPECT_EQ(ostrim_gen::FormatChanges(changes, false, true),
              "{\"version\":1,\"compatible\":false,\"changes\":[{\"file\":\"old.oidl\",\"line\":9,"
              "\"col\":5,\"severity\":\"breaking\",\"message\":\"method I.N removed\",\"breaks\":["
              "\"old-client-new-server\"]}]}\n");
}

}  // namespace
