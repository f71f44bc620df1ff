// DataDllWrap and InvokerDllWrap: IData and IInvoker over another library's
// table, with the two sinks they hand to it.
#include "ostrim/ApiDllWrap.h"

#include <stdexcept>
#include <vector>

#include "ostrim/CallScope.h"
#include "scope/ReleaseCall.h"

namespace ostrim {

namespace {

const char* const kInternal = "Internal API exception";

// The sinks run inside the foreign library's code, which may be C: they must
// not unwind through it. A failure is recorded in the context instead and
// turned into an exception once the table call has returned.
struct CObjSink {
    std::vector<const _ostrim_handle_t*> handles;
    bool failed = false;

    static void Callback(void* context, const _ostrim_handle_t* handle) {
        auto* self = static_cast<CObjSink*>(context);
        try {
            self->handles.push_back(handle);
        } catch (...) {
            self->failed = true;
        }
    }

    // Every delivered handle carries a receipt of its own, so a call that
    // ends in failure gives back what it delivered.
    void GiveBack(const _ostrim_vtable_t* table) const {
        for (const _ostrim_handle_t* handle : handles) table->Data_Dtr(handle);
    }
    void Settle(const _ostrim_vtable_t* table, int status) const {
        if (status == 0 && !failed) return;
        GiveBack(table);
        throw std::runtime_error(kInternal);
    }
};

struct CStrSink {
    std::string value;
    bool failed = false;

    static void Callback(void* context, const char* value) {
        auto* self = static_cast<CStrSink*>(context);
        if (value == nullptr) {
            self->failed = true;
            return;
        }
        try {
            self->value = value;
        } catch (...) {
            self->failed = true;
        }
    }
};

void Check(int status) {
    if (status != 0) throw std::runtime_error(kInternal);
}

// If the shared ownership cannot be allocated, the wrapper is deleted at
// once and so releases the handle it was given.
DataPtr Wrap(const _ostrim_vtable_t* table, const _ostrim_handle_t* handle) {
    return DataPtr(new DataDllWrap(table, handle));
}

}  // namespace

DataDllWrap::DataDllWrap(const _ostrim_vtable_t* table, const _ostrim_handle_t* handle)
    : DataDllWrap(table, handle, true) {}

DataDllWrap::DataDllWrap(const _ostrim_vtable_t* table, const _ostrim_handle_t* handle, bool owning)
    : owning_(owning), table_(table), handle_(handle) {}

DataDllWrap::~DataDllWrap() {
    if (owning_ && handle_ != nullptr) table_->Data_Dtr(handle_);
}

const _ostrim_handle_t* DataDllWrap::GetHandle() const { return handle_; }

bool DataDllWrap::HasSubObj(const std::string& name) {
    int result = 0;
    Check(table_->Data_HasSubObj(handle_, name.c_str(), &result));
    return result == 1;
}

DataPtr DataDllWrap::AddSubObj(const std::string& name) {
    CObjSink sink;
    sink.Settle(table_, table_->Data_AddSubObj(handle_, name.c_str(), &sink, &CObjSink::Callback));
    if (sink.handles.size() != 1) {
        sink.GiveBack(table_);
        throw std::runtime_error("Internal APi error: invalid objects count.");
    }
    return Wrap(table_, sink.handles.front());
}

DataList DataDllWrap::GetSubObjs(const std::string& name) {
    CObjSink sink;
    sink.Settle(table_, table_->Data_GetSubObjs(handle_, name.c_str(), &sink, &CObjSink::Callback));
    DataList list;
    list.reserve(sink.handles.size());
    for (const _ostrim_handle_t* handle : sink.handles) list.push_back(Wrap(table_, handle));
    return list;
}

bool DataDllWrap::HasAttr(const std::string& name) {
    int result = 0;
    Check(table_->Data_HasAttr(handle_, name.c_str(), &result));
    return result == 1;
}

void DataDllWrap::SetAttr(const std::string& name, const std::string& value) {
    Check(table_->Data_SetAttr(handle_, name.c_str(), value.c_str()));
}

std::string DataDllWrap::GetAttr(const std::string& name) {
    CStrSink sink;
    Check(table_->Data_GetAttr(handle_, name.c_str(), &sink, &CStrSink::Callback));
    if (sink.failed) throw std::runtime_error(kInternal);
    return sink.value;
}

InvokerDllWrap::InvokerDllWrap(const _ostrim_vtable_t* table, const _ostrim_handle_t* handle,
                               const GeneratorPtr& generator)
    : generator_(generator), table_(table), handle_(handle) {}

InvokerDllWrap::~InvokerDllWrap() { table_->Invoker_Dtr(handle_); }

DataPtr InvokerDllWrap::CreateContainer() {
    const _ostrim_handle_t* container = nullptr;
    Check(table_->Invoker_CreateContainer(handle_, &container));
    return Wrap(table_, container);
}

DataPtr InvokerDllWrap::Invoke(const DataPtr& request) {
    // The other library may share this one's scopes: lifted across the call.
    const scope::CReleaseCall release(request.get());
    CCallScope::CheckCurrent();
    DataDllWrap* wrapped = CastContainer(request);
    const _ostrim_handle_t* response = nullptr;
    Check(table_->Invoker_Invoke(handle_, wrapped->GetHandle(), &response));
    return Wrap(table_, response);
}

GeneratorPtr InvokerDllWrap::GetExceptionGenerator() const { return generator_; }

std::uint64_t InvokerDllWrap::GetRootHandle() {
    unsigned long root = 0;
    Check(table_->Invoker_GetRootHandle(handle_, &root));
    return root;
}

DataDllWrap* InvokerDllWrap::CastContainer(const DataPtr& data) {
    auto* wrapped = dynamic_cast<DataDllWrap*>(data.get());
    if (wrapped == nullptr) throw std::runtime_error("Invalid API data container type.");
    return wrapped;
}

}  // namespace ostrim
