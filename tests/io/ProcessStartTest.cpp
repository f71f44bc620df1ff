// The start of a child: what it inherits of the parent's signal state, and
// the program search that exec does.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "ProcessTestSupport.h"
#include "SignalDisposition.h"
#include "ostrim/Process.h"

namespace {

using ostrim_test::kHelper;

// The "SigBlk:" and "SigIgn:" lines that a process with this mask and these
// ignored signals shows in /proc/<pid>/status.
std::string SignalLines(const sigset_t& blocked, const sigset_t& ignored) {
    // Signal n is bit n - 1, the layout the kernel prints. SIGHUP, which is 1, alone gives
    // 0000000000000001.
    auto hex = [](const sigset_t& set) {
        unsigned long long bits = 0;
        // Comparing with 1 counts members only; sigismember returns -1 for a number it rejects.
        for (int signal = 1; signal <= 64; ++signal)
            if (sigismember(&set, signal) == 1) bits |= 1ull << (signal - 1);
        // Sixteen hex digits for 64 bits, plus the terminating zero.
        char text[17];
        std::snprintf(text, sizeof text, "%016llx", bits);
        return std::string(text);
    };
    return "SigBlk:\t" + hex(blocked) + "\nSigIgn:\t" + hex(ignored) + "\n";
}

void Record(int) {}

TEST(ProcessStart, ChildKeepsTheParentsMaskAndIgnoredSignalsAndTheParentItsMask) {
    const ostrim_test::SignalDisposition ignored(SIGHUP, SIG_IGN);
    // Exec resets a handled signal to its default, so SIGUSR1 must not show up among the child's
    // ignored signals.
    const ostrim_test::SignalDisposition handled(SIGUSR1, Record);
    sigset_t blocked, saved;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    // SIG_SETMASK replaces the whole mask, so the expected SigBlk line holds SIGUSR2 and nothing
    // inherited from the test runner.
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &blocked, &saved), 0);

    CProcess process(kHelper, {"signals"}, {}, nullptr);
    sigset_t after;
    // One call puts the runner's mask back and captures in `after` the mask that the start left in
    // this thread.
    pthread_sigmask(SIG_SETMASK, &saved, &after);
    bool eof = false;
    const std::string lines = process.GetIoDev()->ReadRawText(0, eof);
    EXPECT_TRUE(process.GetExitCode());

    sigset_t ignoredSet;
    sigemptyset(&ignoredSet);
    sigaddset(&ignoredSet, SIGHUP);
    EXPECT_EQ(lines, SignalLines(blocked, ignoredSet));
    EXPECT_EQ(sigismember(&after, SIGUSR2), 1);
    EXPECT_EQ(sigismember(&after, SIGUSR1), 0);  // the start's own blocking is undone
}

// A scratch directory of small programs, removed with the test.
class SearchDir {
public:
    SearchDir() {
        // mkdtemp overwrites the X characters in place, so the template has to be a writable
        // array.
        char name[] = "/tmp/ostrim-search-XXXXXX";
        path_ = mkdtemp(name) ? name : "";
    }
    ~SearchDir() {
        for (const auto& file : files_) unlink(file.c_str());
        // rmdir takes empty directories only: the files go first, then the directories in reverse
        // order of creation, so that a nested one goes before its parent.
        for (auto it = dirs_.rbegin(); it != dirs_.rend(); ++it) rmdir(it->c_str());
        rmdir(path_.c_str());
    }
    std::string Dir(const std::string& name) {
        dirs_.push_back(path_ + "/" + name);
        mkdir(dirs_.back().c_str(), 0755);
        return dirs_.back();
    }
    // A file without "#!": the kernel refuses it as a binary, exec runs it
    // with the shell.
    std::string Script(const std::string& dir, const std::string& name, const std::string& text,
                       mode_t mode) {
        files_.push_back(dir + "/" + name);
        std::ofstream(files_.back()) << text << "\n";
        chmod(files_.back().c_str(), mode);
        return files_.back();
    }

private:
    std::string path_;
    std::vector<std::string> dirs_, files_;
};

struct SearchCase {
    const char* name;
    std::string path;
    std::map<std::string, std::string> env;
    int exitCode;
};

TEST(ProcessStart, ExecSearchesLikeExecvpInTheChildsPath) {
    SearchDir scratch;
    const std::string denied = scratch.Dir("denied"), scripts = scratch.Dir("scripts");
    // Without any execute bit exec fails with EACCES, even for root. Exit code 4 would show that
    // this file was run after all.
    scratch.Script(denied, "prog", "exit 4", 0644);
    scratch.Script(scripts, "prog", "exit 5", 0755);
    const std::string direct = scratch.Script(scripts, "direct", "exit 7", 0755);
    // The scripts exit with 4, 5 and 7, so the code tells which one ran. With PATH set to
    // denied:scripts, a 5 proves that the search went past the refused file in the first
    // directory.
    const SearchCase cases[] = {
        {"a script named by its path runs in the shell", direct, {}, 7},
        {"the child's PATH is searched", "prog", {{"PATH", scripts}}, 5},
        {"a refused entry does not end the search", "prog", {{"PATH", denied + ":" + scripts}}, 5},
        {"only refused entries: EACCES", "prog", {{"PATH", "/nonexistent:" + denied}}, EACCES},
        {"not in the child's PATH, though in the parent's", "true", {{"PATH", scripts}}, ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CProcess process(c.path, {}, c.env, nullptr);
        // The code is either the script's own or, when nothing could be run, the errno of the
        // failed exec.
        const CProcessExitCode code = process.GetExitCode();
        EXPECT_EQ(code.GetExitCode(), c.exitCode) << code.GetErrorText();
    }
}

}  // namespace
