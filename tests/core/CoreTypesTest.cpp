/*
 * Checks how the library's exceptions carry their text, how a chain of nested exceptions is
 * flattened into one string, and how error entries in a response tree turn back into C++
 * exceptions. The nesting tests build a chain with std::throw_with_nested and hand the caught
 * outer exception to DescribeException, which joins the texts from outside in with ": ". The last
 * two tests fill a SimpleMapData with an error entry and expect ThrowOnErrorEntries to throw, with
 * the generator argument supplying the exception or, when it stays silent, with ApiException as
 * the fallback.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "TestGenerator.h"
#include "ostrim/ApiException.h"
#include "ostrim/IApiExceptionGenerator.h"
#include "ostrim/ILogger.h"
#include "ostrim/SimpleMapData.h"
#include "ostrim/TimeoutException.h"

using ostrim::ApiException;
using ostrim::ApiInternalError;
using ostrim::io::event::CTimeoutException;

TEST(Exceptions, WhatIsTheMessageUpToItsFirstNul) {
    EXPECT_STREQ(ApiException("").what(), "");
    // The explicit length 5 puts the NUL and "cd" into the string; a plain literal would already
    // have ended at "ab". what() returns a C string, so the comparison stops at the NUL.
    EXPECT_STREQ(ApiException(std::string("ab\0cd", 5)).what(), "ab");
    ApiException original("copied");
    ApiException copy = original;
    EXPECT_STREQ(copy.what(), "copied");
    // Different pointers show that the copy has its own text and does not point into the original,
    // which may be destroyed first.
    EXPECT_NE(copy.what(), original.what());
}

TEST(Exceptions, TimeoutIsCaughtByEveryBase) {
    auto thrower = [] { throw CTimeoutException("Timeout exceeded."); };
    EXPECT_THROW(thrower(), ApiInternalError);
    EXPECT_THROW(thrower(), ApiException);
    try {
        thrower();
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Timeout exceeded.");
    }
}

// Each row builds a chain innermost first and throws the outermost.
TEST(Exceptions, DescribeExceptionReadsTheWholeNestedChain) {
    // The text is built inside the handler, while the exception and its nested causes are still
    // alive, and leaves as a string by value.
    auto describe = [](const std::function<void()>& thrower) {
        try {
            thrower();
        } catch (const std::exception& e) {
            return ostrim::DescribeException(e);
        }
        // Reached only if the thrower returns normally; this text matches none of the expected
        // strings, so the row fails instead of passing by accident.
        return std::string("nothing thrown");
    };
    EXPECT_EQ(describe([] { throw std::runtime_error("alone"); }), "alone");
    EXPECT_EQ(describe([] {
                  try {
                      throw std::runtime_error("inner");
                  } catch (...) {
                      // throw_with_nested captures the exception being handled at that moment, so
                      // it has to run inside the catch block; outside one there would be no cause
                      // to attach.
                      std::throw_with_nested(ApiException("outer"));
                  }
              }),
              "outer: inner");
    EXPECT_EQ(describe([] {
                  // Four levels of mixed types: "deepest" is thrown first and ends up last in the
                  // text. The timeout text brings its own full stop, hence ".: " in the expected
                  // result.
                  try {
                      try {
                          try {
                              throw std::logic_error("deepest");
                          } catch (...) {
                              std::throw_with_nested(std::runtime_error("middle"));
                          }
                      } catch (...) {
                          std::throw_with_nested(CTimeoutException("Timeout exceeded."));
                      }
                  } catch (...) {
                      std::throw_with_nested(std::runtime_error("top"));
                  }
              }),
              "top: Timeout exceeded.: middle: deepest");
    EXPECT_EQ(describe([] {
                  try {
                      // An int has no what(), so the chain ends with a fixed text in its place.
                      throw 42;
                  } catch (...) {
                      std::throw_with_nested(std::runtime_error("outer"));
                  }
              }),
              "outer: unknown exception");
    // An empty what() still keeps its place in the chain.
    EXPECT_EQ(describe([] {
                  try {
                      throw std::runtime_error("inner");
                  } catch (...) {
                      std::throw_with_nested(ApiException(""));
                  }
              }),
              ": inner");
}

// The type and the what() of the outer exception stay what a caller matches.
TEST(Exceptions, NestingKeepsTheOuterTypeAndText) {
    try {
        try {
            throw std::runtime_error("cause");
        } catch (...) {
            // What is thrown is an unnamed type derived from both ApiInternalError and
            // std::nested_exception, which is why the handler for ApiInternalError still matches.
            std::throw_with_nested(ApiInternalError("Failed to read string length"));
        }
    } catch (const ApiInternalError& e) {
        EXPECT_STREQ(e.what(), "Failed to read string length");
        EXPECT_EQ(ostrim::DescribeException(e), "Failed to read string length: cause");
    }
}

TEST(EmptyLogger, AcceptsAnythingAndLeavesItUntouched) {
    ostrim::CApiEmptyLogger logger;
    std::runtime_error error("untouched");
    logger.Info("line");
    logger.Error("context", error);
    EXPECT_STREQ(error.what(), "untouched");
}

TEST(ThrowOnErrorEntries, TurnsEachEntryIntoItsException) {
    ostrim_test::TestGenerator generator;
    ostrim::SimpleMapData clean;
    // An ordinary attribute is no error entry, so a response that holds just this must pass
    // without an exception.
    clean.SetAttr("result", "1");
    EXPECT_NO_THROW(ostrim::ThrowOnErrorEntries(clean, generator));

    ostrim::SimpleMapData internal;
    // AddSubObj returns the new child, so "msg" lands on the error entry and not on the response
    // itself.
    internal.AddSubObj("__api_internal_err")->SetAttr("msg", "broken");
    try {
        ostrim::ThrowOnErrorEntries(internal, generator);
        // Ends the test with a failure when nothing was thrown; an exception of another type would
        // pass the handler and fail the test as well.
        FAIL();
    } catch (const ApiInternalError& e) {
        EXPECT_STREQ(e.what(), "broken");
    }

    ostrim::SimpleMapData described;
    described.AddSubObj("__exception_obj")->SetAttr("what", "from the server");
    try {
        ostrim::ThrowOnErrorEntries(described, generator);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "from the server");
    }
}

TEST(ThrowOnErrorEntries, AGeneratorThatDoesNotThrowStillFails) {
    struct Silent : ostrim::IApiExceptionGenerator {
        // Returns normally, so the ApiException expected below has to come from
        // ThrowOnErrorEntries. Without that fallback a failed call would look like a successful
        // one.
        void Generate(const ostrim::DataPtr&) const override {}
    } silent;
    ostrim::SimpleMapData response;
    response.AddSubObj("__exception_obj");
    EXPECT_THROW(ostrim::ThrowOnErrorEntries(response, silent), ApiException);
}
