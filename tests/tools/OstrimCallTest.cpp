// ostrim-call end to end: the real tool starting real servers (the example
// Calculator server and the client tests' server), each exit status, its
// output on stdout and its one-line reasons on stderr.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "LeakCheck.h"
#include "ToolRun.h"

namespace {

using ostrim_test::RunTool;
using ostrim_test::ToolResult;

// Runs the command-line tool as a child process against small servers and checks what a caller
// sees: exit status, stdout and stderr. A test builds an argument list, hands it to RunTool and
// compares the ToolResult; families of similar failures are tables walked by a loop. Status 0 is
// success, 1 an answer holding an error entry, 2 a usage error, 3 a server that did not start or
// has gone, 4 an unusable answer from a live one. The fixture compares open descriptors before and
// after each test and looks for unreaped children, so nothing may outlive a test body.
const std::string kTool = OSTRIM_CALL_PATH;
const std::string kCalculator = CALCULATOR_SERVER_PATH;
// The first argument after this path picks the server's behaviour: "serve" answers calls,
// "nothing" gives no handshake, "garbage" answers with a frame that is not XML.
const std::string kTestServer = TEST_SERVER_PATH;
const std::string kErrorServer = ERROR_SERVER_PATH;

// Splits at line ends without keeping them. A final line end adds no empty entry, so "a\n" gives
// {"a"}, while "a\n\n" gives {"a", ""} and empty text gives no lines.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    // Keeps a last line that lacks its line end; without this, output cut off mid-line would go
    // unnoticed.
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

// A failed run: `status`, nothing on stdout, one line on stderr that starts
// with `start` and holds `mentions`.
void ExpectFailure(const ToolResult& r, int status, const std::string& start,
                   const std::string& mentions) {
    EXPECT_EQ(r.status, status) << start;
    EXPECT_EQ(r.out, "");
    const auto lines = Lines(r.err);
    // ASSERT returns from this helper at once, which keeps lines[0] below from indexing an empty
    // vector. It needs a void function, and it ends only the helper, so a caller's loop goes on to
    // its next case.
    ASSERT_EQ(lines.size(), 1u) << r.err;
    // With position 0, rfind can match only at the very beginning, so this is a prefix test.
    EXPECT_EQ(lines[0].rfind(start, 0), 0u) << lines[0];
    // An empty `mentions` is found in any string, so passing "" switches this check off.
    EXPECT_NE(lines[0].find(mentions), std::string::npos) << lines[0];
}

using OstrimCall = ostrim_test::LeakCheckedTest;

TEST_F(OstrimCall, AddPrintsTheResponseAndExitsZero) {
    const ToolResult r =
        RunTool(kTool, {"--method", "Add", "--attr", "a=2", "--attr", "b=3", "--", kCalculator});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "<XmlData result=\"5\"/>\n");
    EXPECT_EQ(r.err, "");
}

// The server's environment and directory, set locally; a relative server
// path is found from that directory, as the start finds it.
TEST_F(OstrimCall, EnvAndCwdReachTheServer) {
    const std::string dir = LAUNCH_TEST_SERVER_DIR;
    // The "./" path is resolved only after --cwd has taken effect, which is what the first two
    // runs rely on.
    const std::string server = std::string("./") + LAUNCH_TEST_SERVER_NAME;
    // Only the first '=' separates name from value: the variable OSTRIM_CALL_SET gets "a=b c",
    // with its second '=' and its blank intact.
    ToolResult r = RunTool(kTool, {"--env", "OSTRIM_CALL_SET=a=b c", "--cwd", dir, "--method",
                                   "env", "--attr", "name=OSTRIM_CALL_SET", "--", server});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "<XmlData result=\"a=b c\"/>\n");
    r = RunTool(kTool, {"--cwd", dir, "--method", "cwd", "--", server});
    EXPECT_EQ(r.status, 0) << r.err;
    // A textual comparison, so the configured directory must be spelled just as the server reports
    // it.
    EXPECT_EQ(r.out, "<XmlData result=\"" + dir + "\"/>\n");
    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"--env", "NOEQUALS"}, std::vector<std::string>{"--cwd", ""},
          std::vector<std::string>{"--ssh-option", "Port=2"}}) {
        std::vector<std::string> args = bad;
        args.insert(args.end(), {"--method", "cwd", "--", server});
        // A server that cannot be started would give 3, so 2 shows that the option itself was
        // refused.
        EXPECT_EQ(RunTool(kTool, args).status, 2) << bad[0];
    }
}

