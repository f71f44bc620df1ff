// Calls from a library back into the side that holds a stub. The serving side
// wraps its stub in a DllCallbackDispatcher, registers it with
// AddCallbackDispatcher and hands GetCallbackTable() and the handle over; the
// calling side wraps both in a DllCallbackInvoker. Requests and responses
// stay on the calling side: it registers them in its own data registry for
// the length of one call, and the stub reads and writes them through the
// calling side's data table.
// Ownership: the registry holds one reference to a published dispatcher until
// the DllCallbackInvoker's destructor releases the handle. Neither class has
// a lock; Invoke may run on several threads at once, and a stub may call back
// across the boundary on the same thread while it serves.
#ifndef OSTRIM_APIDLLCALLBACK_H
#define OSTRIM_APIDLLCALLBACK_H

#include <cstdint>
#include <memory>

#include "ostrim/ApiDllTypes.h"
#include "ostrim/IApiExceptionGenerator.h"
#include "ostrim/IApiExceptionSerializer.h"
#include "ostrim/IInvoker.h"
#include "ostrim/IStub.h"
#include "ostrim/InvokeDispatcher.h"
#include "ostrim/export.h"

namespace ostrim {

class OSTRIM_API DllCallbackDispatcher {
public:
    // `dataTable` is the calling side's table (filled by its FillVtable); it
    // is not owned and must stay valid while callbacks can arrive. The stub
    // becomes the root object of the dispatcher.
    DllCallbackDispatcher(const _ostrim_vtable_t* dataTable, const StubPtr& stub,
                          const SerializerPtr& serializer);
    // The embedded callback table lives inside this object.
    DllCallbackDispatcher(const DllCallbackDispatcher&) = delete;
    DllCallbackDispatcher& operator=(const DllCallbackDispatcher&) = delete;

    // Valid as long as the dispatcher lives.
    const _ostrim_callback_vtable_t* GetCallbackTable() const;
    std::uint64_t GetRootHandle();
    // Serves one callback on the calling side's trees, wrapped without
    // ownership: nothing is released on the calling side.
    void Dispatch(const _ostrim_handle_t* request, const _ostrim_handle_t* response);

private:
    const _ostrim_vtable_t* dataTable_;
    _ostrim_callback_vtable_t callbackTable_;
    InvokeDispatcher dispatcher_;
};

class OSTRIM_API DllCallbackInvoker : public IInvoker {
public:
    // Copies the three slots (`table` need not outlive the invoker) and takes
    // over `handle`; calls nothing.
    DllCallbackInvoker(const _ostrim_callback_vtable_t* table, const _ostrim_handle_t* handle,
                       const GeneratorPtr& generator);
    // The dispatcher handle has one owner.
    DllCallbackInvoker(const DllCallbackInvoker&) = delete;
    DllCallbackInvoker& operator=(const DllCallbackInvoker&) = delete;

    // A new, empty SimpleMapData; no call through the table.
    DataPtr CreateContainer() override;
    // Registers request and response for the call and removes both
    // registrations afterwards, whatever the outcome (a request that was
    // registered before loses that registration too). A call scope of the
    // calling thread (CallScope.h) is asked first: a cancelled token or a
    // passed deadline throws as there, and nothing is registered or called;
    // a release ("__dtr") is never refused by a scope and goes through with
    // the scope lifted. A stub that runs cannot be interrupted.
    DataPtr Invoke(const DataPtr& request) override;
    GeneratorPtr GetExceptionGenerator() const override;
    // Releases the dispatcher handle once; ignores the status.
    ~DllCallbackInvoker() override;

    std::uint64_t GetRootHandle();

private:
    _ostrim_callback_vtable_t table_;
    const _ostrim_handle_t* handle_;
    GeneratorPtr generator_;
};

// Registers a dispatcher for another library, which releases it with
// CallbackDispatcher_Dtr.
OSTRIM_API const _ostrim_handle_t* AddCallbackDispatcher(
    const std::shared_ptr<DllCallbackDispatcher>& dispatcher);
// Writes the three callback functions of this library instance into `table`.
OSTRIM_API void FillCallbackVtable(_ostrim_callback_vtable_t* table);

}  // namespace ostrim

#endif
