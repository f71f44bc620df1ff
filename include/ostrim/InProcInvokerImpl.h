// The transport for a server in the client's own process: Invoke hands the
// caller's request and a new in-memory response straight to the dispatcher
// on the calling thread. It is also the object that one shared library
// publishes to another through the C table (AddInvoker).
// Owns the dispatcher and through it every registered stub. No lock of its
// own: Invoke may run on several threads at once (the dispatcher locks its
// table); a request tree is used by one call at a time.
#ifndef OSTRIM_INPROCINVOKERIMPL_H
#define OSTRIM_INPROCINVOKERIMPL_H

#include <cstdint>

#include "ostrim/IApiExceptionGenerator.h"
#include "ostrim/IApiExceptionSerializer.h"
#include "ostrim/IInvoker.h"
#include "ostrim/IStub.h"
#include "ostrim/InvokeDispatcher.h"
#include "ostrim/export.h"

namespace ostrim {

class OSTRIM_API InProcInvokerImpl : public IInvoker {
public:
    // `root` and `serializer` go to the dispatcher; `generator` is what
    // GetExceptionGenerator hands to client code (it may be empty).
    InProcInvokerImpl(const StubPtr& root, const SerializerPtr& serializer,
                      const GeneratorPtr& generator);

    // A new, empty SimpleMapData.
    DataPtr CreateContainer() override;
    // The response comes back unchanged, error entries included. A call
    // scope of the calling thread (CallScope.h) is asked before the stub is
    // reached: a cancelled token or a passed deadline throws as there, and
    // the stub never runs. A release ("__dtr") is the exception: no scope
    // refuses it, so a proxy released while unwinding from a time-out
    // still frees its object, and an unknown handle comes back as an
    // "__exception_obj" entry as outside any scope. A stub that runs cannot
    // be interrupted: it ends when it returns, whatever the scope says
    // meanwhile.
    DataPtr Invoke(const DataPtr& request) override;
    GeneratorPtr GetExceptionGenerator() const override;
    ~InProcInvokerImpl() override;
    virtual std::uint64_t GetRootHandle();

    InvokeDispatcher& GetDispatcher();

private:
    InvokeDispatcher dispatcher_;
    GeneratorPtr generator_;
};

}  // namespace ostrim

#endif
