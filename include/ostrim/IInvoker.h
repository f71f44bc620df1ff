// The client's handle on one transport to one server. Invokers never look
// into a response: turning its error entries into exceptions is the caller's
// work (see ThrowOnErrorEntries). Whether Invoke may run on several threads
// at once is stated by each implementation (all of the library's allow it).
#ifndef OSTRIM_IINVOKER_H
#define OSTRIM_IINVOKER_H

#include <memory>

#include "ostrim/IApiExceptionGenerator.h"
#include "ostrim/IData.h"
#include "ostrim/export.h"

namespace ostrim {

class OSTRIM_API IInvoker {
public:
    // A new, empty request tree of the kind this transport carries.
    virtual DataPtr CreateContainer() = 0;
    // Carries the request to the server and returns its response tree.
    virtual DataPtr Invoke(const DataPtr& request) = 0;
    virtual GeneratorPtr GetExceptionGenerator() const = 0;
    virtual ~IInvoker();
};

using InvokerPtr = std::shared_ptr<IInvoker>;

}  // namespace ostrim

#endif
