/*
 * Supports the bridge tests with tables filled on first use, a registry probe, a dlopen wrapper
 * and a thread gate. Each table is a function-local static, so concurrent first calls fill it once
 * and later calls share it.
 */
#include "DllTestUtil.h"

#include <dlfcn.h>

#include <stdexcept>

#include "ostrim/ApiDllCallback.h"
#include "ostrim/ApiDllExport.h"

namespace ostrim_test {

const _ostrim_vtable_t& OwnTable() {
    static const _ostrim_vtable_t table = [] {
        _ostrim_vtable_t t{};
        ostrim::FillVtable(&t);
        return t;
    }();
    return table;
}

const _ostrim_callback_vtable_t& OwnCallbackTable() {
    static const _ostrim_callback_vtable_t table = [] {
        _ostrim_callback_vtable_t t{};
        ostrim::FillCallbackVtable(&t);
        return t;
    }();
    return table;
}

bool KnownData(const _ostrim_vtable_t& table, const _ostrim_handle_t* handle) {
    int result = 0;
    // Only the status counts: a known handle gives 0 even if the attribute is absent.
    return table.Data_HasAttr(handle, "", &result) == 0;
}

LoadedLibrary::LoadedLibrary(const std::string& path)
    : path_(path), handle_(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
    if (handle_ == nullptr) throw std::runtime_error(std::string("dlopen: ") + dlerror());
}

LoadedLibrary::~LoadedLibrary() { Unload(); }

bool LoadedLibrary::Unload() {
    if (handle_ != nullptr) {
        dlclose(handle_);
        // Keeps the destructor from closing a second time after an explicit Unload.
        handle_ = nullptr;
    }
    // RTLD_NOLOAD loads nothing and succeeds only if the library is still resident. Success adds a
    // reference, which is closed again below.
    void* still = dlopen(path_.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (still == nullptr) return true;
    dlclose(still);
    return false;
}

void* LoadedLibrary::RawSymbol(const char* name) const {
    void* symbol = dlsym(handle_, name);
    if (symbol == nullptr) throw std::runtime_error(std::string("dlsym: ") + name);
    return symbol;
}

void StartGate::Wait() {
    std::unique_lock<std::mutex> guard(lock_);
    cv_.wait(guard, [this] { return open_; });
}

void StartGate::Open() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Stays true, so threads that arrive late pass straight through.
        open_ = true;
    }
    cv_.notify_all();
}

}  // namespace ostrim_test
