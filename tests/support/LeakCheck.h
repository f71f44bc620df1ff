// A fixture for tests that start processes: fails a test that leaves a
// descriptor open or a child unreaped.
#ifndef OSTRIM_TESTS_LEAKCHECK_H
#define OSTRIM_TESTS_LEAKCHECK_H

#include <gtest/gtest.h>

#include <set>

#include "FdCount.h"

namespace ostrim_test {

class LeakCheckedTest : public ::testing::Test {
protected:
    void TearDown() override {
        EXPECT_EQ(OpenFds(), fds_) << "a descriptor was left open";
        EXPECT_FALSE(HasUnreapedChild()) << "a child was left unreaped";
    }

private:
    std::set<int> fds_ = OpenFds();
};

}  // namespace ostrim_test

#endif
