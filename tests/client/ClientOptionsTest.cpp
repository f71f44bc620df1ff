// CreateByProcess with an options struct: each option reaches the server or
// the invoker, with real child processes.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>

#include "LeakCheck.h"
#include "RecordingLogger.h"
#include "TestGenerator.h"
#include "ostrim/ApiClientInvoker.h"
#include "ostrim/XmlData.h"

namespace {

const std::string kServer = OPTIONS_TEST_SERVER_PATH;

std::string Call(CApiClientInvoker& invoker, const std::string& method,
                 const std::string& name = "", const std::string& value = "") {
    ostrim::DataPtr request = invoker.CreateContainer();
    request->SetAttr("__handle", std::to_string(invoker.GetRootHandle()));
    request->SetAttr("__method", method);
    if (!name.empty()) request->SetAttr(name, value);
    return invoker.Invoke(request)->GetAttr("result");
}

// The what() of the exception nested in `e`, or "" when there is none.
std::string NestedWhat(const std::exception& e) {
    try {
        std::rethrow_if_nested(e);
    } catch (const std::exception& nested) {
        return nested.what();
    }
    return "";
}

std::shared_ptr<CApiClientInvoker> Start(const CApiClientInvoker::Options& options,
                                         const std::vector<std::string>& args = {}) {
    return CApiClientInvoker::CreateByProcess(
        kServer, args, std::make_shared<ostrim_test::TestGenerator>(), options);
}

using ClientOptions = ostrim_test::LeakCheckedTest;

TEST_F(ClientOptions, EnvironmentEntriesApplyOnTopOfTheInheritedOnes) {
    ::setenv("OSTRIM_OPTIONS_INHERITED", "kept", 1);
    ::setenv("OSTRIM_OPTIONS_REPLACED", "old", 1);
    CApiClientInvoker::Options options;
    options.environment = {{"OSTRIM_OPTIONS_ADDED", "42"}, {"OSTRIM_OPTIONS_REPLACED", "new"}};
    auto invoker = Start(options);
    EXPECT_EQ(Call(*invoker, "env", "name", "OSTRIM_OPTIONS_ADDED"), "42");
    EXPECT_EQ(Call(*invoker, "env", "name", "OSTRIM_OPTIONS_REPLACED"), "new");
    EXPECT_EQ(Call(*invoker, "env", "name", "OSTRIM_OPTIONS_INHERITED"), "kept");
    ::unsetenv("OSTRIM_OPTIONS_INHERITED");
    ::unsetenv("OSTRIM_OPTIONS_REPLACED");
}

TEST_F(ClientOptions, TheServerRunsInTheWorkingDirectory) {
    char pattern[] = "/tmp/ostrim-options-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string dir = std::filesystem::canonical(pattern).string();
    {
        CApiClientInvoker::Options options;
        options.workingDirectory = dir;
        auto invoker = Start(options);
        EXPECT_EQ(Call(*invoker, "cwd"), dir);
        // Without the option the server keeps the client's directory.
        auto plain = Start(CApiClientInvoker::Options());
        EXPECT_EQ(Call(*plain, "cwd"), std::filesystem::current_path().string());
    }
    std::filesystem::remove(dir);
}

// The child fails to change directory before exec: it ends with the errno
// as its status and says why on its standard error, as the other child
// steps do; the client reports a failed start.
TEST_F(ClientOptions, AMissingWorkingDirectoryEndsTheChildWithItsErrno) {
    auto logger = std::make_shared<ostrim_test::RecordingLogger>();
    CApiClientInvoker::Options options;
    options.workingDirectory = "/nonexistent/ostrim-dir";
    options.logger = logger;
    try {
        Start(options);
        FAIL() << "the start succeeded";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to read root handler");
        const std::string nested = NestedWhat(e);
        EXPECT_NE(nested.find("code: " + std::to_string(ENOENT)), std::string::npos) << nested;
        EXPECT_NE(nested.find("Failed to change directory to /nonexistent/ostrim-dir: No such "
                              "file or directory"),
                  std::string::npos)
            << nested;
    }
    EXPECT_TRUE(logger->HasPrefix("E Reading a root handler leaded to an exception."));
}

// The logger gets the library's lines and the server's stderr lines; the
// tail size bounds the error text kept for how the server ended.
TEST_F(ClientOptions, LoggerAndErrorTailReachTheProcess) {
    auto logger = std::make_shared<ostrim_test::RecordingLogger>();
    CApiClientInvoker::Options options;
    options.logger = logger;
    options.errorTail = 64;
    auto invoker = Start(options);
    EXPECT_THROW(Call(*invoker, "noise", "bytes", "1000"), std::exception);
    const auto exit = invoker->GetServerExit();
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->GetExitCode(), 5);
    const std::string& text = exit->GetErrorText();
    EXPECT_LE(text.size(), 64u);
    EXPECT_GE(text.size(), 5u);
    EXPECT_EQ(text.substr(text.size() - 5), "\nEND\n");
    EXPECT_TRUE(logger->HasPrefix("I Process " + kServer + " has been started."));
    EXPECT_TRUE(logger->HasPrefix("I [server "));
}

TEST_F(ClientOptions, GracePeriodAndRefusals) {
    CApiClientInvoker::Options options;
    EXPECT_EQ(options.stopGrace, CApiClientInvoker::kDefaultStopGrace);
    options.stopGrace = std::chrono::milliseconds(2500);
    auto invoker = Start(options);
    EXPECT_EQ(invoker->GetStopGracePeriod(), std::chrono::milliseconds(2500));
    invoker.reset();

    options.timeout = std::chrono::seconds(-1);
    EXPECT_THROW(Start(options), std::invalid_argument);
    options.timeout = std::chrono::seconds(5);
    options.environment = {{"A=B", "x"}};
    EXPECT_THROW(Start(options), std::invalid_argument);
}

}  // namespace
