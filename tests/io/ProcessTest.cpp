/*
 * Starts real children through CProcess, most of them a helper program whose first argument picks
 * its behaviour, and checks their pipes, log lines, endings, environment and cleanup. A typical
 * test constructs the process, talks to it through GetIoDev or reads its error output, then
 * collects the ending with Wait, GetExitCode or WaitForExit. The recorded log supplies the child's
 * pid and shows how far a start got before it failed. Where cleanup matters, the open descriptors
 * are compared before and after, and HasUnreapedChild looks for zombies.
 */
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "FdCount.h"
#include "ProcessTestSupport.h"
#include "RecordingLogger.h"
#include "SignalDisposition.h"
#include "ostrim/Process.h"

namespace {

using ostrim_test::kHelper;
using ostrim_test::OpenFds;
using ostrim_test::PidFromLog;
using ostrim_test::RecordingLogger;
using testing::ElementsAre;
using testing::Eq;
using testing::StartsWith;

using Env = std::map<std::string, std::string>;

std::string Errno(int error) { return std::generic_category().message(error); }

// Returns a pointer so that a test can destroy the process at a chosen moment, with reset(), while
// the logger and the io device live on.
std::unique_ptr<CProcess> StartHelper(const std::vector<std::string>& args,
                                      const std::shared_ptr<RecordingLogger>& logger,
                                      const Env& env = {}) {
    return std::make_unique<CProcess>(kHelper, args, env, logger);
}

TEST(Process, CatStartLogsEveryStepAndEchoesFrames) {
    auto logger = std::make_shared<RecordingLogger>();
    CProcess process("/bin/cat", {}, {}, logger);
    const auto io = process.GetIoDev();
    ASSERT_TRUE(io);
    const std::string ioLine = "I New pipe fds: in(" + std::to_string(io->GetReadFd()) + "); out(" +
                               std::to_string(io->GetWriteFd()) + ")";
    // ElementsAre demands this exact order and count, so a new, dropped or moved log line fails
    // here. Three pipes are created before the fork. Their descriptor numbers are not known in
    // advance, hence StartsWith, but the last pair must be the ends that GetIoDev hands out.
    EXPECT_THAT(
        logger->Lines(),
        ElementsAre(Eq("I New pipe fds: in(-1); out(-1)"), Eq("I Preparing to execute /bin/cat"),
                    Eq("I Creating pipes."), Eq("I Creating new pipe"),
                    StartsWith("I New pipe fds: in("), Eq("I Creating new pipe"),
                    StartsWith("I New pipe fds: in("), Eq("I Creating new pipe"),
                    StartsWith("I New pipe fds: in("), Eq("I Calling fork system call."),
                    StartsWith("I A child process has been created with pid "),
                    Eq("I Unused ends of pipes were closed."), Eq("I Creating io device."),
                    Eq(ioLine), Eq("I Process /bin/cat has been started.")));
    EXPECT_TRUE(process.IsAlive());
    // The empty text checks that a frame without content comes back as an empty string and leaves
    // the stream in step for the message after it.
    for (const std::string text : {"abc", "", "second message"}) {
        io->WriteString(text);
        EXPECT_EQ(io->ReadString(), text);
    }
}

TEST(Process, ArgumentsAppearInTheLogAndReachTheChild) {
    auto logger = std::make_shared<RecordingLogger>();
    CProcess process(kHelper, {"stderr", "x", "3"}, {}, logger);
    EXPECT_TRUE(logger->Has("I Preparing to execute " + kHelper + " stderr x 3"));
    const CProcessExitCode code = process.GetExitCode();
    EXPECT_FALSE(code);
    EXPECT_EQ(code.GetExitCode(), 3);
    EXPECT_EQ(code.GetSignal(), 0);
    EXPECT_EQ(code.GetErrorText(), "x");
}

TEST(Process, EmptyPathIsRefusedBeforeAnyPipe) {
    auto logger = std::make_shared<RecordingLogger>();
    const auto before = OpenFds();
    try {
        CProcess process("", {}, {}, logger);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "CProcess: a path to executable is blank.");
    }
    // The list is compared whole: the refusal comes before "Preparing to execute" and "Creating
    // pipes." would be logged.
    EXPECT_EQ(logger->Lines(),
              (std::vector<std::string>{
                  "I New pipe fds: in(-1); out(-1)",
                  "E Failed to execute [] | CProcess: a path to executable is blank."}));
    EXPECT_EQ(OpenFds(), before);
}

