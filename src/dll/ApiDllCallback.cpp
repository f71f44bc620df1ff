// The callback direction: the serving side's dispatcher and its three table
// functions, and the calling side's invoker.
#include "ostrim/ApiDllCallback.h"

#include <stdexcept>

#include "Registries.h"
#include "TableFrame.h"
#include "ostrim/ApiDllExport.h"
#include "ostrim/ApiDllWrap.h"
#include "ostrim/CallScope.h"
#include "ostrim/SimpleMapData.h"
#include "scope/ReleaseCall.h"

namespace ostrim {

namespace {

using impl::CallbackRegistry;
using impl::RunTableFunction;

int Ostrim_CallbackDispatcher_Dtr(const _ostrim_handle_t* dispatcher) {
    return RunTableFunction([&] {
        std::shared_ptr<DllCallbackDispatcher> released = CallbackRegistry().Pop(dispatcher);
        released.reset();  // after the registry lock
    });
}

int Ostrim_CallbackDispatcher_GetRootHandle(const _ostrim_handle_t* dispatcher,
                                            unsigned long* root) {
    return RunTableFunction([&] {
        std::shared_ptr<DllCallbackDispatcher> object = CallbackRegistry().Get(dispatcher);
        impl::RequireNonNull(root);
        const unsigned long value = object->GetRootHandle();
        *root = value;
    });
}

// The request and response are the calling side's handles: they are handed
// on unchanged, not looked up here.
int Ostrim_CallbackDispatcher_Dispatch(const _ostrim_handle_t* dispatcher,
                                       const _ostrim_handle_t* request,
                                       const _ostrim_handle_t* response) {
    return RunTableFunction([&] {
        std::shared_ptr<DllCallbackDispatcher> object = CallbackRegistry().Get(dispatcher);
        object->Dispatch(request, response);
    });
}

// Holds one callback registration on the calling side and removes it when
// the call unwinds; Remove does the same but reports a vanished handle.
class Registration {
public:
    explicit Registration(const DataPtr& data) : handle_(AddData(data)) {}
    ~Registration() {
        if (handle_ == nullptr) return;
        try {
            RemoveData(handle_);
        } catch (...) {
            // Already gone: someone else released it; nothing left to undo.
        }
    }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

    const _ostrim_handle_t* Handle() const { return handle_; }
    void Remove() {
        const _ostrim_handle_t* handle = handle_;
        handle_ = nullptr;
        RemoveData(handle);
    }

private:
    const _ostrim_handle_t* handle_;
};

}  // namespace

DllCallbackDispatcher::DllCallbackDispatcher(const _ostrim_vtable_t* dataTable, const StubPtr& stub,
                                             const SerializerPtr& serializer)
    : dataTable_(dataTable), callbackTable_(), dispatcher_(stub, serializer) {
    FillCallbackVtable(&callbackTable_);
}

const _ostrim_callback_vtable_t* DllCallbackDispatcher::GetCallbackTable() const {
    return &callbackTable_;
}

std::uint64_t DllCallbackDispatcher::GetRootHandle() { return dispatcher_.GetRootHandle(); }

void DllCallbackDispatcher::Dispatch(const _ostrim_handle_t* request,
                                     const _ostrim_handle_t* response) {
    DataPtr req = std::make_shared<DataDllWrap>(dataTable_, request, false);
    DataPtr resp = std::make_shared<DataDllWrap>(dataTable_, response, false);
    dispatcher_.Dispatch(req, resp);
}

DllCallbackInvoker::DllCallbackInvoker(const _ostrim_callback_vtable_t* table,
                                       const _ostrim_handle_t* handle,
                                       const GeneratorPtr& generator)
    : table_(*table), handle_(handle), generator_(generator) {}

DllCallbackInvoker::~DllCallbackInvoker() { table_.CallbackDispatcher_Dtr(handle_); }

DataPtr DllCallbackInvoker::CreateContainer() { return DataPtr(new SimpleMapData()); }

DataPtr DllCallbackInvoker::Invoke(const DataPtr& request) {
    const scope::CReleaseCall release(request.get());
    CCallScope::CheckCurrent();
    DataPtr response = CreateContainer();
    Registration req(request);
    Registration resp(response);
    const int status = table_.CallbackDispatcher_Dispatch(handle_, req.Handle(), resp.Handle());
    // Response first, then request; if the first removal throws, the
    // request's registration is still removed on the way out.
    resp.Remove();
    req.Remove();
    if (status != 0) throw std::runtime_error("Internal API exception");
    return response;
}

GeneratorPtr DllCallbackInvoker::GetExceptionGenerator() const { return generator_; }

std::uint64_t DllCallbackInvoker::GetRootHandle() {
    unsigned long root = 0;
    if (table_.CallbackDispatcher_GetRootHandle(handle_, &root) != 0)
        throw std::runtime_error("Internal API exception");
    return root;
}

const _ostrim_handle_t* AddCallbackDispatcher(
    const std::shared_ptr<DllCallbackDispatcher>& dispatcher) {
    return CallbackRegistry().Push(dispatcher);
}

void FillCallbackVtable(_ostrim_callback_vtable_t* table) {
    table->CallbackDispatcher_Dtr = &Ostrim_CallbackDispatcher_Dtr;
    table->CallbackDispatcher_GetRootHandle = &Ostrim_CallbackDispatcher_GetRootHandle;
    table->CallbackDispatcher_Dispatch = &Ostrim_CallbackDispatcher_Dispatch;
}

}  // namespace ostrim

extern "C" void Ostrim_FillCallbackVtable(_ostrim_callback_vtable_t* table) {
    ostrim::FillCallbackVtable(table);
}
