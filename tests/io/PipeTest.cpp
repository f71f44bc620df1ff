/*
 * Checks which object owns a pipe's two descriptors as a CPipe is created, moved, detached, closed
 * and destroyed, and what it logs or throws on the way. The tests note descriptor numbers first,
 * because the getters return -1 once an end is given up, then ask the kernel whether those numbers
 * are still open. Several close a descriptor directly so that the pipe's own close fails with
 * EBADF. A recording logger shows what the destructor reports, as it logs failures instead of
 * throwing them.
 */
#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "ProcessTestSupport.h"
#include "RecordingLogger.h"
#include "ostrim/Pipe.h"

namespace {

using ostrim_test::RecordingLogger;

// Takes the read end first: "in" is the end the pipe reads from, "out" the one it writes to.
std::string FdsLine(int in, int out) {
    return "I New pipe fds: in(" + std::to_string(in) + "); out(" + std::to_string(out) + ")";
}

// Tells only that the number is in use, not by whom. Check it before anything else opens a
// descriptor, since the kernel hands out the lowest free number again.
bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Meaningful only for an open descriptor: on a closed one fcntl returns -1, which has the flag's
// bit set too.
bool IsCloseOnExec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// Writes and reads on one thread, so the text must fit in the pipe's buffer or Write would block
// with nobody reading.
std::string Transfer(CPipe& pipe, const std::string& text) {
    const auto* data = reinterpret_cast<const unsigned char*>(text.data());
    EXPECT_EQ(pipe.Write(data, text.size()), text.size());
    std::string back(text.size(), '\0');
    EXPECT_EQ(pipe.Read(reinterpret_cast<unsigned char*>(&back[0]), back.size()), text.size());
    return back;
}

TEST(Pipe, CreateLogsBothLinesAndMakesCloseOnExecEnds) {
    auto logger = std::make_shared<RecordingLogger>();
    CPipe pipe = CPipe::Create(logger);
    ASSERT_NE(pipe.GetReadFd(), -1);
    ASSERT_NE(pipe.GetWriteFd(), -1);
    // The whole log is compared, so an extra line fails the test as much as a missing one.
    EXPECT_EQ(logger->Lines(),
              (std::vector<std::string>{"I Creating new pipe",
                                        FdsLine(pipe.GetReadFd(), pipe.GetWriteFd())}));
    EXPECT_TRUE(IsCloseOnExec(pipe.GetReadFd()));
    EXPECT_TRUE(IsCloseOnExec(pipe.GetWriteFd()));
    EXPECT_EQ(Transfer(pipe, "bytes"), "bytes");
}

TEST(Pipe, CreateWithEmptyLoggerStillMakesAPipe) {
    CPipe pipe = CPipe::Create(nullptr);
    EXPECT_EQ(Transfer(pipe, "x"), "x");
}

TEST(Pipe, EmptyPipeClosesAndLogsNothingBeyondConstruction) {
    auto logger = std::make_shared<RecordingLogger>();
    {
        CPipe pipe(logger);
        EXPECT_EQ(pipe.GetReadFd(), -1);
        EXPECT_EQ(pipe.GetWriteFd(), -1);
        pipe.Close();
        pipe.Close();
    }
    // One line in total: neither the two Close calls nor the destructor, which has run by now, may
    // log for ends that are -1.
    EXPECT_EQ(logger->Lines(), std::vector<std::string>{FdsLine(-1, -1)});
}

TEST(Pipe, DestructionClosesHeldEndsButNotDetachedOnes) {
    int readFd, writeFd;
    {
        CPipe pipe = CPipe::Create(nullptr);
        readFd = pipe.GetReadFd();
        writeFd = pipe.GetWriteFd();
    }
    // Checked before the next Create, which may well be given the same two numbers.
    EXPECT_FALSE(IsOpen(readFd));
    EXPECT_FALSE(IsOpen(writeFd));
    {
        CPipe pipe = CPipe::Create(nullptr);
        readFd = pipe.GetReadFd();
        writeFd = pipe.GetWriteFd();
        // From here the test owns both descriptors and must close them itself, as it does at the
        // end.
        pipe.Detach();
        EXPECT_EQ(pipe.GetReadFd(), -1);
        EXPECT_EQ(pipe.GetWriteFd(), -1);
    }
    EXPECT_TRUE(IsOpen(readFd));
    EXPECT_TRUE(IsOpen(writeFd));
    close(readFd);
    close(writeFd);
}

TEST(Pipe, CloseWriteEndTwiceDoesNothingTheSecondTime) {
    CPipe pipe = CPipe::Create(nullptr);
    const int writeFd = pipe.GetWriteFd();
    pipe.CloseWriteEnd();
    EXPECT_EQ(pipe.GetWriteFd(), -1);
    EXPECT_FALSE(IsOpen(writeFd));
    // The first call left -1 behind, so this one has nothing to close. Closing the old number
    // again would fail with EBADF, or hit whatever had taken that number since.
    EXPECT_NO_THROW(pipe.CloseWriteEnd());
    unsigned char byte;
    EXPECT_EQ(pipe.Read(&byte, 1), 0u);  // end of stream once the only writer is gone
}

TEST(Pipe, FailedCloseKeepsTheDescriptorRecorded) {
    CPipe pipe = CPipe::Create(nullptr);
    const int readFd = pipe.GetReadFd();
    const int writeFd = pipe.GetWriteFd();
    close(readFd);  // behind the pipe's back
    try {
        // The read end is closed first and fails, so the exception leaves the write end open and
        // both numbers recorded.
        pipe.Close();
        ADD_FAILURE() << "no exception";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::error_code(EBADF, std::generic_category()));
        EXPECT_EQ(std::string(e.what()),
                  "Close fdIn(" + std::to_string(readFd) +
                      ") has failed.: " + std::generic_category().message(EBADF));
    }
    EXPECT_EQ(pipe.GetReadFd(), readFd);
    EXPECT_EQ(pipe.GetWriteFd(), writeFd);  // Close stopped at the read end
    EXPECT_TRUE(IsOpen(writeFd));
    // Without this the destructor would try both recorded numbers again, one of them already
    // closed.
    pipe.Detach();
    close(writeFd);
}

