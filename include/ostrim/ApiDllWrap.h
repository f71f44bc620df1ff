// Another library's data tree and invoker, reached through its C table and
// presented as an ordinary IData and IInvoker. Every operation is one call
// through the foreign table; a failing status becomes std::runtime_error
// ("Internal API exception"). The foreign table is not owned and must outlive
// the wrappers. An owning DataDllWrap releases its handle once, when it is
// destroyed; an InvokerDllWrap always releases its invoker handle.
// The wrappers hold no lock and no mutable state: calls from several threads
// are as safe as the foreign table allows (one thread per data tree).
#ifndef OSTRIM_APIDLLWRAP_H
#define OSTRIM_APIDLLWRAP_H

#include <cstdint>
#include <string>

#include "ostrim/ApiDllTypes.h"
#include "ostrim/IApiExceptionGenerator.h"
#include "ostrim/IData.h"
#include "ostrim/IInvoker.h"
#include "ostrim/export.h"

namespace ostrim {

class OSTRIM_API DataDllWrap : public IData {
public:
    // Owning: the destructor releases `handle` through Data_Dtr.
    DataDllWrap(const _ostrim_vtable_t* table, const _ostrim_handle_t* handle);
    DataDllWrap(const _ostrim_vtable_t* table, const _ostrim_handle_t* handle, bool owning);
    // A copy would release the same foreign handle twice.
    DataDllWrap(const DataDllWrap&) = delete;
    DataDllWrap& operator=(const DataDllWrap&) = delete;

    // True only when the foreign side writes exactly 1.
    bool HasSubObj(const std::string& name) override;
    // Throws "Internal APi error: invalid objects count." unless the foreign
    // side delivers exactly one handle; what it did deliver is released.
    DataPtr AddSubObj(const std::string& name) override;
    // One new owning wrapper per delivered handle, in delivery order.
    DataList GetSubObjs(const std::string& name) override;
    bool HasAttr(const std::string& name) override;
    void SetAttr(const std::string& name, const std::string& value) override;
    // Empty when the foreign side succeeds without calling the sink.
    std::string GetAttr(const std::string& name) override;
    // Calls Data_Dtr only when owning and the handle is not null; ignores
    // the status.
    ~DataDllWrap() override;

    const _ostrim_handle_t* GetHandle() const;

private:
    bool owning_;
    const _ostrim_vtable_t* table_;
    const _ostrim_handle_t* handle_;
};

class OSTRIM_API InvokerDllWrap : public IInvoker {
public:
    // Takes over `handle`; calls nothing.
    InvokerDllWrap(const _ostrim_vtable_t* table, const _ostrim_handle_t* handle,
                   const GeneratorPtr& generator);
    // The invoker handle has one owner.
    InvokerDllWrap(const InvokerDllWrap&) = delete;
    InvokerDllWrap& operator=(const InvokerDllWrap&) = delete;

    // An owning DataDllWrap over a new foreign container.
    DataPtr CreateContainer() override;
    // `request` must be a DataDllWrap of the same foreign library (normally
    // from CreateContainer); the response is an owning DataDllWrap. A call
    // scope of the calling thread (CallScope.h) is asked before the foreign
    // call: a cancelled token or a passed deadline throws as there, and the
    // other library is not called; a release ("__dtr") is never refused by
    // a scope and goes through with the scope lifted. A call under way in
    // the other library cannot be interrupted.
    DataPtr Invoke(const DataPtr& request) override;
    GeneratorPtr GetExceptionGenerator() const override;
    // Calls Invoker_Dtr once, whatever the handle; ignores the status.
    ~InvokerDllWrap() override;

    std::uint64_t GetRootHandle();
    // Throws std::runtime_error("Invalid API data container type.") for an
    // empty pointer or a tree that is not a DataDllWrap.
    static DataDllWrap* CastContainer(const DataPtr& data);

private:
    GeneratorPtr generator_;
    const _ostrim_vtable_t* table_;
    const _ostrim_handle_t* handle_;
};

}  // namespace ostrim

#endif