struct ExecCase {
    std::string path;
    int exitCode;
};

// By the time exec fails the fork has succeeded, so the constructor does not throw. The child
// reports the errno as its exit code and the explanation on its error output, and the parent sees
// both only through GetExitCode.
TEST(Process, ExecFailureIsReportedThroughTheChildsExitAndErrorOutput) {
    char nonExecutable[] = "/tmp/ostrim-noexec-XXXXXX";
    // mkstemp creates a file that does exist, so the failure is a missing execute permission
    // (EACCES) and not a missing file (ENOENT).
    const int fd = mkstemp(nonExecutable);
    ASSERT_NE(fd, -1);
    close(fd);
    chmod(nonExecutable, 0644);
    const ExecCase cases[] = {
        {"/nonexistent/ostrim-helper", ENOENT},
        {"ostrim-no-such-program-in-path", ENOENT},
        {nonExecutable, EACCES},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto logger = std::make_shared<RecordingLogger>();
        CProcess process(c.path, {"arg"}, {}, logger);
        // "Started" is logged even for these paths; it says that the child was created, not that
        // its exec worked.
        EXPECT_TRUE(logger->Has("I Process " + c.path + " has been started."));
        const CProcessExitCode code = process.GetExitCode();
        EXPECT_EQ(code.GetExitCode(), c.exitCode);
        EXPECT_EQ(code.GetErrorText(),
                  "Failed to call exec for file " + c.path + ": " + Errno(c.exitCode) + "\n");
    }
    unlink(nonExecutable);
}

TEST(Process, PathWithoutSlashIsSearchedInPath) {
    CProcess process("true", {}, {}, nullptr);
    const CProcessExitCode code = process.GetExitCode();
    EXPECT_TRUE(code) << code.GetErrorText();
}

TEST(Process, TerminateEndsTheChildWithSignal9) {
    auto logger = std::make_shared<RecordingLogger>();
    CProcess process(kHelper, {"sleep", "600"}, {}, logger);
    const int pid = PidFromLog(*logger);
    EXPECT_TRUE(process.IsAlive());
    process.Terminate();
    EXPECT_TRUE(logger->Has("I Sending sigkill to process with pid " + std::to_string(pid)));
    // GetExitCode waits for the child, so no delay is needed between the kill and the checks. A
    // killed child has exit code 0 as well, so only the signal tells it from a normal success.
    const CProcessExitCode code = process.GetExitCode();
    EXPECT_EQ(code.GetSignal(), SIGKILL);
    EXPECT_EQ(code.GetExitCode(), 0);
    EXPECT_FALSE(process.IsAlive());
    EXPECT_NO_THROW(process.Terminate());  // reaped: nothing left to signal
}

TEST(Process, DestructorKillsAndReapsALiveChild) {
    auto logger = std::make_shared<RecordingLogger>();
    // Declared outside the block because the id is needed after the destructor has run.
    int pid;
    {
        CProcess process(kHelper, {"sleep", "600"}, {}, logger);
        pid = PidFromLog(*logger);
        ASSERT_GT(pid, 0);
    }
    const auto lines = logger->Lines();
    EXPECT_THAT(lines,
                testing::Contains("I Sending sigkill to process with pid " + std::to_string(pid)));
    // As the last line, this shows that the destructor sends the kill first and waits afterwards;
    // waiting first would last as long as the child's sleep.
    EXPECT_EQ(lines.back(), "I Waiting for the process to be finished.");
    EXPECT_FALSE(logger->HasPrefix("E "));
    // Signal 0 is not delivered, it only tests whether the id exists. An unreaped zombie would
    // still make this call return 0.
    EXPECT_EQ(kill(pid, 0), -1);  // reaped, so the id no longer names a process
    EXPECT_EQ(errno, ESRCH);
    EXPECT_FALSE(ostrim_test::HasUnreapedChild());
}