TEST(Pipe, MoveConstructionHandsOverEndsAndSharesTheLogger) {
    auto logger = std::make_shared<RecordingLogger>();
    CPipe source = CPipe::Create(logger);
    const int readFd = source.GetReadFd();
    const int writeFd = source.GetWriteFd();
    {
        CPipe target(std::move(source));
        EXPECT_EQ(source.GetReadFd(), -1);
        EXPECT_EQ(source.GetWriteFd(), -1);
        EXPECT_EQ(target.GetReadFd(), readFd);
        EXPECT_EQ(target.GetWriteFd(), writeFd);
        // Both closes fail in the destructor: it logs each and goes on.
        close(readFd);
        // Closed while target still records both numbers, so its destructor meets EBADF twice when
        // the scope ends.
        close(writeFd);
    }
    const std::string ebadf = std::generic_category().message(EBADF);
    const auto lines = logger->Lines();
    // Two lines from Create and two from the destructor, so the move itself logged nothing.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[2], "E CPipe destructor has failed. | Close fdIn(" + std::to_string(readFd) +
                            ") has failed.: " + ebadf);
    EXPECT_EQ(lines[3], "E CPipe destructor has failed. | Close fdOut(" + std::to_string(writeFd) +
                            ") has failed.: " + ebadf);
}

TEST(Pipe, MoveAssignmentExchangesEndsAndKeepsEachLogger) {
    auto targetLogger = std::make_shared<RecordingLogger>();
    auto sourceLogger = std::make_shared<RecordingLogger>();
    CPipe target = CPipe::Create(targetLogger);
    const int oldRead = target.GetReadFd();
    const int oldWrite = target.GetWriteFd();
    {
        CPipe source = CPipe::Create(sourceLogger);
        const int newRead = source.GetReadFd();
        const int newWrite = source.GetWriteFd();
        // Assignment swaps the ends rather than closing the target's old ones; those live on in
        // source until its destructor runs.
        target = std::move(source);
        EXPECT_EQ(target.GetReadFd(), newRead);
        EXPECT_EQ(target.GetWriteFd(), newWrite);
        EXPECT_EQ(source.GetReadFd(), oldRead);
        EXPECT_EQ(source.GetWriteFd(), oldWrite);
        close(oldRead);  // the source's destructor now fails on it and logs to its own logger
    }
    // The source's destructor failed on oldRead and still went on to close oldWrite.
    EXPECT_FALSE(IsOpen(oldWrite));
    // The source's logger has its two creation lines plus one failed close; the target's has its
    // creation lines alone, so loggers did not move with the ends.
    EXPECT_EQ(sourceLogger->Lines().size(), 3u);
    EXPECT_EQ(targetLogger->Lines().size(), 2u);

    CPipe& alias = target;
    const int read = target.GetReadFd();
    // Source and target are the same object here, and the ends must survive that.
    target = std::move(alias);
    EXPECT_EQ(target.GetReadFd(), read);
    EXPECT_EQ(Transfer(target, "still works"), "still works");
}

