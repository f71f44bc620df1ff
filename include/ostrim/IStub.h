// The server side of one object, implemented by generated code. The library
// holds stubs through std::shared_ptr and destroys one only by releasing its
// last reference, so that reference must destroy the whole object.
#ifndef OSTRIM_ISTUB_H
#define OSTRIM_ISTUB_H

#include <string>

#include "ostrim/IData.h"
#include "ostrim/export.h"

namespace ostrim {

class InvokeDispatcher;

class OSTRIM_API IStub {
public:
    // Reads the arguments from `request`, writes the results into `response`
    // and signals failure only by throwing. `dispatcher` is the one serving
    // the call: objects the method hands out are registered with AddStub.
    // Several threads may call the same stub at once.
    virtual void Call(const std::string& method, const DataPtr& request, const DataPtr& response,
                      InvokeDispatcher* dispatcher) = 0;
    virtual ~IStub();
};

using StubPtr = std::shared_ptr<IStub>;

}  // namespace ostrim

#endif
