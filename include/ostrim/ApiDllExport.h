// The side of the shared-library bridge that owns the objects: the handle
// registries, and the functions that register objects and fill the data table
// with functions acting on this library instance's registries.
// A registry holds exactly one reference per registered object and counts
// receipts: every delivery of a handle adds one, every release takes one, and
// the registration goes with the last receipt; releasing drops only the
// registry's reference. All functions here may be called from any
// thread; a registry's lock is held only for its own map operation, never
// while an object is destroyed or called, so destructors and sinks may call
// back into the same registry.
#ifndef OSTRIM_APIDLLEXPORT_H
#define OSTRIM_APIDLLEXPORT_H

#include <pthread.h>

#include <cerrno>
#include <cstddef>
#include <exception>
#include <map>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "ostrim/ApiDllTypes.h"
#include "ostrim/IData.h"
#include "ostrim/InProcInvokerImpl.h"
#include "ostrim/export.h"

namespace ostrim {

// Maps handles (the objects' own addresses) to the objects. Unknown handles,
// null or garbage included, are only compared as numbers, never followed.
template <class T>
class ObjContainer {
public:
    ObjContainer() = default;
    // Registers `object` under its own address, or adds a receipt to its
    // registration: each holder of the handle (two listings of one child,
    // say) releases it once without cutting off the others. The registry
    // still holds one reference. An empty pointer is refused: the null
    // handle must stay unknown.
    const _ostrim_handle_t* Push(const std::shared_ptr<T>& object) {
        if (!object) throw std::invalid_argument("Null object cannot be registered.");
        const _ostrim_handle_t* key = reinterpret_cast<const _ostrim_handle_t*>(object.get());
        Lock lock(mutex_);
        Entry& entry = map_[key];
        if (entry.receipts == 0) entry.object = object;
        ++entry.receipts;
        return key;
    }
    // A new reference to the registered object; the entry stays.
    std::shared_ptr<T> Get(const _ostrim_handle_t* handle) const {
        Lock lock(mutex_);
        auto it = map_.find(handle);
        if (it == map_.end()) throw std::runtime_error("Invalid data container handle.");
        return it->second.object;
    }
    // Takes one receipt. With the last one the entry goes and its reference
    // is handed to the caller, who drops it after the lock is gone; before
    // that the caller gets a reference of its own.
    std::shared_ptr<T> Pop(const _ostrim_handle_t* handle) {
        Lock lock(mutex_);
        auto it = map_.find(handle);
        if (it == map_.end()) throw std::runtime_error("Invalid data container handle.");
        if (--it->second.receipts > 0) return it->second.object;
        std::shared_ptr<T> object = std::move(it->second.object);
        map_.erase(it);
        return object;
    }
    // Releases what is still registered, outside the lock and in rounds, so
    // that a destructor that registers or releases something here meets a
    // valid, empty map rather than one being torn down.
    ~ObjContainer() {
        for (;;) {
            Map drained;
            {
                Lock lock(mutex_);
                drained.swap(map_);
            }
            if (drained.empty()) break;
        }
    }
    // The registry is one per library instance, identified by its address.
    ObjContainer(const ObjContainer&) = delete;
    ObjContainer& operator=(const ObjContainer&) = delete;

private:
    struct Entry {
        std::shared_ptr<T> object;
        std::size_t receipts = 0;
    };
    using Map = std::map<const _ostrim_handle_t*, Entry>;

    class Lock {
    public:
        explicit Lock(pthread_mutex_t& mutex) : mutex_(mutex) {
            const int rc = pthread_mutex_lock(&mutex_);
            if (rc != 0)
                throw std::system_error(rc, std::generic_category(),
                                        "Failed to lock the handle registry");
        }
        ~Lock() { pthread_mutex_unlock(&mutex_); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pthread_mutex_t& mutex_;
    };

    // Default kind, statically initialised: no set-up call at load time.
    mutable pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
    Map map_;
};

// Writes the eleven data and invoker functions of this library instance into
// `table`. The library keeps no pointer to the table.
OSTRIM_API void FillVtable(_ostrim_vtable_t* table);
// Registers a tree in this instance's data registry and returns its handle.
OSTRIM_API const _ostrim_handle_t* AddData(const DataPtr& data);
// Registers an invoker for another library, which releases it with
// Invoker_Dtr.
OSTRIM_API const _ostrim_handle_t* AddInvoker(const std::shared_ptr<InProcInvokerImpl>& invoker);
// Drops the data registry's reference; throws std::runtime_error("Invalid
// data container handle.") for a handle it does not hold.
OSTRIM_API void RemoveData(const _ostrim_handle_t* data);

namespace impl {
// The one place where a caught exception becomes a status: always 1.
OSTRIM_API int HandleErr(const std::exception& e) noexcept;
}  // namespace impl

}  // namespace ostrim

#endif