TEST(Process, IsAliveDoesNotReap) {
    auto logger = std::make_shared<RecordingLogger>();
    CProcess process(kHelper, {"stderr", "", "7"}, {}, logger);
    siginfo_t info{};
    // Block until the child has ended, leaving it unreaped.
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(PidFromLog(*logger)), &info, WEXITED | WNOWAIT), 0);
    EXPECT_FALSE(process.IsAlive());
    // The 7 can only be collected here if IsAlive has looked at the ended child without consuming
    // its status.
    EXPECT_EQ(CProcessExitCode(process.Wait(), "").GetExitCode(), 7);
}

TEST(Process, SecondWaitReturnsTheStoredStatus) {
    auto logger = std::make_shared<RecordingLogger>();
    CProcess process(kHelper, {"stderr", "late", "5"}, {}, logger);
    const int first = process.Wait();
    EXPECT_EQ(CProcessExitCode(first, "").GetExitCode(), 5);
    // The second Wait writes its notice to the standard error of the test process itself.
    // Capturing it allows an exact comparison and keeps it out of the test output.
    testing::internal::CaptureStderr();
    const int second = process.Wait();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Process has not been started or already destroyed (pid == -1).\n");
    EXPECT_EQ(second, first);
    // The error output is still in the pipe; the status is the stored one.
    testing::internal::CaptureStderr();
    // The child is already reaped, so GetExitCode has to combine the stored status with the error
    // text that is still to be collected.
    const CProcessExitCode code = process.GetExitCode();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(code.GetExitCode(), 5);
    EXPECT_EQ(code.GetErrorText(), "late");
    EXPECT_FALSE(process.IsAlive());
}

// Runs one child while SIGCHLD is ignored. Waiting cannot yield a status then, so IsAlive and Wait
// must throw, and the destructor must log its failure and leave the child running. The test then
// proves that the child lives by exchanging a message with it, and ends it by closing its input.
void IgnoredSigchldCase(int flags) {
    // Declared before the process and in the outer scope, so that the destructor of the process
    // also runs while the signal is ignored.
    ostrim_test::SignalDisposition ignore(SIGCHLD, SIG_IGN, flags);
    auto logger = std::make_shared<RecordingLogger>();
    // This second owner keeps the pipes open after the process object is gone. Without it the echo
    // child would see the end of its input at once and the exchange below would be impossible.
    std::shared_ptr<CPipe> io;
    int pid;
    {
        CProcess process(kHelper, {"echo"}, {}, logger);
        pid = PidFromLog(*logger);
        io = process.GetIoDev();
        ASSERT_TRUE(process.IsSignalIgnored(SIGCHLD));
        const std::string pidText = std::to_string(pid);
        try {
            process.IsAlive();
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Cannot check is child process alive (pid " + pidText +
                                                 ") since SIGCHLD handler is configured to ignore "
                                                 "the signal.");
        }
        EXPECT_TRUE(logger->Has("I Cannot check whether process is alive."));
        try {
            process.Wait();
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Cannot wait for child process (pid " + pidText +
                                                 ") to be finished since SIGCHLD handler is "
                                                 "configured to ignore the signal.");
        }
    }
    // The destructor's failure shows up as a log line, not as an exception. It fails at the
    // question whether the child is alive, which comes before the kill, hence no sigkill line.
    EXPECT_TRUE(logger->HasPrefix("E CProcess destructor has failed. | Cannot check is child"));
    EXPECT_FALSE(logger->HasPrefix("I Sending sigkill"));
    io->WriteString("still here");
    EXPECT_EQ(io->ReadString(), "still here");
    io.reset();  // end of its input: the echo child exits
    // With SIGCHLD ignored the system reaps it; waitpid returns once it is
    // gone. Only checked without SA_SIGINFO: the thread sanitizer's sigaction
    // wrapper installs a handler of its own for that combination, so there
    // the test reaps the child itself.
    const pid_t reaped = waitpid(pid, nullptr, 0);
    if (flags == 0) {
        EXPECT_EQ(reaped, -1);
        EXPECT_EQ(errno, ECHILD);
    }
}

