// The server's table of live stubs, keyed by handle (the stub's address), and
// the routing of one request to one stub. Dispatch turns every failure derived
// from std::exception into an error entry of the response.
// Dispatch, AddStub and GetRootHandle may run on several threads at once. The
// table lock is held only for the table operation itself, never while a stub,
// a stub's destructor or the serializer runs, so stubs may re-enter.
#ifndef OSTRIM_INVOKEDISPATCHER_H
#define OSTRIM_INVOKEDISPATCHER_H

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "ostrim/IApiExceptionSerializer.h"
#include "ostrim/IData.h"
#include "ostrim/IStub.h"
#include "ostrim/export.h"

namespace ostrim {

class OSTRIM_API InvokeDispatcher {
public:
    // Registers `root` as AddStub does (so an empty one is refused);
    // `serializer` must not be empty.
    InvokeDispatcher(const StubPtr& root, const SerializerPtr& serializer);
    ~InvokeDispatcher();
    // The table's lock and entries belong to this one dispatcher.
    InvokeDispatcher(const InvokeDispatcher&) = delete;
    InvokeDispatcher& operator=(const InvokeDispatcher&) = delete;

    // Enters the stub under its address and returns that handle; an entry
    // with the same handle is replaced. An empty stub is refused with
    // std::invalid_argument.
    std::uint64_t AddStub(const StubPtr& stub);
    std::uint64_t GetRootHandle() const;
    // The stub registered under `handle`, or an empty pointer when there is
    // none. Generated stubs use it to find an object passed by reference.
    StubPtr FindStub(std::uint64_t handle);
    // Reads "__handle" and "__method" and calls the stub, or removes it for
    // "__dtr". Lets through only exceptions not derived from std::exception
    // and failures while the error entry itself is written.
    void Dispatch(const DataPtr& request, const DataPtr& response);

    // The handle text as `std::istream >> unsigned long` reads it: leading
    // blanks skipped, digits up to the first other character, 0 when there
    // are none, the largest value on overflow, a leading '-' negating.
    static std::uint64_t ParseHandle(const std::string& text);

private:
    StubPtr Find(std::uint64_t handle);
    void Destroy(std::uint64_t handle);
    void Route(const DataPtr& request, const DataPtr& response);

    std::mutex lock_;
    std::map<std::uint64_t, StubPtr> stubs_;
    std::uint64_t rootHandle_;
    SerializerPtr serializer_;
};

}  // namespace ostrim

#endif
