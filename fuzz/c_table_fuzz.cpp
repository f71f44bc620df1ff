// Arbitrary sequences of data and invoker table calls, with handles drawn
// from those handed out (one entry per delivery) and from garbage values.
// Every status is 0 or 1, every handle received is released once per
// delivery in the end, and then nothing handed out is still known and no
// tree or invoker is left alive.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "ostrim/ApiDllExport.h"
#include "ostrim/InProcInvokerImpl.h"
#include "ostrim/SimpleMapData.h"

namespace {

// Turns the fuzz input into up to 200 calls through a table filled by FillVtable and aborts with a
// message when a check fails. A run registers one tree and one invoker, then each step draws a
// handle and a call. The steps share the Pool: its vectors list the receipts still owed a release,
// its sets each handle ever received. A delivery adds a vector entry and a successful release
// removes one, so the closing loops know exactly what is left to release.
void Check(bool holds, const char* what) {
    if (holds) return;
    std::fprintf(stderr, "C table: %s\n", what);
    std::abort();
}

int Status(int status) {
    Check(status == 0 || status == 1, "status other than 0 or 1");
    return status;
}

int liveStubs = 0;

// Answers by writing into the response and, on "fail", by throwing.
class Stub : public ostrim::IStub {
public:
    Stub() { ++liveStubs; }
    ~Stub() override { --liveStubs; }
    void Call(const std::string& method, const ostrim::DataPtr& request,
              const ostrim::DataPtr& response, ostrim::InvokeDispatcher*) override {
        // "fail" throws before the response is touched. Other names fill it: a request with two
        // "arg" children gets "m" and two "r" children, each with x = "1".
        if (method == "fail") throw std::runtime_error("stub failed");
        response->SetAttr("m", method);
        const std::size_t args = request->GetSubObjs("arg").size();
        for (std::size_t i = 0; i < args; ++i) response->AddSubObj("r")->SetAttr("x", "1");
    }
};

class Serializer : public ostrim::IApiExceptionSerializer {
public:
    void SerializeException(const std::exception& e, const ostrim::DataPtr& node) override {
        node->SetAttr("what", e.what());
    }
};

using Handle = const _ostrim_handle_t*;

struct Pool {
    std::vector<Handle> data;      // one entry per receipt held
    std::vector<Handle> invokers;  // one entry per receipt held
    // Entries stay after a release, so Garbage can offer stale handles and the end of the run can
    // ask about each one again.
    std::set<Handle> everData;
    std::set<Handle> everInvokers;

