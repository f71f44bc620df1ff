// The ostrim-gen executable as a build runs it: exit statuses, diagnostics
// on stderr, outputs rewritten only when they change, the depfile, imports
// found through --include-path.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

struct ToolRun {
    // Stays -1 when the tool could not be started or did not exit normally, which matches none of
    // the statuses the tests expect.
    int status = -1;
    std::string output;  // stdout and stderr together
};

// The shell splits args, so callers quote their paths with Q. Both streams share one pipe, so
// output can be compared as a whole.
ToolRun Tool(const std::string& args) {
    ToolRun run;
    const std::string command = std::string("'") + OSTRIM_GEN_EXE + "' " + args + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return run;
    std::array<char, 4096> buffer;
    std::size_t n;
    // Reads to the end of the stream before pclose waits, since a child facing a full pipe would
    // block and one whose reader had closed would get SIGPIPE.
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        run.output.append(buffer.data(), n);
    const int status = pclose(pipe);
    // pclose returns a wait status, not the exit code; WEXITSTATUS has a meaning only after a
    // normal exit.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

void Write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    // The unnamed stream closes at the end of the statement, so the text is in the file before the
    // next Tool call reads it.
    std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened reads as an empty string, so a search in it for expected text fails
// the test.
std::string Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class ToolTest : public ::testing::Test {
protected:
    // Each test gets a directory named after itself, emptied at the start rather than the end:
    // leftovers of an earlier run cannot satisfy an exists check, and the files of the last run
    // stay on disk.
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = fs::path(OSTRIM_GEN_WORK_DIR) / info->name();
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    std::string Q(const fs::path& path) const { return "'" + path.string() + "'"; }
    fs::path dir;
};

TEST_F(ToolTest, VersionHelpAndUsageErrors) {
    ToolRun version = Tool("--version");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.output, "ostrim-gen " OSTRIM_GEN_VERSION "\n");
    ToolRun help = Tool("--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.output.find("--include-path"), std::string::npos);
    EXPECT_NE(help.output.find("--depfile"), std::string::npos);
    // Status 2 is for a wrong command line; bad or unreadable input gives 1, as the next test
    // checks.
    EXPECT_EQ(Tool("").status, 2);
    EXPECT_EQ(Tool("--no-such-option x.oidl").status, 2);
}

TEST_F(ToolTest, ErrorsGoToStderrWithLineAndCaretAndExitOne) {
    Write(dir / "bad.oidl", "struct A {\n    x: Nothing;\n    y: i32 = true;\n}\n");
    ToolRun run = Tool("--out " + Q(dir / "out") + " " + Q(dir / "bad.oidl"));
    EXPECT_EQ(run.status, 1);
    const std::string file = (dir / "bad.oidl").string();
    // Compares the whole output, so both errors must come from one run, in source order and with
    // nothing else. Columns count from 1: in "    x: Nothing;" the type starts after seven
    // characters, hence 8, and the caret line has seven spaces.
    EXPECT_EQ(run.output,
              file + ":2:8: error: unknown type 'Nothing'\n    x: Nothing;\n       ^\n" + file +
                  ":3:14: error: an i32's default is a whole number\n    y: i32 = true;\n"
                  "             ^\n");
    EXPECT_FALSE(fs::exists(dir / "out" / "bad.h"));

    ToolRun missing = Tool(Q(dir / "missing.oidl"));
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.output, (dir / "missing.oidl").string() + ": error: cannot read the file\n");
}

TEST_F(ToolTest, OutputsAreRewrittenOnlyWhenTheyChange) {
    Write(dir / "a.oidl", "package a;\nstruct S { x: i32; }\n");
    const std::string args = "--out " + Q(dir / "out") + " " + Q(dir / "a.oidl");
    ASSERT_EQ(Tool(args).status, 0);
    const fs::path header = dir / "out" / "a.h";
    const fs::path source = dir / "out" / "a.cpp";
    ASSERT_TRUE(fs::exists(header));
    ASSERT_TRUE(fs::exists(source));
    // Dated back, so that a rewrite would show whatever the clock's grain.
    const auto old = fs::last_write_time(header) - std::chrono::hours(1);
    // Set after the first run made the files; the second run has the same input and must leave
    // both times alone.
    fs::last_write_time(header, old);
    fs::last_write_time(source, old);
    ASSERT_EQ(Tool(args).status, 0);
    EXPECT_EQ(fs::last_write_time(header), old);
    EXPECT_EQ(fs::last_write_time(source), old);

    Write(dir / "a.oidl", "package a;\nstruct S { x: i64; }\n");
    ASSERT_EQ(Tool(args).status, 0);
    // The counterpart of the check above: a tool that never rewrote anything would pass that one
    // but fail here.
    EXPECT_NE(fs::last_write_time(header), old);
    EXPECT_NE(Read(header).find("std::int64_t x{};"), std::string::npos);
}

TEST_F(ToolTest, ImportsComeFromTheIncludePathAndReachTheDepfile) {
    Write(dir / "lib" / "base.oidl", "package base;\nstruct B { x: i32; }\n");
    Write(dir / "src" / "top.oidl",
          "package top;\nimport \"base.oidl\";\nstruct T { b: base.B; }\n");
    // The import lies in lib, not beside top.oidl in src, so this run must fail. That shows the
    // success below comes from --include-path.
    ToolRun without = Tool("--out " + Q(dir / "out") + " " + Q(dir / "src" / "top.oidl"));
    EXPECT_EQ(without.status, 1);
    EXPECT_NE(without.output.find("cannot find 'base.oidl'"), std::string::npos);

    ToolRun run = Tool("--out " + Q(dir / "out") + " --include-path " + Q(dir / "lib") +
                       " --depfile " + Q(dir / "top.d") + " " + Q(dir / "src" / "top.oidl"));
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(Read(dir / "out" / "top.h").find("#include \"base.h\""), std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "out" / "base.h"));  // generated where it is listed itself
    const std::string depfile = Read(dir / "top.d");
    // rfind with position 0 matches only at the very start, so the header has to be the depfile's
    // first target.
    EXPECT_EQ(depfile.rfind((dir / "out" / "top.h").string() + ":", 0), 0u) << depfile;
    EXPECT_NE(depfile.find(fs::absolute(dir / "src" / "top.oidl").lexically_normal().string()),
              std::string::npos)
        << depfile;
    EXPECT_NE(depfile.find(fs::absolute(dir / "lib" / "base.oidl").lexically_normal().string()),
              std::string::npos)
        << depfile;
}

}  // namespace