// A response with an error entry: status 1, the document on stdout and the
// entry's text on stderr.
TEST_F(OstrimCall, ErrorEntriesExitOneWithTheirText) {
    struct Case {
        std::vector<std::string> args;
        const char* entry;
        const char* text;
    };
    // One entry per source of failure: an exception from the called method (1 / 0), a handle that
    // names no object, and a framework error thrown by the error server's stub for whatever method
    // is called.
    const Case cases[] = {
        {{"--method", "Divide", "--attr", "a=1", "--attr", "b=0", "--", kCalculator},
         "__exception_obj",
         "ostrim-call: __exception_obj: type=\"CalculatorError\" message=\"Division by zero\""},
        {{"--handle", "12345", "--method", "Add", "--", kCalculator},
         "__exception_obj",
         "ostrim-call: __exception_obj: type=\"std::exception\" "
         "message=\"Handle refers to a non-existing object\""},
        {{"--method", "Anything", "--", kErrorServer},
         "__api_internal_err",
         "ostrim-call: __api_internal_err: msg=\"no method Anything\""},
    };
    for (const Case& c : cases) {
        const ToolResult r = RunTool(kTool, c.args);
        EXPECT_EQ(r.status, 1) << c.text;
        // Status 1 must not suppress the document. Only the opening of the element is sought here;
        // its attributes are checked through the stderr line.
        EXPECT_NE(r.out.find(std::string("<") + c.entry), std::string::npos) << r.out;
        EXPECT_EQ(Lines(r.err), std::vector<std::string>{c.text});
    }
}

// The request carries no __handle, yet the root object answers, so the tool must have added it.
TEST_F(OstrimCall, ReadsAWholeRequestAndFillsInTheRootHandle) {
    const ToolResult fromStdin = RunTool(kTool, {"--request", "-", "--", kCalculator},
                                         "<XmlData __method=\"Add\" a=\"40\" b=\"2\"/>");
    EXPECT_EQ(fromStdin.status, 0) << fromStdin.err;
    EXPECT_EQ(fromStdin.out, "<XmlData result=\"42\"/>\n");

    // --method and --attr apply on top of the document.
    const ToolResult overridden =
        RunTool(kTool, {"--request", "-", "--attr", "b=5", "--", kCalculator},
                "<XmlData __method=\"Add\" a=\"40\" b=\"2\"/>");
    // 40 + 5: the option replaced the document's b=2, which would have given 42.
    EXPECT_EQ(overridden.out, "<XmlData result=\"45\"/>\n");
}

TEST_F(OstrimCall, RepeatSummarisesRoundTripTimes) {
    const ToolResult r = RunTool(kTool, {"--repeat", "25", "--method", "Add", "--attr", "a=1",
                                         "--attr", "b=1", "--", kCalculator});
    EXPECT_EQ(r.status, 0) << r.err;
    // The response is printed once, not 25 times; the timings go to stderr.
    EXPECT_EQ(r.out, "<XmlData result=\"2\"/>\n");
    // Times differ from run to run, so only their shape is fixed. regex_match must cover the whole
    // of stderr, so any extra line fails the test.
    const std::regex summary(
        "ostrim-call: 25 calls: min [0-9.]+ ms, median [0-9.]+ ms, p99 [0-9.]+ ms, max [0-9.]+ "
        "ms\n");
    EXPECT_TRUE(std::regex_match(r.err, summary)) << r.err;
}

TEST_F(OstrimCall, VerboseWritesTheLibrarysLogLines) {
    const ToolResult r = RunTool(kTool, {"--verbose", "--method", "Add", "--attr", "a=1", "--attr",
                                         "b=1", "--", kCalculator});
    EXPECT_EQ(r.status, 0);
    // Fragments are sought instead of whole lines, so the text around them may vary.
    EXPECT_NE(r.err.find("Z INFO ["), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("has been started."), std::string::npos) << r.err;
}