// SIG_IGN is ignored whatever the flags: with SA_SIGINFO too the kernel
// reaps the children itself.
TEST(Process, IgnoredSigchldMakesWaitingFailAndTheDestructorLeavesTheChild) {
    for (int flags : {0, SA_SIGINFO, SA_SIGINFO | SA_RESTART}) {
        SCOPED_TRACE(flags);
        IgnoredSigchldCase(flags);
    }
}

TEST(Process, MovedFromObjectOwnsNothing) {
    auto logger = std::make_shared<RecordingLogger>();
    auto source = StartHelper({"echo"}, logger);
    const int pid = PidFromLog(*logger);
    const auto io = source->GetIoDev();
    // Only the object behind the pointer is moved from. `source` still owns it, so its state can
    // be examined and its destruction triggered separately below.
    CProcess target(std::move(*source));
    EXPECT_FALSE(source->GetIoDev());
    EXPECT_FALSE(source->IsAlive());
    EXPECT_NO_THROW(source->Terminate());
    testing::internal::CaptureStderr();
    // With no child and no stored status, Wait returns 0 and does not block. Its notice on
    // standard error is captured and dropped.
    EXPECT_EQ(source->Wait(), 0);
    testing::internal::GetCapturedStderr();
    const auto linesBefore = logger->Lines().size();
    source.reset();
    EXPECT_EQ(logger->Lines().size(), linesBefore);  // the source logs nothing and kills nothing
    // The same device is handed over, not a new one, so a pointer taken before the move keeps
    // working.
    EXPECT_EQ(target.GetIoDev(), io);
    EXPECT_TRUE(target.IsAlive());
    io->WriteString("owned by the target");
    EXPECT_EQ(io->ReadString(), "owned by the target");
    target.Terminate();
    EXPECT_EQ(target.GetExitCode().GetSignal(), SIGKILL);
    // The target has reaped the child it took over, so the id is gone.
    EXPECT_EQ(kill(pid, 0), -1);
}

struct EnvCase {
    const char* name;
    Env env;
    std::string expected;
};

TEST(Process, EnvironmentMapIsAppliedOnTopOfTheInheritedOne) {
    // One variable is left alone, one is overridden and one is added. The third is unset first, so
    // that a value from the surrounding environment cannot pass for one the map supplied.
    setenv("OSTRIM_T_KEPT", "kept", 1);
    setenv("OSTRIM_T_CHANGED", "old", 1);
    unsetenv("OSTRIM_T_ADDED");
    const EnvCase cases[] = {
        {"empty map", {}, "OSTRIM_T_KEPT=kept\nOSTRIM_T_CHANGED=old\nOSTRIM_T_ADDED unset\n"},
        {"override and add",
         {{"OSTRIM_T_CHANGED", "new"}, {"OSTRIM_T_ADDED", "a=b"}},
         "OSTRIM_T_KEPT=kept\nOSTRIM_T_CHANGED=new\nOSTRIM_T_ADDED=a=b\n"},
        {"empty value",
         {{"OSTRIM_T_KEPT", ""}},
         "OSTRIM_T_KEPT=\nOSTRIM_T_CHANGED=old\nOSTRIM_T_ADDED unset\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CProcess process(kHelper, {"env", "OSTRIM_T_KEPT", "OSTRIM_T_CHANGED", "OSTRIM_T_ADDED"},
                         c.env, nullptr);
        bool eof = false;
        // Reads until the child closes its output, so the whole listing is compared. In the row
        // with "a=b", only the first '=' of the entry separates name and value.
        EXPECT_EQ(process.GetIoDev()->ReadRawText(0, eof), c.expected);
        EXPECT_TRUE(process.GetExitCode());
    }
    EXPECT_STREQ(getenv("OSTRIM_T_CHANGED"), "old");  // the parent's own is untouched
}

