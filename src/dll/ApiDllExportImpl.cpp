// The handle registries of this library instance, the eleven data and
// invoker table functions, and the functions that fill the table.
#include "ostrim/ApiDllExport.h"

#include <string>
#include <utility>

#include "Registries.h"
#include "TableFrame.h"

namespace ostrim {
namespace impl {

// Internal linkage: every instance of the runtime, a copy linked statically
// into a plugin included, has its own set. Destroyed in reverse order of
// definition: callbacks first, then invokers, data last, so that objects
// released from the first two can still release their trees.
static ObjContainer<IData> g_datas;
static ObjContainer<InProcInvokerImpl> g_invokers;
static ObjContainer<DllCallbackDispatcher> g_callbacks;

// Gives other source files access to this instance's registry, whose variable has internal
// linkage.
ObjContainer<DllCallbackDispatcher>& CallbackRegistry() { return g_callbacks; }

// Every std::exception becomes the same status 1; its type and text are dropped.
int HandleErr(const std::exception&) noexcept { return 1; }

}  // namespace impl

namespace {

using impl::g_datas;
using impl::g_invokers;
using impl::RunTableFunction;

// Releases the handle, not necessarily the node: a child lives on through its parent's reference.
int Ostrim_Data_Dtr(const _ostrim_handle_t* data) {
    return RunTableFunction([&] {
        DataPtr released = g_datas.Pop(data);
        released.reset();  // after the registry lock, so the destructor may re-enter
    });
}

int Ostrim_Data_AddSubObj(const _ostrim_handle_t* data, const char* name, void* context,
                          _ostrim_handle_sink_t sink) {
    return RunTableFunction([&] {
        DataPtr child;
        {
            DataPtr object = g_datas.Get(data);
            const std::string key = impl::CopyName(name);
            // Checked before AddSubObj, so that a null sink leaves the tree unchanged.
            impl::RequireNonNull(sink);
            child = object->AddSubObj(key);
        }
        const _ostrim_handle_t* handle = g_datas.Push(child);
        // Drops the local reference before foreign code runs, leaving the child to the registry
        // and its parent.
        child.reset();
        sink(context, handle);
    });
}

int Ostrim_Data_GetSubObjs(const _ostrim_handle_t* data, const char* name, void* context,
                           _ostrim_handle_sink_t sink) {
    return RunTableFunction([&] {
        DataList children;
        {
            DataPtr object = g_datas.Get(data);
            const std::string key = impl::CopyName(name);
            impl::RequireNonNull(sink);
            children = object->GetSubObjs(key);
        }
        // Two children give two sink calls and an empty list gives none. Each handle stays
        // registered until Ostrim_Data_Dtr or RemoveData pops it.
        for (const DataPtr& child : children) sink(context, g_datas.Push(child));
    });
}

int Ostrim_Data_HasSubObj(const _ostrim_handle_t* data, const char* name, int* result) {
    return RunTableFunction([&] {
        DataPtr object = g_datas.Get(data);
        const std::string key = impl::CopyName(name);
        impl::RequireNonNull(result);
        // Held in a local, so *result is written only after the query has succeeded.
        const bool has = object->HasSubObj(key);
        *result = has ? 1 : 0;
    });
}

int Ostrim_Data_SetAttr(const _ostrim_handle_t* data, const char* name, const char* value) {
    return RunTableFunction([&] {
        // A null value is stored as an empty string; only the name goes through CopyName.
        const std::string text = value == nullptr ? std::string() : std::string(value);
        DataPtr object = g_datas.Get(data);
        const std::string key = impl::CopyName(name);
        object->SetAttr(key, text);
    });
}

int Ostrim_Data_GetAttr(const _ostrim_handle_t* data, const char* name, void* context,
                        _ostrim_string_sink_t sink) {
    return RunTableFunction([&] {
        std::string value;
        {
            DataPtr object = g_datas.Get(data);
            const std::string key = impl::CopyName(name);
            impl::RequireNonNull(sink);
            value = object->GetAttr(key);
        }
        // The pointer belongs to the local string, so a sink must copy the text before it returns.
        sink(context, value.c_str());
    });
}

int Ostrim_Data_HasAttr(const _ostrim_handle_t* data, const char* name, int* result) {
    return RunTableFunction([&] {
        DataPtr object = g_datas.Get(data);
        const std::string key = impl::CopyName(name);
        impl::RequireNonNull(result);
        const bool has = object->HasAttr(key);
        *result = has ? 1 : 0;
    });
}

// A call running on another thread holds its own reference, so the invoker lasts until that call
// ends.
int Ostrim_Invoker_Dtr(const _ostrim_handle_t* invoker) {
    return RunTableFunction([&] {
        std::shared_ptr<InProcInvokerImpl> released = g_invokers.Pop(invoker);
        released.reset();
    });
}

int Ostrim_Invoker_CreateContainer(const _ostrim_handle_t* invoker,
                                   const _ostrim_handle_t** container) {
    return RunTableFunction([&] {
        DataPtr created;
        {
            std::shared_ptr<InProcInvokerImpl> object = g_invokers.Get(invoker);
            impl::RequireNonNull(container);
            // The container goes into the data registry, so it outlives the invoker and is
            // released through Ostrim_Data_Dtr.
            created = object->CreateContainer();
        }
        *container = g_datas.Push(created);
    });
}

int Ostrim_Invoker_GetRootHandle(const _ostrim_handle_t* invoker, unsigned long* root) {
    return RunTableFunction([&] {
        std::shared_ptr<InProcInvokerImpl> object = g_invokers.Get(invoker);
        impl::RequireNonNull(root);
        const unsigned long value = object->GetRootHandle();
        *root = value;
    });
}

// Looks up both handles before the call and registers the answer as a new data handle for the
// caller to release; the request stays registered. A std::exception thrown by a stub arrives
// inside the answer, so the status alone does not tell whether the method succeeded.
int Ostrim_Invoker_Invoke(const _ostrim_handle_t* invoker, const _ostrim_handle_t* request,
                          const _ostrim_handle_t** response) {
    return RunTableFunction([&] {
        DataPtr answer;
        {
            DataPtr req = g_datas.Get(request);
            std::shared_ptr<InProcInvokerImpl> object = g_invokers.Get(invoker);
            impl::RequireNonNull(response);
            answer = object->Invoke(req);
        }
        *response = g_datas.Push(answer);
    });
}

}  // namespace

// Sets entries by field name, independent of their order in the struct. A field added to the table
// needs a line here, since nothing else in the table is touched.
void FillVtable(_ostrim_vtable_t* table) {
    table->Data_Dtr = &Ostrim_Data_Dtr;
    table->Data_AddSubObj = &Ostrim_Data_AddSubObj;
    table->Data_GetSubObjs = &Ostrim_Data_GetSubObjs;
    table->Data_HasSubObj = &Ostrim_Data_HasSubObj;
    table->Data_SetAttr = &Ostrim_Data_SetAttr;
    table->Data_GetAttr = &Ostrim_Data_GetAttr;
    table->Data_HasAttr = &Ostrim_Data_HasAttr;
    table->Invoker_Dtr = &Ostrim_Invoker_Dtr;
    table->Invoker_CreateContainer = &Ostrim_Invoker_CreateContainer;
    table->Invoker_GetRootHandle = &Ostrim_Invoker_GetRootHandle;
    table->Invoker_Invoke = &Ostrim_Invoker_Invoke;
}

const _ostrim_handle_t* AddData(const DataPtr& data) { return g_datas.Push(data); }

const _ostrim_handle_t* AddInvoker(const std::shared_ptr<InProcInvokerImpl>& invoker) {
    return g_invokers.Push(invoker);
}

// Runs outside RunTableFunction, so a failure reaches the C++ caller as an exception instead of a
// status.
void RemoveData(const _ostrim_handle_t* data) {
    DataPtr released = g_datas.Pop(data);
    released.reset();
}

}  // namespace ostrim

// C linkage keeps the name unmangled, so a host can look it up by its plain name.
extern "C" void Ostrim_FillVtable(_ostrim_vtable_t* table) { ostrim::FillVtable(table); }
