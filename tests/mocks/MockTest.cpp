// The generated GoogleMock class standing in for the interface: code that
// takes an AllFeatures& is tested without any server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "allfeatures_mock.h"

namespace {

namespace all = gentest::all;
using testing::Return;
using testing::Throw;

// Code under test: the total of a fresh cell and the value given, or -1 when
// the store fails.
std::int64_t AddToFreshCell(all::AllFeatures& api, std::int64_t by) {
    try {
        if (api.Fail(0, std::nullopt) != 0) return -1;
        std::shared_ptr<all::Cell> cell = api.NewCell(0);
        return cell->Add(by);
    } catch (const all::StoreError&) {
        return -1;
    }
}

TEST(GeneratedMock, StandsInForTheInterfaceAndItsObjects) {
    all::MockAllFeatures api;
    auto cell = std::make_shared<all::MockCell>();
    EXPECT_CALL(api, Fail(0, testing::Eq(std::nullopt))).WillOnce(Return(0));
    EXPECT_CALL(api, NewCell(0)).WillOnce(Return(cell));
    EXPECT_CALL(*cell, Add(5)).WillOnce(Return(5));
    EXPECT_EQ(AddToFreshCell(api, 5), 5);

    EXPECT_CALL(api, Fail(0, testing::_)).WillOnce(Throw(all::StoreError("down", 9)));
    EXPECT_CALL(api, NewCell).Times(0);
    EXPECT_EQ(AddToFreshCell(api, 5), -1);
}

// Every method is mocked, with the abstract class's exact signature: a map
// argument (a type with a comma) and a keyword-named method included.
TEST(GeneratedMock, EveryMethodIsMockable) {
    all::MockAllFeatures api;
    all::Sample sample;
    sample.scores["x"] = 1;
    EXPECT_CALL(api, Mirror(testing::Field(&all::Sample::scores, testing::SizeIs(1))))
        .WillOnce(testing::ReturnArg<0>());
    EXPECT_CALL(api, delete_("yes")).WillOnce(Return(true));
    all::AllFeatures& base = api;
    EXPECT_EQ(base.Mirror(sample).scores.at("x"), 1);
    EXPECT_TRUE(base.delete_("yes"));
}

}  // namespace