TEST(Process, InvalidEnvironmentNameIsRefusedWithoutAChild) {
    // An environment entry is written name=value, so the name "A=B" with value "v" would turn into
    // a variable A holding "B=v". The empty name has no valid entry either.
    for (const std::string name : {"", "A=B"}) {
        SCOPED_TRACE(name);
        auto logger = std::make_shared<RecordingLogger>();
        const auto before = OpenFds();
        EXPECT_THROW(CProcess(kHelper, {"exit"}, {{name, "v"}}, logger), std::invalid_argument);
        EXPECT_TRUE(logger->HasPrefix("E Failed to execute [" + kHelper + "] | "));
        // The names are checked before the fork, so there is no child to clean up, and the
        // descriptor comparison shows that no pipe is left open.
        EXPECT_FALSE(logger->HasPrefix("I Calling fork"));
        EXPECT_EQ(OpenFds(), before);
    }
}

// The error output is read all along, so the child writes all of it and
// ends; the last 4 MiB are kept.
TEST(Process, ErrorOutputIsCutAtFourMebibytes) {
    auto logger = std::make_shared<RecordingLogger>();
    // The child writes 5 MiB, which is 1 MiB more than is kept: 5242880 bytes go in and 4194304
    // are returned.
    CProcess process(kHelper, {"write-stderr", std::to_string(5 * 1024 * 1024)}, {}, logger);
    const std::string text = process.ReadErrorOut();
    EXPECT_EQ(text.size(), 4194304u);
    EXPECT_EQ(text.find_first_not_of('e'), std::string::npos);
    const auto lines = logger->Lines();
    // Output keeps arriving after the limit is reached, yet the notice is logged once and not for
    // each piece dropped.
    EXPECT_EQ(
        std::count(lines.begin(), lines.end(), "I Error message buffer (4Mb) ran out of space."),
        1);
    EXPECT_TRUE(process.GetExitCode());
}

// Any tail limit, up to SIZE_MAX ("keep everything"), keeps the most recent
// bytes up to it; the arithmetic near the top must not wrap to "keep
// nothing".
TEST(Process, ErrorOutputKeepsUpToTheTailLimitWhateverItsSize) {
    struct Case {
        std::size_t limit;
        std::size_t written;
    };
    // The first two rows cut the text and fit it exactly. The rest probe sums near the top of the
    // range: twice SIZE_MAX / 2 - 20000 is SIZE_MAX - 40001, which still fits but wraps as soon as
    // more than 40001 is added, while twice SIZE_MAX wraps by itself.
    const Case cases[] = {{1000, 200042},
                          {200042, 200042},
                          {SIZE_MAX, 200042},
                          {SIZE_MAX - 1, 200042},
                          {SIZE_MAX / 2, 200042},
                          {SIZE_MAX / 2 - 20000, 200042}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        CProcess process(kHelper, {"write-stderr", std::to_string(c.written)}, {}, nullptr, c.limit);
        // The limit is an upper bound: with 1000 and 200042 written, 1000 bytes remain; with
        // SIZE_MAX, all 200042 do.
        EXPECT_EQ(process.ReadErrorOut().size(), std::min(c.limit, c.written));
        EXPECT_TRUE(process.GetExitCode());
    }
}

