// The C++ client of one version of the end-to-end pair (SHOP_NEW: the new
// one) against the server of the other, over a child process: the calls
// that both versions declare all work exactly when `ostrim-gen check` finds
// nothing that breaks this direction.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "ostrim/ApiClientInvoker.h"
#include "shop.h"

namespace {

std::string Output(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

TEST(CompatEndToEnd, CallsWorkExactlyWhenTheCheckerSaysSo) {
    ::signal(SIGPIPE, SIG_IGN);
    auto invoker = CApiClientInvoker::CreateByProcess(
        PEER_SERVER, {}, shop::Shop::ExceptionGenerator(), CApiClientInvoker::Options());
    shop::ShopProxy api(invoker, invoker->GetRootHandle());
    std::vector<std::string> failed;
    auto call = [&](const char* name, auto&& body) {
        try {
            body();
        } catch (const std::exception& e) {
            failed.push_back(std::string(name) + ": " + e.what());
        }
    };
    shop::Item pen;
    pen.name = "pen";
#ifdef SHOP_NEW
    const char* direction = "new-client-old-server";
    call("Price", [&] { EXPECT_EQ(api.Price(pen, 5), 100); });
    call("Order", [&] { EXPECT_EQ(api.Order("pen", 2, "home"), 20); });
#else
    const char* direction = "old-client-new-server";
    call("Price", [&] { EXPECT_EQ(api.Price(pen), 100); });
    call("Order", [&] { EXPECT_EQ(api.Order("pen", 2), 20); });
#endif
    call("Ping", [&] { EXPECT_EQ(api.Ping(), "pong"); });
    pen.name = "gone";  // a declared error of both versions still arrives typed
#ifdef SHOP_NEW
    EXPECT_THROW(api.Price(pen, 0), shop::SoldOut);
#else
    EXPECT_THROW(api.Price(pen), shop::SoldOut);
#endif

    const std::string report = Output(std::string("'") + OSTRIM_GEN + "' check --format json '" +
                                      OLD_OIDL + "' '" + NEW_OIDL + "'");
    ASSERT_NE(report.find("\"version\":1"), std::string::npos) << report;
    const bool broken = report.find(std::string("\"") + direction + "\"") != std::string::npos;
    std::string failures;
    for (const auto& f : failed) failures += f + "\n";
    EXPECT_EQ(!failed.empty(), broken) << direction << "\n" << report << failures;
#ifndef SHOP_NEW
    // This pair breaks old clients on Order only, by its new argument.
    ASSERT_EQ(failed.size(), 1u) << failures;
    EXPECT_NE(failed[0].find("address"), std::string::npos) << failed[0];
#endif
}

}  // namespace
