/*
 * Turns an error node into a thrown exception; Generate never returns normally.
 */
#include "TestGenerator.h"

#include <stdexcept>

namespace ostrim_test {

void TestGenerator::Generate(const ostrim::DataPtr& exceptionObj) const {
    throw std::runtime_error(exceptionObj->GetAttr("what"));
}

}  // namespace ostrim_test
