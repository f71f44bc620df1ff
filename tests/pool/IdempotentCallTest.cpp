/*
 * Queries IsMarked before, during and after the life of CIdempotentCall objects, which work as
 * scope guards: the constructor sets the mark and the destructor takes it away.
 */
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "ostrim/IdempotentCall.h"
#include "ostrim/SimpleMapData.h"

namespace {

using ostrim::CIdempotentCall;

// A mark names its request only, on its thread only, while it lives; marks
// nest and unwind innermost first.
TEST(IdempotentCall, MarksOneRequestOnOneThreadWhileItLives) {
    auto outer = std::make_shared<ostrim::SimpleMapData>();
    auto inner = std::make_shared<ostrim::SimpleMapData>();
    EXPECT_FALSE(CIdempotentCall::IsMarked(outer));
    // With no mark alive, a null request must not count as a match.
    EXPECT_FALSE(CIdempotentCall::IsMarked(nullptr));
    {
        CIdempotentCall markOuter(outer);
        EXPECT_TRUE(CIdempotentCall::IsMarked(outer));
        EXPECT_FALSE(CIdempotentCall::IsMarked(inner));
        {
            CIdempotentCall markInner(inner);
            EXPECT_TRUE(CIdempotentCall::IsMarked(inner));
            // The inner mark adds to the outer one and does not replace it.
            EXPECT_TRUE(CIdempotentCall::IsMarked(outer));
        }
        EXPECT_FALSE(CIdempotentCall::IsMarked(inner));
        EXPECT_TRUE(CIdempotentCall::IsMarked(outer));
        // Starts as true, so that only the other thread's answer can clear it.
        bool elsewhere = true;
        std::thread([&] { elsewhere = CIdempotentCall::IsMarked(outer); }).join();
        EXPECT_FALSE(elsewhere);
    }
    EXPECT_FALSE(CIdempotentCall::IsMarked(outer));
}

}  // namespace
