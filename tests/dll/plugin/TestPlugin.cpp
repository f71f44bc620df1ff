// A plugin with its own runtime copy. Its stub answers:
//   echo      x -> x, from = plugin name
//   sum       sub-objects "arg" with "v" -> sum, sub-object "detail" with count
//   relay     forwards {__method = inner, inner = inner2, x} to the peer invoker
//   callback  the same through the callback connection
//   where     the handles of the request and response it was given
//   throw_std / throw_int   throws a std::runtime_error / an int
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "PluginApi.h"
#include "ostrim/ApiDllCallback.h"
#include "ostrim/ApiDllExport.h"
#include "ostrim/ApiDllWrap.h"
#include "ostrim/IApiExceptionSerializer.h"
#include "ostrim/IStub.h"
#include "ostrim/InProcInvokerImpl.h"
#include "ostrim/SimpleMapData.h"

// Builds a shared library whose C entry points hand out a data table, invokers and callback
// dispatchers, all served by one kind of stub. Calls arrive at PluginStub, which answers by method
// name. Its relay and callback methods pass the call on through connections that the connect
// functions store and plugin_disconnect drops, shared under one mutex. Another entry point
// registers objects that report their own destruction to the host.
#define PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The lock guards both pointers. Each is null until its connect function has run, and again after
// plugin_disconnect.
struct Connections {
    std::mutex lock;
    std::shared_ptr<ostrim::InvokerDllWrap> peer;
    std::shared_ptr<ostrim::DllCallbackInvoker> callback;
};

Connections& Links() {
    static Connections links;
    return links;
}

// Returns a copy made under the lock, so a caller can use the connection after the lock is
// released, even if plugin_disconnect runs meanwhile. Throws if nothing is connected.
template <class T>
std::shared_ptr<T> Take(std::shared_ptr<T> Connections::*member) {
    std::lock_guard<std::mutex> guard(Links().lock);
    std::shared_ptr<T> link = Links().*member;
    if (!link) throw std::runtime_error("not connected");
    return link;
}

class Serializer : public ostrim::IApiExceptionSerializer {
public:
    // Keeps the message only. Forward reads this same "what" attribute when the answer from the
    // other side holds an exception.
    void SerializeException(const std::exception& e, const ostrim::DataPtr& node) override {
        node->SetAttr("what", e.what());
    }
};

// Gives the handle as a decimal number, so 0x100 becomes "256", or "local" when the data is not
// behind a table.
std::string HandleText(const ostrim::DataPtr& data) {
    auto* wrap = dynamic_cast<ostrim::DataDllWrap*>(data.get());
    if (wrap == nullptr) return "local";
    return std::to_string(reinterpret_cast<std::uintptr_t>(wrap->GetHandle()));
}

// Sends one call onwards and copies the answer back. The routing attributes move up one place:
// {inner = relay, inner2 = echo, x} is sent as {__method = relay, inner = echo, x}, and the next
// hop sends {__method = echo, x}. As inner2 is not sent on, a request can name two further hops at
// most.
void Forward(ostrim::IInvoker& invoker, std::uint64_t root, const ostrim::DataPtr& request,
             const ostrim::DataPtr& response) {
    // The container must come from the invoker being called, because a table wrapper refuses data
    // that is not wrapped.
    ostrim::DataPtr inner = invoker.CreateContainer();
    inner->SetAttr("__handle", std::to_string(root));
    inner->SetAttr("__method", request->GetAttr("inner"));
    if (request->HasAttr("inner2")) inner->SetAttr("inner", request->GetAttr("inner2"));
    inner->SetAttr("x", request->GetAttr("x"));
    ostrim::DataPtr answer = invoker.Invoke(inner);
    // A failure on the far side comes back as data, not as a C++ exception. It is thrown again
    // here, so that each hop reports it to its own caller.
    if (answer->HasSubObj("__exception_obj"))
        throw std::runtime_error(answer->GetSingleSubObj("__exception_obj")->GetAttr("what"));
    response->SetAttr("x", answer->GetAttr("x"));
    // An answer that was itself relayed has a "via" path, while a direct echo has only "from". If
    // B echoes, A answers "A>B", and a plugin C in front of A answers "C>A>B".
    const std::string from =
        answer->HasAttr("via") ? answer->GetAttr("via") : answer->GetAttr("from");
    response->SetAttr("via", std::string(OSTRIM_PLUGIN_NAME) + ">" + from);
}

