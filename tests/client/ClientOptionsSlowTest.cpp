// Options whose effect takes real time: the time limit and a grace period
// longer than the default.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "TestGenerator.h"
#include "ostrim/ApiClientInvoker.h"
#include "ostrim/TimeoutException.h"

namespace {

TEST(ClientOptionsSlow, TheTimeLimitBoundsEachMessage) {
    CApiClientInvoker::Options options;
    options.timeout = std::chrono::seconds(1);
    auto invoker = CApiClientInvoker::CreateByProcess(
        TEST_SERVER_PATH, {"serve"}, std::make_shared<ostrim_test::TestGenerator>(), options);
    ostrim::DataPtr request = invoker->CreateContainer();
    request->SetAttr("__handle", std::to_string(invoker->GetRootHandle()));
    request->SetAttr("__method", "stall");
    EXPECT_THROW(invoker->Invoke(request), ostrim::io::event::CTimeoutException);
}

// A clean-up of 1.5 s after the stop message: finished with a grace period
// of 10 s, where the default 1 s would have killed the server first.
TEST(ClientOptionsSlow, ALongerGracePeriodLetsTheCleanUpFinish) {
    const std::string marker =
        (std::filesystem::temp_directory_path() / ("ostrim-grace-" + std::to_string(getpid())))
            .string();
    std::filesystem::remove(marker);
    CApiClientInvoker::Options options;
    options.stopGrace = std::chrono::seconds(10);
    {
        auto invoker = CApiClientInvoker::CreateByProcess(
            OPTIONS_TEST_SERVER_PATH, {"cleanup", marker, "1500"},
            std::make_shared<ostrim_test::TestGenerator>(), options);
    }
    EXPECT_TRUE(std::filesystem::exists(marker));
    std::filesystem::remove(marker);
}

}  // namespace
