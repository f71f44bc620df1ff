// The client-side counterpart of RecordingSerializer: throws
// std::runtime_error with the node's "what".
#ifndef OSTRIM_TESTS_TESTGENERATOR_H
#define OSTRIM_TESTS_TESTGENERATOR_H

#include "ostrim/IApiExceptionGenerator.h"

namespace ostrim_test {

class TestGenerator : public ostrim::IApiExceptionGenerator {
public:
    void Generate(const ostrim::DataPtr& exceptionObj) const override;
};

}  // namespace ostrim_test

#endif