// Usage errors: status 2, nothing on stdout, a one-line reason and the hint.
TEST_F(OstrimCall, UsageErrorsExitTwoWithAReason) {
    struct Case {
        std::vector<std::string> args;
        // Becomes the tool's standard input; it matters only to the cases with --request "-".
        std::string input;
        const char* reason;
    };
    // Apart from the cases about a missing server, a working one is named, so the option is what
    // fails. The first case also lacks --method, which shows that an unknown option is reported
    // ahead of that.
    const Case cases[] = {
        {{"--bogus", "--", kCalculator}, "", "unknown option '--bogus'"},
        {{"--method", "Add", "--attr", "novalue", "--", kCalculator},
         "",
         "--attr needs NAME=VALUE, not 'novalue'"},
        {{"--method", "Add", "--attr", "=1", "--", kCalculator},
         "",
         "--attr needs NAME=VALUE, not '=1'"},
        {{"--method", "Add", "--attr", "a b=1", "--", kCalculator},
         "",
         "--attr name 'a b' is not an XML name"},
        {{"--method", "Add", "--attr", "1a=1", "--", kCalculator},
         "",
         "--attr name '1a' is not an XML name"},
        {{"--method"}, "", "--method needs a value"},
        {{"--method", "Add"}, "", "no server given (ostrim-call [options] -- SERVER [ARGS...])"},
        {{"--", kCalculator}, "", "give --method NAME or --request FILE"},
        {{"--timeout", "-1", "--method", "Add", "--", kCalculator},
         "",
         "--timeout needs a non-negative whole number, not '-1'"},
        {{"--repeat", "0", "--method", "Add", "--", kCalculator}, "", "--repeat needs at least 1"},
        {{"--handle", "x1", "--method", "Add", "--", kCalculator},
         "",
         "--handle needs a non-negative whole number, not 'x1'"},
        {{"--request", "/nonexistent/request.xml", "--", kCalculator},
         "",
         "cannot read request file '/nonexistent/request.xml': No such file or directory"},
        // A directory opens; only reading it fails.
        {{"--request", "/", "--", kCalculator}, "", "cannot read request file '/': Is a directory"},
        {{"--request", "-", "--", kCalculator},
         "no markup here",
         "the request in '-' is not an XML document (Invalid XML document)"},
        {{"--request", "-", "--", kCalculator},
         "",
         "the request in '-' is not an XML document (Cannot get deserialize XML document from "
         "empty string.)"},
    };
    for (const Case& c : cases) {
        const ToolResult r = RunTool(kTool, c.args, c.input);
        EXPECT_EQ(r.status, 2) << c.reason;
        EXPECT_EQ(r.out, "");
        // Usage errors print two lines, so ExpectFailure, which demands one, does not fit. The
        // extra parentheses keep the macro from splitting its arguments at the comma inside the
        // braces.
        EXPECT_EQ(Lines(r.err), (std::vector<std::string>{std::string("ostrim-call: ") + c.reason,
                                                          "Try 'ostrim-call --help'."}));
    }
    // Help is no error: it needs no server and goes to stdout.
    const ToolResult help = RunTool(kTool, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: ostrim-call [options] -- SERVER [ARGS...]\n", 0), 0u);
}

// Status 3: the server is missing, fails its handshake or dies in a call.
TEST_F(OstrimCall, ServerFailuresExitThreeWithAReason) {
    struct Case {
        std::vector<std::string> args;
        const char* reasonStart;
        const char* mentions;
    };
    // The first two cases never get a server running, the third fails before any call, and the
    // last two lose the server during a call, where the reason must also tell how it ended.
    const Case cases[] = {
        {{"--method", "Add", "--", "/nonexistent/server"},
         "ostrim-call: cannot start '/nonexistent/server': no such executable file",
         ""},
        {{"--method", "Add", "--", "no-such-server-in-path-ostrim"},
         "ostrim-call: cannot start 'no-such-server-in-path-ostrim'",
         ""},
        {{"--method", "echo", "--", kTestServer, "nothing"}, "ostrim-call: '", "no handshake"},
        // How the server ended comes along with the failure.
        {{"--method", "crash", "--", kTestServer, "serve"},
         "ostrim-call: the call failed, the server has gone: ",
         ": The server process has ended: signal 9 (Killed)"},
        {{"--method", "exit", "--", kTestServer, "serve"},
         "ostrim-call: the call failed, the server has gone: ",
         "Failed to read string length: The server process has ended: exit code 7; its last "
         "line on standard error: exiting mid-call"},
    };
    for (const Case& c : cases) ExpectFailure(RunTool(kTool, c.args), 3, c.reasonStart, c.mentions);
}

// Status 4: the server answers, but not with a document, and keeps running.
TEST_F(OstrimCall, AnUnreadableAnswerFromALiveServerExitsFour) {
    struct Case {
        std::vector<std::string> args;
        // A std::string, unlike in the table above, because one entry is joined at run time and a
        // pointer into that temporary would dangle.
        std::string reasonStart;
        const char* mentions;
    };
    // In the shell case the doubled backslashes leave the octal escapes for printf, which sends
    // eight bytes: a 1 and seven zeros. "exec >&-" then closes the output, and "exec sleep"
    // replaces the shell, so the process the tool started is itself the one that stays alive.
    const Case cases[] = {
        // A whole frame that is not XML: the connection stays in step.
        {{"--method", "echo", "--", kTestServer, "garbage"},
         "ostrim-call: the answer of '" + kTestServer +
             "' is not a readable document (Invalid XML document)",
         "; the server is still running"},
        // A peer that hands shake, then closes its output and lives on.
        {{"--method", "echo", "--", "/bin/sh", "-c",
          "printf '\\001\\000\\000\\000\\000\\000\\000\\000'; exec >&-; exec sleep 60"},
         "ostrim-call: the connection to '/bin/sh' broke (",
         "); the server is still running"},
    };
    // The broken connection alone would look like a dead server; status 4 instead of 3 depends on
    // the process still running.
    for (const Case& c : cases) ExpectFailure(RunTool(kTool, c.args), 4, c.reasonStart, c.mentions);
}

}  // namespace