class PluginStub : public ostrim::IStub {
public:
    void Call(const std::string& method, const ostrim::DataPtr& request,
              const ostrim::DataPtr& response, ostrim::InvokeDispatcher*) override {
        if (method == "echo") {
            response->SetAttr("x", request->GetAttr("x"));
            response->SetAttr("from", OSTRIM_PLUGIN_NAME);
        } else if (method == "sum") {
            long long sum = 0;
            // Kept in a variable because the count is needed after the loop: arguments 40 and 2
            // give sum "42" and count "2".
            ostrim::DataList args = request->GetSubObjs("arg");
            for (const auto& arg : args) sum += std::stoll(arg->GetAttr("v"));
            response->SetAttr("sum", std::to_string(sum));
            response->AddSubObj("detail")->SetAttr("count", std::to_string(args.size()));
        } else if (method == "relay") {
            // This local pointer keeps the connection alive until the forwarded call has returned.
            auto peer = Take(&Connections::peer);
            Forward(*peer, peer->GetRootHandle(), request, response);
        } else if (method == "callback") {
            auto callback = Take(&Connections::callback);
            Forward(*callback, callback->GetRootHandle(), request, response);
        } else if (method == "where") {
            response->SetAttr("req", HandleText(request));
            response->SetAttr("resp", HandleText(response));
        } else if (method == "throw_std") {
            throw std::runtime_error("boom");
        } else if (method == "throw_int") {
            // An int is not a std::exception, so it has no message and cannot reach
            // SerializeException as it is.
            throw 42;
        } else {
            throw std::runtime_error("no such method: " + method);
        }
    }
};

// Holds bare pointers, so the callback, its context and the text must all outlive the object that
// carries them.
struct Notifier {
    plugin_notify_t notify;
    void* context;
    const char* what;
    void operator()() const { notify(context, what); }
};

class TrackedStub : public PluginStub {
public:
    explicit TrackedStub(Notifier notifier) : notifier_(notifier) {}
    // The body runs before the members are destroyed, so notifier_ is still usable. The callback
    // must not throw, as destructors are noexcept by default.
    ~TrackedStub() override { notifier_(); }

private:
    Notifier notifier_;
};

class TrackedData : public ostrim::SimpleMapData {
public:
    explicit TrackedData(Notifier notifier) : notifier_(notifier) {}
    ~TrackedData() override { notifier_(); }

private:
    Notifier notifier_;
};

// Filled once, on first use, and kept in static storage, so the address given to the host stays
// the same while the plugin is loaded.
const _ostrim_vtable_t* Table() {
    static const _ostrim_vtable_t table = [] {
        _ostrim_vtable_t t;
        ostrim::FillVtable(&t);
        return t;
    }();
    return &table;
}

std::shared_ptr<ostrim::InProcInvokerImpl> NewInvoker(const ostrim::StubPtr& stub) {
    return std::make_shared<ostrim::InProcInvokerImpl>(stub, std::make_shared<Serializer>(),
                                                       nullptr);
}

}  // namespace

PLUGIN_EXPORT const _ostrim_vtable_t* plugin_table(void) { return Table(); }

PLUGIN_EXPORT const _ostrim_handle_t* plugin_new_invoker(void) {
    return ostrim::AddInvoker(NewInvoker(std::make_shared<PluginStub>()));
}

// Gives back two things that belong together: the table through the out parameter and the
// dispatcher's handle as the result.
PLUGIN_EXPORT const _ostrim_handle_t* plugin_publish_callback(
    const _ostrim_vtable_t* callerTable, const _ostrim_callback_vtable_t** table) {
    auto dispatcher = std::make_shared<ostrim::DllCallbackDispatcher>(
        callerTable, std::make_shared<PluginStub>(), std::make_shared<Serializer>());
    *table = dispatcher->GetCallbackTable();
    return ostrim::AddCallbackDispatcher(dispatcher);
}

PLUGIN_EXPORT void plugin_connect_peer(const _ostrim_vtable_t* table,
                                       const _ostrim_handle_t* invoker) {
    // The wrapper takes over the handle at once and releases it when its last owner lets go.
    auto peer = std::make_shared<ostrim::InvokerDllWrap>(table, invoker, nullptr);
    std::lock_guard<std::mutex> guard(Links().lock);
    Links().peer = peer;
}

PLUGIN_EXPORT void plugin_connect_callback(const _ostrim_callback_vtable_t* table,
                                           const _ostrim_handle_t* dispatcher) {
    auto callback = std::make_shared<ostrim::DllCallbackInvoker>(table, dispatcher, nullptr);
    std::lock_guard<std::mutex> guard(Links().lock);
    Links().callback = callback;
}

// Swaps both connections into locals under the lock and lets them die after it is released, so
// their release calls into the peer run without the lock held. A call still in progress has its
// own copy and finishes first.
PLUGIN_EXPORT void plugin_disconnect(void) {
    std::shared_ptr<ostrim::InvokerDllWrap> peer;
    std::shared_ptr<ostrim::DllCallbackInvoker> callback;
    {
        std::lock_guard<std::mutex> guard(Links().lock);
        peer.swap(Links().peer);
        callback.swap(Links().callback);
    }
}

// The returned handles are dropped, so the host cannot release these objects one by one. The
// callback and its context must stay valid for as long as they are registered.
PLUGIN_EXPORT void plugin_track(plugin_notify_t notify, void* context) {
    ostrim::AddData(std::make_shared<TrackedData>(Notifier{notify, context, "data"}));
    ostrim::AddInvoker(
        NewInvoker(std::make_shared<TrackedStub>(Notifier{notify, context, "invoker"})));
    // Uses the plugin's own table as the caller's, so no real peer is needed to register a
    // dispatcher.
    ostrim::AddCallbackDispatcher(std::make_shared<ostrim::DllCallbackDispatcher>(
        Table(), std::make_shared<TrackedStub>(Notifier{notify, context, "callback"}),
        std::make_shared<Serializer>()));
}