struct ErrorCase {
    const char* name;
    std::function<void(CPipe&)> call;
    const char* message;
};

TEST(Pipe, OperationsOnMissingEndsAreSystemErrors) {
    unsigned char byte = 0;
    const ErrorCase cases[] = {
        {"Read", [&](CPipe& p) { p.Read(&byte, 1); }, "Failed to read data"},
        {"Write", [&](CPipe& p) { p.Write(&byte, 1); }, "Failed to write data"},
        {"AttachToStdin", [](CPipe& p) { p.AttachToStdin(); }, "Failed to attach to stdin"},
        {"AttachToStdout", [](CPipe& p) { p.AttachToStdout(); }, "Failed to attach to stdout"},
        {"AttachToStderr", [](CPipe& p) { p.AttachToStderr(); }, "Failed to attach to stderr"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh pipe without ends for each case: every operation then works on descriptor -1,
        // and the system answers EBADF.
        CPipe pipe(nullptr);
        try {
            c.call(pipe);
            ADD_FAILURE() << "no exception";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), std::error_code(EBADF, std::generic_category()));
            EXPECT_EQ(std::string(e.what()),
                      std::string(c.message) + ": " + std::generic_category().message(EBADF));
        }
    }
}

// dup2 gives the standard descriptor without close-on-exec, so a child that
// attaches and then execs keeps it.
TEST(Pipe, AttachedStandardDescriptorsAreInheritable) {
    struct Target {
        int fd;
        std::function<void(CPipe&)> attach;
        bool readEnd;
    };
    const Target targets[] = {
        {STDIN_FILENO, [](CPipe& p) { p.AttachToStdin(); }, true},
        {STDOUT_FILENO, [](CPipe& p) { p.AttachToStdout(); }, false},
        {STDERR_FILENO, [](CPipe& p) { p.AttachToStderr(); }, false},
    };
    for (const auto& t : targets) {
        SCOPED_TRACE(t.fd);
        // Keeps the real standard descriptor alive under another number, since attaching replaces
        // it for the whole test process.
        const int saved = dup(t.fd);
        ASSERT_NE(saved, -1);
        CPipe pipe = CPipe::Create(nullptr);
        t.attach(pipe);
        // Read now, because the dup2 that restores the descriptor also clears its close-on-exec
        // flag.
        const bool cloexec = IsCloseOnExec(t.fd);
        char byte = 0;
        ssize_t moved;
        // The byte shows the direction: for stdin it enters at the pipe's write end and leaves at
        // descriptor 0; for the outputs it enters at the standard descriptor and leaves at the
        // pipe's read end.
        if (t.readEnd) {
            EXPECT_EQ(write(pipe.GetWriteFd(), "r", 1), 1);
            moved = read(t.fd, &byte, 1);
        } else {
            EXPECT_EQ(write(t.fd, "w", 1), 1);
            moved = read(pipe.GetReadFd(), &byte, 1);
        }
        // Restored before the checks below, so that their failure messages reach the real output
        // and not the pipe.
        dup2(saved, t.fd);
        close(saved);
        EXPECT_FALSE(cloexec);
        EXPECT_EQ(moved, 1);
        EXPECT_EQ(byte, t.readEnd ? 'r' : 'w');
        EXPECT_NE(pipe.GetReadFd(), -1);  // the pipe keeps its own descriptors
    }
}

TEST(Pipe, CreateFailsWhenNoDescriptorIsLeft) {
    auto logger = std::make_shared<RecordingLogger>();
    ostrim_test::WarmUpWithoutBudget(logger);
    std::string what;
    std::error_code code;
    {
        // A pipe takes two descriptors, so creation under a budget of 1 must fail. The results are
        // copied out and checked after the budget's scope has ended. Should nothing be thrown,
        // code stays empty and the first check fails.
        ostrim_test::FdBudget budget(1);
        try {
            CPipe::Create(logger);
        } catch (const std::system_error& e) {
            what = e.what();
            code = e.code();
        }
    }
    EXPECT_EQ(code, std::error_code(EMFILE, std::generic_category()));
    EXPECT_EQ(what, "Failed to create pipe: " + std::generic_category().message(EMFILE));
    // The announcement comes before the attempt, and no line with descriptor numbers may follow a
    // failed one.
    EXPECT_EQ(logger->Lines().back(), "I Creating new pipe");
}

}  // namespace
