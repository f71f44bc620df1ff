// ostrim-call against servers that never answer: the time limit ends the
// call with status 3 (within the limit plus one 5-second poll slice).
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "ToolRun.h"

namespace {

using ostrim_test::RunTool;

const std::string kTool = OSTRIM_CALL_PATH;
const std::string kTestServer = TEST_SERVER_PATH;

TEST(OstrimCallSlow, ACallThatNeverEndsTimesOut) {
    const auto start = std::chrono::steady_clock::now();
    const auto r =
        RunTool(kTool, {"--timeout", "1", "--method", "stall", "--", kTestServer, "serve"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ostrim-call: no answer from '" + kTestServer + "' within 1 s\n");
    // Ended long before a server that stalls for good would have let it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(OstrimCallSlow, AServerThatNeverHandsShakeTimesOut) {
    const auto r = RunTool(kTool, {"--timeout", "1", "--method", "x", "--", kTestServer, "silent"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err.rfind("ostrim-call: '" + kTestServer + "' did not start or hand shake: ", 0),
              0u)
        << r.err;
}

}  // namespace
