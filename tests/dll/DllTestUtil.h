// Helpers for the bridge tests: this instance's own tables, a registry probe,
// a loaded plugin, and catching a message.
#ifndef OSTRIM_TESTS_DLL_DLLTESTUTIL_H
#define OSTRIM_TESTS_DLL_DLLTESTUTIL_H

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "MessageOf.h"
#include "ostrim/ApiDllTypes.h"

namespace ostrim_test {

// This library instance's tables, filled once.
const _ostrim_vtable_t& OwnTable();
const _ostrim_callback_vtable_t& OwnCallbackTable();

// Whether `table`'s data registry holds `handle` (asked through the table).
bool KnownData(const _ostrim_vtable_t& table, const _ostrim_handle_t* handle);

template <class T>
const _ostrim_handle_t* HandleOf(T* object) {
    return reinterpret_cast<const _ostrim_handle_t*>(object);
}

// A shared library opened with RTLD_NOW | RTLD_LOCAL and closed when the
// object goes.
class LoadedLibrary {
public:
    explicit LoadedLibrary(const std::string& path);
    ~LoadedLibrary();
    LoadedLibrary(const LoadedLibrary&) = delete;
    LoadedLibrary& operator=(const LoadedLibrary&) = delete;

    template <class F>
    F Symbol(const char* name) const {
        return reinterpret_cast<F>(RawSymbol(name));
    }
    // dlclose now; returns whether the library is really gone from the process.
    bool Unload();

private:
    void* RawSymbol(const char* name) const;
    std::string path_;
    void* handle_;
};

// Lets a group of threads start together.
class StartGate {
public:
    void Wait();
    void Open();

private:
    std::mutex lock_;
    std::condition_variable cv_;
    bool open_ = false;
};

}  // namespace ostrim_test

#endif