// Nobody reads the error output here but the process object itself; a child
// writing far more than a pipe holds must still get to its end.
TEST(Process, AChildWritingMuchToStderrEndsWhileNobodyAsks) {
    auto logger = std::make_shared<RecordingLogger>();
    CProcess process(kHelper, {"write-stderr", std::to_string(1 << 20)}, {}, logger);
    // Wait has no time limit of its own, so it runs in another thread and the test bounds it from
    // outside.
    auto status = std::async(std::launch::async, [&process] { return process.Wait(); });
    // Generous: only a child blocked on a full pipe misses it.
    ASSERT_EQ(status.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the child is stuck writing its error output";
    EXPECT_EQ(CProcessExitCode(status.get(), "").GetExitCode(), 0);
    EXPECT_EQ(process.ReadErrorOut(), std::string(1 << 20, 'e'));
    // No line breaks: logged in pieces of 16 KiB.
    const std::string prefix = "I [server " + std::to_string(PidFromLog(*logger)) + "] ";
    const auto lines = logger->Lines();
    // 1048576 bytes in pieces of 16384 make exactly 64 log lines, with no shorter piece left over.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), prefix + std::string(16384, 'e')), 64);
}

TEST(Process, EachErrorLineIsLoggedInOrderWithTheServersPid) {
    auto logger = std::make_shared<RecordingLogger>();
    CProcess process(kHelper, {"stderr", "first\nsecond\n\nlast without break", "0"}, {}, logger);
    EXPECT_EQ(process.GetExitCode().GetErrorText(), "first\nsecond\n\nlast without break");
    const std::string prefix = "I [server " + std::to_string(PidFromLog(*logger)) + "] ";
    std::vector<std::string> lines;
    // rfind with position 0 matches only at the start of the line, so this picks out the child's
    // lines and strips the prefix.
    for (const auto& line : logger->Lines())
        if (line.rfind(prefix, 0) == 0) lines.push_back(line.substr(prefix.size()));
    // The two breaks in a row yield an empty line of their own, and the last piece is logged
    // although no break follows it.
    EXPECT_EQ(lines, (std::vector<std::string>{"first", "second", "", "last without break"}));
}

// A grandchild keeps the error pipe open: the stream never ends while the
// process object lives, and neither WaitForExit nor destruction wait for it.
TEST(Process, AGrandchildHoldingStderrBlocksNeitherWaitingNorDestruction) {
    auto process = StartHelper({"orphan-stderr"}, std::make_shared<RecordingLogger>());
    auto ended = std::async(std::launch::async, [&process] {
        // The child itself ends at once and only its grandchild holds the pipe, so a result must
        // come back although the error stream has not ended.
        auto code = process->WaitForExit(std::chrono::seconds(2));
        // Destroying the process inside the task puts the destructor under the same 60 second
        // limit as the wait.
        process.reset();  // closes the grandchild's stdin too, so it ends
        return code;
    });
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const auto code = ended.get();
    ASSERT_TRUE(code);
    EXPECT_TRUE(*code);
    EXPECT_FALSE(ostrim_test::HasUnreapedChild());
}

struct WaitCase {
    std::vector<std::string> args;
    bool kill;  // Terminate after the first, short wait
    int exitCode;
    int signal;
    std::string text;
};

TEST(Process, WaitForExitReapsAnEndedChildAndLeavesARunningOneAlone) {
    const WaitCase cases[] = {
        {{"stderr", "x", "3"}, false, 3, 0, "x"},
        {{"sleep", "600"}, true, 0, SIGKILL, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        auto process = StartHelper(c.args, std::make_shared<RecordingLogger>());
        // For the sleeping child the short wait has to run out with an empty result, and the child
        // must still be alive: running out of time neither kills nor reaps it.
        if (c.kill) {
            EXPECT_FALSE(process->WaitForExit(std::chrono::milliseconds(20)));
            EXPECT_TRUE(process->IsAlive());
            process->Terminate();
        }
        // Thirty seconds is an upper bound, not a delay; the call returns when the child has
        // ended.
        const auto code = process->WaitForExit(std::chrono::seconds(30));
        ASSERT_TRUE(code);
        EXPECT_EQ(code->GetExitCode(), c.exitCode);
        EXPECT_EQ(code->GetSignal(), c.signal);
        EXPECT_EQ(code->GetErrorText(), c.text);
        EXPECT_FALSE(process->IsAlive());
        // Reaped: asked again, the stored ending comes back at once.
        const auto again = process->WaitForExit(std::chrono::milliseconds(0));
        ASSERT_TRUE(again);
        EXPECT_EQ(again->GetSignal(), c.signal);
    }
    EXPECT_FALSE(ostrim_test::HasUnreapedChild());
}

struct PeerCase {
    std::vector<std::string> args;
    const char* error;
};

// A real peer that lies about a length or stops inside a frame, then exits.
TEST(Process, MisbehavingPeerGetsAFramingErrorNotAHang) {
    // In the first row the peer announces 100 bytes and delivers 10, so the length is read and the
    // body fails. Two bytes are too few for a length, and a peer that exits without writing gives
    // that same error.
    const PeerCase cases[] = {
        {{"frame-lie", "100", "10"}, "Failed to read string"},
        {{"write-stdout", "2"}, "Failed to read string length"},
        {{"exit"}, "Failed to read string length"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
        CProcess process(kHelper, c.args, {}, nullptr);
        try {
            process.GetIoDev()->ReadString();
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
}

// Each prefix names a log line written after the fork, and the logger throws when it gets that
// line. This makes the constructor fail at one chosen step after another while a child is already
// running.
TEST(Process, StepFailingAfterForkKillsAndReapsTheChild) {
    const char* prefixes[] = {"A child process has been created", "Unused ends of pipes",
                              "Creating io device.", "Process "};
    for (const char* prefix : prefixes) {
        SCOPED_TRACE(prefix);
        auto logger = std::make_shared<ostrim_test::RefusingLogger>(prefix);
        const auto before = OpenFds();
        try {
            // When a constructor throws, the destructor of the unfinished object normally does not
            // run. The failing start must therefore kill and reap the child and close the pipes
            // itself; otherwise the sleeper would live on for 600 seconds.
            CProcess process(kHelper, {"sleep", "600"}, {}, logger);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "logger refused");
        }
        EXPECT_TRUE(logger->Has("E Failed to execute [" + kHelper + "] | logger refused"));
        EXPECT_FALSE(ostrim_test::HasUnreapedChild());
        EXPECT_EQ(OpenFds(), before);
    }
}

TEST(Process, PipeCreationFailureLeavesNothingBehind) {
    // 0, 2 and 4 free descriptors: the first, second and third pipe fails.
    for (int free : {0, 2, 4}) {
        SCOPED_TRACE(free);
        auto logger = std::make_shared<RecordingLogger>();
        // Done before the descriptors are listed, so that anything opened once on first use is
        // part of `before` and does not use up the budget.
        ostrim_test::WarmUpWithoutBudget(logger);
        const auto before = OpenFds();
        // If the constructor does not throw, this text stays and makes the comparison below fail.
        std::string what = "no exception";
        {
            // The inner block ends the budget before the descriptors are listed again, so that
            // what it holds does not count as a leak.
            ostrim_test::FdBudget budget(free);
            try {
                CProcess process(kHelper, {"exit"}, {}, logger);
            } catch (const std::system_error& e) {
                what = e.what();
            }
        }
        EXPECT_EQ(OpenFds(), before);
        EXPECT_EQ(what, "Failed to create pipe: " + Errno(EMFILE));
        EXPECT_TRUE(logger->Has("E Failed to execute [" + kHelper +
                                "] | Failed to create pipe: " + Errno(EMFILE)));
        const auto lines = logger->Lines();
        // One more for the warm-up pipe.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "I Creating new pipe"), free / 2 + 2);
        EXPECT_FALSE(logger->HasPrefix("I Calling fork"));
    }
    EXPECT_FALSE(ostrim_test::HasUnreapedChild());
}

}  // namespace
