// Children started from several threads at once while other threads hold the
// locks a forked child could trip over: the allocator, a logger's mutex and
// the stderr stream. A child that touched any of them between fork and exec
// could hang for ever; the test's time limit (ctest) bounds that. And
// children started while another thread keeps changing the environment.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "FdCount.h"
#include "ProcessTestSupport.h"
#include "ostrim/Process.h"

namespace {

using ostrim_test::kHelper;

// Holds its mutex while it formats, as a real logger would.
class BusyLogger : public ostrim::ILogger {
public:
    void Info(const std::string& text) override {
        std::lock_guard<std::mutex> guard(lock_);
        last_ = text + std::to_string(++count_);
    }
    void Error(const std::string& text, const std::exception& e) override {
        std::lock_guard<std::mutex> guard(lock_);
        last_ = text + e.what();
        ++errors_;
    }
    int Errors() {
        std::lock_guard<std::mutex> guard(lock_);
        return errors_;
    }

private:
    std::mutex lock_;
    std::string last_;
    long count_ = 0;
    int errors_ = 0;
};

// Sends this process's stderr to /dev/null for the test, so that the noise
// threads can write to it freely.
class QuietStderr {
public:
    QuietStderr() : saved_(dup(STDERR_FILENO)) {
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(null, STDERR_FILENO);
        close(null);
    }
    ~QuietStderr() {
        dup2(saved_, STDERR_FILENO);
        close(saved_);
    }

private:
    int saved_;
};

TEST(ProcessThreads, StartingChildrenFromSeveralThreadsNeverDeadlocks) {
    constexpr int kStarters = 4;
    constexpr int kStartsEach = 25;
    constexpr int kNoisy = 3;
    auto logger = std::make_shared<BusyLogger>();
    QuietStderr quiet;
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};

    std::vector<std::thread> noise;
    for (int n = 0; n < kNoisy; ++n) {
        noise.emplace_back([&, n] {
            std::vector<std::unique_ptr<std::string>> blocks;
            for (long i = 0; !done.load(); ++i) {
                blocks.push_back(std::make_unique<std::string>(64 + (i % 512), 'n'));
                if (blocks.size() > 64) blocks.clear();
                logger->Info("noise ");
                std::fprintf(stderr, "noise %d %ld\n", n, i);
            }
        });
    }

    std::vector<std::thread> starters;
    for (int s = 0; s < kStarters; ++s) {
        starters.emplace_back([&, s] {
            for (int i = 0; i < kStartsEach; ++i) {
                // Odd starts fail in exec, so that the child writes its message.
                const bool fails = (i + s) % 2 == 1;
                CProcess process(fails ? "/nonexistent/ostrim-helper" : kHelper,
                                 {"stderr", "x", "3"}, {}, logger);
                const CProcessExitCode code = process.GetExitCode();
                const bool right = fails ? code.GetExitCode() == ENOENT
                                         : code.GetExitCode() == 3 && code.GetErrorText() == "x";
                if (!right) ++wrong;
            }
        });
    }
    for (auto& t : starters) t.join();
    done = true;
    for (auto& t : noise) t.join();

    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(logger->Errors(), 0);
    EXPECT_FALSE(ostrim_test::HasUnreapedChild());
}

// A program may set TZ, LANG or its own variables from any thread. The
// child must not read the live environment while it starts: a change that
// moves an entry under it made exec fail with EFAULT.
TEST(ProcessThreads, StartsBesideAThreadChangingTheEnvironmentAllSucceed) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers report it, rightly: the address sanitizer's realloc
    // moves the array at every setenv that adds a name.
    GTEST_SKIP() << "the copy of the environment races with setenv by design of the C library";
#endif
#if defined(OSTRIM_PORTABLE)
    // fork copies the parent's page tables, so fewer starts fit the test's
    // time; the parent's copy of the environment is the same code.
    constexpr int kStarts = 300;
#else
    constexpr int kStarts = 2000;
#endif
    // Every variable set once first, so that the C library's array has room
    // for all of them and is never moved while the start copies it (a
    // copy that reads a moved array would read freed memory): what is left
    // is entries set, replaced and shifted under a reader.
    for (int n = 0; n < 8; ++n) ::setenv(("OSTRIM_TEST_CHURN_" + std::to_string(n)).c_str(), "x", 1);
    ::setenv("OSTRIM_TEST_CHURN", "x", 1);
    std::atomic<bool> done{false};
    std::thread churn([&] {
        for (long i = 0; !done.load(); ++i) {
            ::setenv("OSTRIM_TEST_CHURN", std::to_string(i).c_str(), 1);
            ::setenv(("OSTRIM_TEST_CHURN_" + std::to_string(i % 8)).c_str(), "x", 1);
            ::unsetenv("OSTRIM_TEST_CHURN");
            ::unsetenv(("OSTRIM_TEST_CHURN_" + std::to_string((i + 4) % 8)).c_str());
        }
    });
    int failed = 0;
    std::string firstFailure;
    for (int i = 0; i < kStarts; ++i) {
        CProcess process(kHelper, {"exit"}, {}, nullptr);
        const CProcessExitCode code = process.GetExitCode();
        if (code.GetExitCode() != 0 && failed++ == 0) firstFailure = code.GetErrorText();
    }
    done = true;
    churn.join();
    for (int n = 0; n < 8; ++n) ::unsetenv(("OSTRIM_TEST_CHURN_" + std::to_string(n)).c_str());
    ::unsetenv("OSTRIM_TEST_CHURN");
    EXPECT_EQ(failed, 0) << firstFailure;
    EXPECT_FALSE(ostrim_test::HasUnreapedChild());
}

}  // namespace