    // The context arrives untyped and must be a Pool. A handle delivered twice gets two entries in
    // data but one in everData, since each delivery needs its own release.
    static void Sink(void* context, Handle handle) {
        auto* pool = static_cast<Pool*>(context);
        pool->data.push_back(handle);
        pool->everData.insert(handle);
    }
    static void StringSink(void*, const char* value) { Check(value != nullptr, "null string"); }
};

// The last choice may still be live, so a call with a "garbage" handle can succeed. Invoker calls
// draw from here too, and then a data handle can arrive where an invoker is expected.
Handle Garbage(FuzzedDataProvider& in, const Pool& pool) {
    static int local;
    switch (in.ConsumeIntegralInRange(0, 4)) {
        case 0:
            return nullptr;
        case 1:
            return reinterpret_cast<Handle>(std::uintptr_t{1});
        case 2:
            return reinterpret_cast<Handle>(~std::uintptr_t{0});
        case 3:
            return reinterpret_cast<Handle>(reinterpret_cast<std::uintptr_t>(&local) + 3);
        default:  // one handed out earlier, perhaps released by now
            if (pool.everData.empty()) return nullptr;
            return *std::next(pool.everData.begin(),
                              in.ConsumeIntegralInRange<std::size_t>(0, pool.everData.size() - 1));
    }
}

// An index into `list`, or -1 for a garbage handle.
long Pick(FuzzedDataProvider& in, const std::vector<Handle>& list) {
    // One draw in eight gives -1 even when good handles exist. The empty test comes first because
    // size() - 1 would wrap around on an empty list.
    if (list.empty() || in.ConsumeIntegralInRange(0, 7) == 0) return -1;
    return static_cast<long>(in.ConsumeIntegralInRange<std::size_t>(0, list.size() - 1));
}

// The result points into storage or is null, so the caller's string must outlive the call using
// it. Picks 0 to 5 are fixed names, 6 is random text, 7 is null.
const char* Name(FuzzedDataProvider& in, std::string& storage) {
    static const char* const kNames[] = {"arg", "a", "", "__handle", "__method", "kid"};
    const auto pick = in.ConsumeIntegralInRange<std::size_t>(0, 7);
    if (pick == 7) return nullptr;
    storage = pick < 6 ? kNames[pick] : in.ConsumeRandomLengthString(12);
    return storage.c_str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    _ostrim_vtable_t t;
    ostrim::FillVtable(&t);
    Pool pool;
    std::weak_ptr<ostrim::IData> own;
    {
        // The block drops the local owner, so from here on the tree lives only through its
        // registration; the weak pointer shows at the end whether it is gone.
        auto tree = std::make_shared<ostrim::SimpleMapData>();
        own = tree;
        Pool::Sink(&pool, ostrim::AddData(tree));
    }
    {
        auto invoker = std::make_shared<ostrim::InProcInvokerImpl>(
            std::make_shared<Stub>(), std::make_shared<Serializer>(), nullptr);
        // Entered by hand because Sink would file the handle under data, and the closing loop
        // would then pass it to Data_Dtr.
        const Handle handle = ostrim::AddInvoker(invoker);
        pool.invokers.push_back(handle);
        pool.everInvokers.insert(handle);
    }

    for (int step = 0; step < 200 && in.remaining_bytes() > 0; ++step) {
        const long d = Pick(in, pool.data);
        const Handle data = d < 0 ? Garbage(in, pool) : pool.data[d];
        std::string nameStorage, valueStorage;
        // 7 is neither 0 nor 1, so a HasSubObj or HasAttr that reports success without writing its
        // result is caught.
        int result = 7;
        switch (in.ConsumeIntegralInRange(0, 10)) {
            case 0:
                // The handle may come from Garbage and still be live, so the receipt is found by
                // value, not by the index d. One success removes one entry, even among duplicates.
                if (Status(t.Data_Dtr(data)) == 0) {
                    auto it = std::find(pool.data.begin(), pool.data.end(), data);
                    Check(it != pool.data.end(), "released a handle never received");
                    pool.data.erase(it);
                }
                break;
            case 1:
                Status(t.Data_AddSubObj(data, Name(in, nameStorage), &pool, Pool::Sink));
                break;
            case 2:
                Status(t.Data_GetSubObjs(data, Name(in, nameStorage), &pool, Pool::Sink));
                break;
            case 3:
                if (Status(t.Data_HasSubObj(data, Name(in, nameStorage), &result)) == 0)
                    Check(result == 0 || result == 1, "HasSubObj wrote another value");
                break;
            case 4: {
                // Name and value both consume input. Separate statements fix their order, which
                // C++ leaves open between the arguments of one call, so an input replays the same
                // way.
                const char* name = Name(in, nameStorage);
                valueStorage = in.ConsumeRandomLengthString(16);
                Status(
                    t.Data_SetAttr(data, name, in.ConsumeBool() ? valueStorage.c_str() : nullptr));
                break;
            }
            case 5:
                Status(t.Data_GetAttr(data, Name(in, nameStorage), nullptr, Pool::StringSink));
                break;
            case 6:
                if (Status(t.Data_HasAttr(data, Name(in, nameStorage), &result)) == 0)
                    Check(result == 0 || result == 1, "HasAttr wrote another value");
                break;
            default: {
                const long i = Pick(in, pool.invokers);
                const Handle invoker = i < 0 ? Garbage(in, pool) : pool.invokers[i];
                Handle out = nullptr;
                unsigned long root = 0;
                switch (in.ConsumeIntegralInRange(0, 3)) {
                    case 0:
                        if (Status(t.Invoker_Dtr(invoker)) == 0) {
                            auto it =
                                std::find(pool.invokers.begin(), pool.invokers.end(), invoker);
                            Check(it != pool.invokers.end(), "released an invoker never received");
                            pool.invokers.erase(it);
                        }
                        break;
                    case 1:
                        if (Status(t.Invoker_CreateContainer(invoker, &out)) == 0)
                            Pool::Sink(&pool, out);
                        break;
                    case 2:
                        Status(t.Invoker_GetRootHandle(invoker, &root));
                        break;
                    default:
                        if (Status(t.Invoker_Invoke(invoker, data, &out)) == 0)
                            Pool::Sink(&pool, out);
                        break;
                }
            }
        }
    }

    // One release per receipt: each must succeed, and afterwards nothing
    // handed out may still be known.
    for (Handle handle : pool.data) Check(Status(t.Data_Dtr(handle)) == 0, "a receipt was lost");
    for (Handle handle : pool.invokers)
        Check(Status(t.Invoker_Dtr(handle)) == 0, "an invoker receipt was lost");
    int result = 0;
    unsigned long root = 0;
    // Status 1 is required here: 0 would mean that a lookup still finds the handle after its last
    // receipt was released.
    for (Handle handle : pool.everData)
        Check(Status(t.Data_HasAttr(handle, "a", &result)) == 1, "a tree is still registered");
    for (Handle handle : pool.everInvokers)
        Check(Status(t.Invoker_GetRootHandle(handle, &root)) == 1,
              "an invoker is still registered");
    Check(own.expired(), "the first tree outlived its handles");
    Check(liveStubs == 0, "the invoker's stub outlived its handles");
    return 0;
}
