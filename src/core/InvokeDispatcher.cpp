/*
 * Keeps a table from numeric handles to stubs and carries out requests against it. Dispatch passes
 * a request to Route, which reads its handle and method, then either removes the stub or calls it;
 * a std::exception thrown on the way is written into the response. The lock covers table access
 * only and is not held while a stub runs.
 */
#include "ostrim/InvokeDispatcher.h"

#include <limits>
#include <stdexcept>

#include "ostrim/ApiException.h"

namespace ostrim {

namespace {

const char* const kNoObject = "Handle refers to a non-existing object";

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

InvokeDispatcher::InvokeDispatcher(const StubPtr& root, const SerializerPtr& serializer)
    : rootHandle_(0), serializer_(serializer) {
    // Done in the body because AddStub uses the lock and the table, which must be constructed
    // first.
    rootHandle_ = AddStub(root);
}

InvokeDispatcher::~InvokeDispatcher() = default;

std::uint64_t InvokeDispatcher::AddStub(const StubPtr& stub) {
    // An empty stub would sit under handle 0, which any handle text without
    // digits parses to; a request for it would then call through null.
    if (!stub) throw std::invalid_argument("Empty stub cannot be registered.");
    // The object's address serves as its handle, so registering the same stub twice yields one
    // entry, and a single Destroy removes it.
    auto handle = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(stub.get()));
    std::lock_guard<std::mutex> guard(lock_);
    stubs_[handle] = stub;
    return handle;
}

std::uint64_t InvokeDispatcher::GetRootHandle() const { return rootHandle_; }

// Skips blanks, takes an optional sign, then reads digits and ignores whatever follows: " 42x"
// gives 42, "abc" gives 0, and "-1" wraps to the largest 64-bit value.
std::uint64_t InvokeDispatcher::ParseHandle(const std::string& text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n && IsBlank(text[i])) ++i;
    bool negative = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    const std::uint64_t max = std::numeric_limits<unsigned long>::max();
    std::uint64_t value = 0;
    bool overflow = false;
    // Nineteen digits always fit; only from the twentieth on can the value
    // overflow, so only those pay for the check.
    for (std::size_t digits = 0; i < n && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
        const std::uint64_t digit = static_cast<std::uint64_t>(text[i] - '0');
        // Compared before multiplying, since the product could wrap unnoticed. For a 64-bit
        // maximum, 1844674407370955161 may still take a final 5, but a 6 sets the flag.
        if (digits >= 19 && value > (max - digit) / 10) overflow = true;
        value = value * 10 + digit;
    }
    // Overflow wins over the sign, and the wrapped value is discarded.
    if (overflow) return max;
    return negative ? 0 - value : value;
}

StubPtr InvokeDispatcher::FindStub(std::uint64_t handle) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = stubs_.find(handle);
    return it == stubs_.end() ? StubPtr() : it->second;
}

StubPtr InvokeDispatcher::Find(std::uint64_t handle) {
    StubPtr stub = FindStub(handle);
    if (!stub) throw std::runtime_error(kNoObject);
    return stub;
}

void InvokeDispatcher::Destroy(std::uint64_t handle) {
    StubPtr removed;  // released after the lock, so the destructor may re-enter
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = stubs_.find(handle);
        if (it == stubs_.end()) throw std::runtime_error(kNoObject);
        removed = std::move(it->second);
        stubs_.erase(it);
    }
}

void InvokeDispatcher::Route(const DataPtr& request, const DataPtr& response) {
    const std::uint64_t handle = ParseHandle(request->GetAttr("__handle"));
    const std::string method = request->GetAttr("__method");
    if (method == "__dtr") {
        Destroy(handle);
        return;
    }
    // This copy of the pointer keeps the stub alive during the call, even if another request
    // destroys its handle meanwhile.
    StubPtr stub = Find(handle);
    stub->Call(method, request, response, this);
}

void InvokeDispatcher::Dispatch(const DataPtr& request, const DataPtr& response) {
    try {
        Route(request, response);
    } catch (const ApiInternalError& e) {
        // Internal errors travel as a bare message under their own key, without involving the
        // serializer.
        response->AddSubObj("__api_internal_err")->SetAttr("msg", e.what());
    } catch (const std::exception& e) {
        serializer_->SerializeException(e, response->AddSubObj("__exception_obj"));
    }
}

}  // namespace ostrim
