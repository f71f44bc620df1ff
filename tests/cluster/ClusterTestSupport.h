// What the cluster tests share: a fixture that makes a cluster per test
// process and checks that nothing is left behind, and waits for a condition
// within a bound.
#ifndef OSTRIM_TESTS_CLUSTER_CLUSTERTESTSUPPORT_H
#define OSTRIM_TESTS_CLUSTER_CLUSTERTESTSUPPORT_H

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "RecordingLogger.h"
#include "TestCluster.h"
#include "TestHosts.h"

namespace ostrim_test {

using Clock = std::chrono::steady_clock;

// Whether `condition` holds within `limit`, looked at every 100 ms.
inline bool Within(std::chrono::seconds limit, const std::function<bool()>& condition) {
    const auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

inline double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

template <int kNodes>
class ClusterTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ::signal(SIGPIPE, SIG_IGN);
        try {
            cluster_ = new TestCluster(kNodes);
        } catch (const std::exception& e) {
            fixtureError_ = e.what();
        }
    }
    static void TearDownTestSuite() {
        delete cluster_;
        cluster_ = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(cluster_, nullptr) << fixtureError_;
        if (!cluster_->SkipReason().empty()) GTEST_SKIP() << cluster_->SkipReason();
    }
    // No srun (nor a Slurm tool) of the library's left running here.
    void TearDown() override {
        if (cluster_ == nullptr || !cluster_->SkipReason().empty()) return;
        EXPECT_EQ(ChildrenExcept(cluster_->Pid()), std::vector<int>())
            << "a local process was left running";
    }
    // Every job and step gone, and nothing of ours running on any node.
    void ExpectNothingLeft() {
        EXPECT_TRUE(Within(std::chrono::seconds(30), [] { return cluster_->Jobs().empty(); }))
            << ::testing::PrintToString(cluster_->Jobs());
        for (const auto& node : cluster_->Nodes())
            EXPECT_TRUE(
                Within(std::chrono::seconds(30), [&] { return cluster_->Leftovers(node).empty(); }))
                << node.name << ": " << ::testing::PrintToString(cluster_->Leftovers(node));
    }
    const ClusterNode& Node(int i) const { return cluster_->Nodes().at(i); }

    static TestCluster* cluster_;
    static std::string fixtureError_;
    std::shared_ptr<RecordingLogger> logger_ = std::make_shared<RecordingLogger>();
};

template <int kNodes>
TestCluster* ClusterTest<kNodes>::cluster_ = nullptr;
template <int kNodes>
std::string ClusterTest<kNodes>::fixtureError_;

}  // namespace ostrim_test

#endif
