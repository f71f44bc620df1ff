/*
 * Holds the out-of-line destructors of the invoker and stub interfaces.
 */
#include "ostrim/IInvoker.h"
#include "ostrim/IStub.h"

namespace ostrim {

IInvoker::~IInvoker() = default;

IStub::~IStub() = default;

}  // namespace ostrim
