// Bad descriptions, each with the exact place and message that the
// generator reports; several errors of one file in one run; and the form
// in which they are printed.
#include <gtest/gtest.h>

#include <sstream>

#include "CppNames.h"
#include "Resolver.h"

namespace {

using ostrim_gen::Diagnostics;

// "line:col: message" for every error, in order.
std::vector<std::string> ErrorsOf(
    const std::string& text, const std::vector<std::pair<std::string, std::string>>& others = {}) {
    // Resolves text under the name t.oidl, with others as the files it may import. An empty result
    // means that both the resolver and the check of C++ names reported nothing.
    Diagnostics diagnostics;
    const ostrim_gen::Model model = ostrim_gen::ResolveText("t.oidl", text, others, diagnostics);
    // The check for equal C++ names runs on a model that resolved without errors, so a row about
    // such a clash must otherwise be a valid description.
    if (!diagnostics.HasErrors()) ostrim_gen::CppNames(model).CheckCollisions(diagnostics);
    std::vector<std::string> errors;
    for (const auto& d : diagnostics.Errors()) {
        // A place in t.oidl is written without its file, as in '1:19: ...'; an error in an
        // imported file keeps the name in front, as in 'loop.oidl:2:8: ...'.
        std::string where = d.location.file == "t.oidl" ? "" : d.location.file + ":";
        errors.push_back(where + std::to_string(d.location.line) + ":" +
                         std::to_string(d.location.column) + ": " + d.message);
    }
    return errors;
}

// A description and the first error it must give, in the form that ErrorsOf builds. Rows are
// resolved without other files, so their errors carry no file prefix.
struct BadCase {
    const char* text;
    const char* error;
};

// Lines and columns count from 1. In 'struct A { x: i32 }' the missing ';' is reported where the
// parser noticed it, at the '}' in column 19. A newline in the text starts a new line at column 1.
// Changing a description can therefore move the place that its row expects.
const BadCase kBadCases[] = {
    // Syntax.
    {"struct A { x: i32 }", "1:19: expected ';', found '}'"},
    {"struct A { x: i32; };", "1:21: no ';' after the closing brace of a declaration"},
    {"enum E { a b }", "1:12: expected ',' or '}' after an enum value, found 'b'"},
    {"struct A { s: string = \"open; }", "1:24: the string is not closed on its line"},
    {"struct A { s: string = \"\\q\"; }",
     "1:25: unknown escape in a string (known: \\\\ \\\" \\n \\r \\t)"},
    {"$", "1:1: unexpected character '$'"},
    {"struct A {}\npackage p;", "2:1: the package is named once, at the top of the file"},
    {"struct A {}\nimport \"b.oidl\";", "2:1: imports come before the declarations"},
    {"interface I { @timeout(-2s) M(); }", "1:24: a duration is whole and positive: '-2s'"},
    // Names the wire keeps.
    {"struct A { __x: i32; }",
     "1:12: the field name '__x' starts with '__', which the wire reserves"},
    {"interface I { __dtr(); }",
     "1:15: the method name '__dtr' starts with '__', which the wire reserves"},
    {"interface I { @wire(\"__dtr\") M(); }",
     "1:21: the wire name '__dtr' starts with '__', which the wire reserves"},
    {"interface I { M(__handle: i32); }",
     "1:17: the argument name '__handle' starts with '__', which the wire reserves"},
    {"struct __A {}", "1:8: the struct name '__A' starts with '__', which the wire reserves"},
    {"error E { type: string; }",
     "1:11: an error's field cannot be called 'type' on the wire: the error entry keeps it for the "
     "error's type"},
    {"error E { @wire(\"message\") text: string; }",
     "1:28: an error's field cannot be called 'message' on the wire: the error entry keeps it for "
     "the error's message"},
    {"error B { code: i32; }\nerror E : B { code: i64; }",
     "2:15: the field 'code' is already a field of the base error 'B'"},
    {"struct A { @wire(\"a b\") x: i32; }",
     "1:18: 'a b' cannot be a wire name: use letters, digits, '_', '-' and '.', starting with a "
     "letter or '_'"},
    {"struct A { x: i32; @wire(\"x\") y: i32; }", "1:31: the wire name 'x' is used twice"},
    // Types.
    {"struct A { x: optional<optional<i32>>; }",
     "1:24: an optional cannot hold an optional: an absent value is absent on the wire either way"},
    {"struct A { m: map<f64, i32>; }",
     "1:19: a map's key is bool, i32, i64, u64, string or an enum, not f64"},
    {"struct B {}\nstruct A { m: map<B, i32>; }",
     "2:19: a map's key is bool, i32, i64, u64, string or an enum, not B"},
    {"struct A { x: Missing; }", "1:15: unknown type 'Missing'"},
    {"struct A { e: E; }\nerror E {}",
     "1:15: 'E' is an error: errors are thrown, not passed as values"},
    {"struct list {}", "1:8: 'list' is a built-in type and cannot name a struct"},
    {"struct A { b: A; }",
     "1:12: structs hold each other: A -> A (a struct may hold only a list of itself)"},
    {"struct A { b: B; }\nstruct B { a: optional<A>; }",
     "2:12: structs hold each other: A -> B -> A (a struct may hold only a list of itself)"},
    {"interface I {}\nerror E { i: I; }",
     "2:11: an error's field cannot hold an object reference: errors travel without a server to "
     "register objects with"},
    // Defaults.
    {"struct A { x: i32 = \"s\"; }", "1:21: an i32's default is a whole number"},
    {"struct A { x: i32 = 2147483648; }", "1:21: 2147483648 does not fit an i32"},
    {"struct A { x: u64 = -1; }", "1:21: a u64's default cannot be negative"},
    {"struct A { x: bool = 1; }", "1:22: a bool's default is true or false"},
    {"enum E { a }\nstruct A { e: E = b; }", "2:19: 'b' is not a value of enum E"},
    {"struct A { x: optional<i32> = 1; }",
     "1:31: an optional takes no default: it is empty when absent"},
    {"struct A { x: list<i32> = 1; }",
     "1:27: a list<i32> takes no default; defaults are for bool, numbers, string and enums"},
    // Declarations.
    {"struct A {}\nstruct A {}", "2:8: 'A' is declared twice (first at t.oidl:1:8)"},
    {"struct A { x: i32; x: i64; }", "1:20: the field 'x' is declared twice"},
    {"interface I { M(x: i32, x: i32); }", "1:25: the argument 'x' is declared twice"},
    {"interface I { M(); M(x: i32); }", "1:20: the method 'M' is declared twice"},
    {"enum E { a, a }", "1:13: the enum value 'a' is declared twice"},
    {"enum E {}", "1:6: the enum 'E' has no values"},
    {"error E : E {}", "1:7: the error 'E' derives from itself"},
    {"struct S {}\nerror E : S {}", "2:11: 'S' is a struct, not an error"},
    {"interface I { M() throws A; }\nstruct A {}", "1:26: 'A' is a struct, not an error"},
    {"error A {}\ninterface I { M() throws A, A; }", "2:29: 'A' is listed twice"},
    // Annotations.
    {"@timeout(2s) struct A {}", "1:1: @timeout applies to methods only"},
    {"interface I { @timeout(2x) M(); }",
     "1:15: @timeout takes one positive duration: @timeout(2s), @timeout(500ms), @timeout(1m) or "
     "@timeout(1h)"},
    {"@wire(\"X\") struct A {}",
     "1:1: @wire does not apply to a struct: its name does not travel on the wire"},
    {"struct A { @wire(x) y: i32; }",
     "1:12: @wire takes one name in double quotes: @wire(\"name\")"},
    {"struct A { @wire(\"a\") @wire(\"b\") y: i32; }", "1:23: @wire is given twice"},
    {"@foo struct B {}", "1:1: unknown annotation @foo (known: @wire, @timeout, @idempotent)"},
    // C++ names that escaping made equal.
    {"struct A { class: i32; class_: i32; }",
     "1:24: in C++, field class and field class_ would both be named 'class_'"},
    {"interface Book {}\nstruct BookProxy {}",
     "1:11: in C++, struct BookProxy and the proxy of interface Book would both be named "
     "'BookProxy'"},
    // Files.
    {"import \"nope.oidl\";", "1:8: cannot find 'nope.oidl' (looked for nope.oidl)"},
};

TEST(Diagnostics, EachBadDescriptionGetsItsPlaceAndMessage) {
    // A row without any error ends the test, since errors[0] of an empty vector must not be read;
    // a wrong message is recorded and the loop goes on. Errors after the first are not compared
    // here.
    for (const BadCase& c : kBadCases) {
        const std::vector<std::string> errors = ErrorsOf(c.text);
        ASSERT_FALSE(errors.empty()) << c.text;
        EXPECT_EQ(errors[0], c.error) << c.text;
    }
}

TEST(Diagnostics, EveryErrorOfAFileIsReported) {
    // The first two lines break the syntax, the last two have faults of types and defaults. To
    // report them together, parsing must pick up again after an error, and what did parse must
    // still be resolved.
    const std::vector<std::string> errors = ErrorsOf(
        "struct A { x: i32 }\n"
        "struct B { y: }\n"
        "struct C { z: Nothing; }\n"
        "interface I { M(a: i32 = \"x\") -> Nowhere; }\n");
    EXPECT_EQ(errors, (std::vector<std::string>{
                          "1:19: expected ';', found '}'",
                          "2:15: expected a type, found '}'",
                          "3:15: unknown type 'Nothing'",
                          "4:26: an i32's default is a whole number",
                          "4:34: unknown type 'Nowhere'",
                      }));
}

TEST(Diagnostics, NamesAcrossFiles) {
    const std::vector<std::pair<std::string, std::string>> others = {
        {"same.oidl", "package p;\nstruct Shared {}\n"},
        {"other.oidl", "package q;\nstruct Far {}\n"},
        {"loop.oidl", "package p;\nimport \"t.oidl\";\n"},
    };
    // The same package by plain names, another by qualified ones.
    EXPECT_TRUE(ErrorsOf("package p;\nimport \"same.oidl\";\nimport \"other.oidl\";\n"
                         "struct A { s: Shared; f: q.Far; g: p.Shared; }",
                         others)
                    .empty());
    // Far belongs to package q, so its plain name is unknown in package p although its file is
    // imported; the case above reaches it as q.Far.
    EXPECT_EQ(ErrorsOf("package p;\nimport \"other.oidl\";\nstruct A { f: Far; }", others),
              (std::vector<std::string>{"3:15: unknown type 'Far'"}));
    // Shared is in package p as well, but same.oidl is not imported here: a common package alone
    // does not make a name visible.
    EXPECT_EQ(ErrorsOf("package p;\nimport \"other.oidl\";\nstruct A { s: Shared; }", others),
              (std::vector<std::string>{"3:15: unknown type 'Shared'"}));
    // The error is placed at the import that closes the circle, which stands in loop.oidl; hence
    // the file prefix.
    EXPECT_EQ(
        ErrorsOf("package p;\nimport \"loop.oidl\";\n", others),
        (std::vector<std::string>{"loop.oidl:2:8: import cycle: t.oidl -> loop.oidl -> t.oidl"}));
    // Both files are in package q, so the full names meet. The imported declaration counts as the
    // first, and the error falls on the one in t.oidl.
    EXPECT_EQ(
        ErrorsOf("package q;\nimport \"other.oidl\";\nstruct Far {}", others),
        (std::vector<std::string>{"3:8: 'q.Far' is declared twice (first at other.oidl:2:8)"}));
    // Headers include each other by file name: two files of one name clash.
    EXPECT_EQ(ErrorsOf("import \"sub/t.oidl\";", {{"sub/t.oidl", "struct B {}"}}),
              (std::vector<std::string>{"0:0: sub/t.oidl and t.oidl would both give t.h"}));
}

TEST(Diagnostics, PrintedAsCompilersPrintThem) {
    // ErrorsOf leaves out the word 'error' and the source line, so this test keeps its own
    // Diagnostics and prints it.
    Diagnostics diagnostics;
    ostrim_gen::ResolveText("t.oidl", "struct A {\n\tx: Nothing;\n}\n", {}, diagnostics);
    std::ostringstream out;
    diagnostics.Print(out);
    // The tab counts as one column: tab 1, x 2, colon 3, space 4, so Nothing starts at 5. The last
    // line repeats the tab before its three spaces, which keeps the caret under the N however wide
    // a tab is shown.
    EXPECT_EQ(out.str(), "t.oidl:2:5: error: unknown type 'Nothing'\n\tx: Nothing;\n\t   ^\n");
}

TEST(Diagnostics, KeywordsOfTheLanguageAndOfCppAreValidNames) {
    // Words of the description language stand here as names of types, fields, enum values, methods
    // and arguments, next to the C++ keywords class, delete and new. Since ErrorsOf goes on to the
    // check of C++ names, the empty result also shows that none of them collide there.
    EXPECT_TRUE(ErrorsOf("struct class { error: i32; struct: bool; delete: string; }\n"
                         "enum enum { interface, throws, new }\n"
                         "interface throws { import(package: class, error: enum) -> bool; }")
                    .empty());
}

}  // namespace
