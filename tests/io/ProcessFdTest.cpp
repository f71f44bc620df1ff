// Descriptors and children across many starts: nothing leaks, and no child
// inherits another child's pipes.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "FdCount.h"
#include "ProcessTestSupport.h"
#include "ostrim/Process.h"

namespace {

using ostrim_test::kHelper;
using ostrim_test::OpenFds;

std::set<int> InheritableFdsAbove2() {
    std::set<int> fds;
    for (int fd : OpenFds())
        if (fd > 2 && !(fcntl(fd, F_GETFD) & FD_CLOEXEC)) fds.insert(fd);
    return fds;
}

std::set<int> ParseFds(const std::string& text) {
    std::set<int> fds;
    std::istringstream in(text);
    for (int fd; in >> fd;) fds.insert(fd);
    return fds;
}

TEST(ProcessFds, LaterChildDoesNotInheritAnEarlierChildsPipes) {
    const auto inheritable = InheritableFdsAbove2();
    CProcess first(kHelper, {"echo"}, {}, nullptr);
    CProcess second(kHelper, {"fds"}, {}, nullptr);
    bool eof = false;
    const std::string listed = second.GetIoDev()->ReadRawText(0, eof);
    EXPECT_TRUE(second.GetExitCode());
    EXPECT_EQ(ParseFds(listed), inheritable) << "the second child holds: " << listed;
}

// The first child copies its input to its error output and ends with its
// input. Were its input's write end inherited by the second child, it would
// not end (and ReadErrorOut would not return) while the second one lives.
TEST(ProcessFds, ReadErrorOutDoesNotWaitForAnUnrelatedChild) {
    CProcess first(kHelper, {"stdin-to-stderr"}, {}, nullptr);
    std::optional<CProcess> second;
    second.emplace(kHelper, std::vector<std::string>{"wait-stdin"},
                   std::map<std::string, std::string>{}, nullptr);
    const auto io = first.GetIoDev();
    const std::string text = "to stderr";
    ASSERT_EQ(io->Write(reinterpret_cast<const unsigned char*>(text.data()), text.size()),
              text.size());
    io->CloseWriteEnd();
    auto errorOut = std::async(std::launch::async, [&first] { return first.ReadErrorOut(); });
    // Generous: only a child that never ends can miss it.
    if (errorOut.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "ReadErrorOut still blocked while the second child lives";
        second.reset();
    }
    EXPECT_EQ(errorOut.get(), text);
    EXPECT_TRUE(first.GetExitCode());
    EXPECT_TRUE(second && second->IsAlive());
}

TEST(ProcessFds, TwoHundredChildrenLeaveNoDescriptorAndNoZombie) {
    const auto before = OpenFds();
    for (int i = 0; i < 200; ++i) {
        SCOPED_TRACE(i);
        switch (i % 4) {
            case 0: {  // normal exit
                CProcess process(kHelper, {"exit"}, {}, nullptr);
                EXPECT_TRUE(process.GetExitCode());
                break;
            }
            case 1: {  // killed by the destructor
                CProcess process(kHelper, {"sleep", "600"}, {}, nullptr);
                break;
            }
            case 2: {  // failed exec
                CProcess process("/nonexistent/ostrim-helper", {}, {}, nullptr);
                EXPECT_EQ(process.GetExitCode().GetExitCode(), ENOENT);
                break;
            }
            default: {  // killed, then collected
                CProcess process(kHelper, {"sleep", "600"}, {}, nullptr);
                process.Terminate();
                EXPECT_EQ(process.GetExitCode().GetSignal(), SIGKILL);
                break;
            }
        }
    }
    EXPECT_EQ(OpenFds(), before);
    EXPECT_FALSE(ostrim_test::HasUnreapedChild());
}

}  // namespace
