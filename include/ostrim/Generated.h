// Support for the code that ostrim-gen emits: how each value is written to
// and read from a tree (Codec), the base of every generated proxy
// (ProxyBase) and stub (StubBase), and RemoteError for an error type that
// the client does not know. Header-only, so that the library's binary and
// its dependencies stay as they are; docs/idl.md describes the mapping
// that these codecs implement, and that other peers implement too.
//
// Generated code is its only intended user: the names in ostrim::gen may
// change with the generator, RemoteError stays.
//
// Threads: codecs and paths have no state; a proxy may be called from
// several threads at once when its invoker allows it (the library's do),
// except SetLogger, which belongs before the proxy is shared.
#ifndef OSTRIM_GENERATED_H
#define OSTRIM_GENERATED_H

// The revision of this header that emitted code was written for.
#define OSTRIM_GENERATED_SUPPORT 1

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "ostrim/ApiException.h"
#include "ostrim/CallScope.h"
#include "ostrim/IApiExceptionGenerator.h"
#include "ostrim/IApiExceptionSerializer.h"
#include "ostrim/IData.h"
#include "ostrim/IInvoker.h"
#include "ostrim/ILogger.h"
#include "ostrim/IStub.h"
#include "ostrim/InvokeDispatcher.h"
#include "ostrim/ServerPool.h"
#include "ostrim/base64.h"

namespace ostrim {

// An error whose "type" the client's generated code does not know (a newer
// server's, or "std::exception" for a failure that is no declared error):
// keeps the type name and the message.
class RemoteError : public ApiException {
public:
    RemoteError(std::string typeName, const std::string& message)
        : ApiException(message), typeName_(std::move(typeName)) {}
    // The "type" attribute of the error entry, as sent.
    const std::string& TypeName() const noexcept { return typeName_; }

private:
    std::string typeName_;
};

namespace gen {

class ProxyBase;

// Where a value sits, for messages: a chain of members and list indices
// that lives on the stack of the codec calls, turned into text only when
// something is wrong. The root says whose value it is
// ("Phonebook.Add: argument") and names the member.
class Path {
public:
    Path(const char* where, const char* name) : where_(where), name_(name) {}
    Path(const Path& parent, const char* name) : parent_(&parent), name_(name) {}
    Path(const Path& parent, std::size_t index) : parent_(&parent), index_(index) {}
    // Points at its parent: copies would outlive it.
    Path(const Path&) = delete;
    Path& operator=(const Path&) = delete;

    // "entry.phones[2]".
    std::string Text() const {
        std::string text = parent_ ? parent_->Text() : std::string();
        if (name_) {
            if (!text.empty()) text += '.';
            text += name_;
        } else {
            text += '[' + std::to_string(index_) + ']';
        }
        return text;
    }
    // "Phonebook.Add: argument 'entry.phones[2]'".
    std::string Describe() const {
        const Path* root = this;
        while (root->parent_) root = root->parent_;
        return std::string(root->where_) + " '" + Text() + "'";
    }

private:
    const Path* parent_ = nullptr;
    const char* where_ = nullptr;
    const char* name_ = nullptr;
    std::size_t index_ = 0;
};

[[noreturn]] inline void ThrowMissing(const Path& path) {
    throw ApiInternalError(path.Describe() + " is missing");
}
[[noreturn]] inline void ThrowInvalid(const Path& path, const char* type, const std::string& text) {
    throw ApiInternalError(path.Describe() + " is not a valid " + type + ": \"" + text + "\"");
}
[[noreturn]] inline void ThrowRepeated(const Path& path) {
    throw ApiInternalError(path.Describe() + " appears more than once");
}
[[noreturn]] inline void ThrowUnknownMethod(const char* interfaceName, const std::string& method) {
    throw ApiInternalError(std::string(interfaceName) + ": unknown method \"" + method + "\"");
}

// What a codec may need besides the tree: on the server the dispatcher
// (objects handed out are registered there, objects passed are found
// there), on the client the proxy whose call it is (objects handed out
// become proxies on its invoker).
struct Context {
    InvokeDispatcher* dispatcher = nullptr;
    const ProxyBase* proxy = nullptr;
};

// Text of the scalars that travel as attributes. Parse is strict and
// returns false for text that is not exactly a value.
template <class T>
struct Text;

template <>
struct Text<bool> {
    static constexpr const char* kName = "bool";
    static std::string Format(bool value) { return value ? "true" : "false"; }
    static bool Parse(const std::string& text, bool& out) {
        if (text == "true")
            out = true;
        else if (text == "false")
            out = false;
        else
            return false;
        return true;
    }
};

template <class Int>
struct IntegerText {
    static std::string Format(Int value) { return std::to_string(value); }
    static bool Parse(const std::string& text, Int& out) {
        // from_chars takes no '+', no blanks and, for unsigned types, no '-'.
        const char* begin = text.data();
        const char* end = begin + text.size();
        if (begin == end || (*begin == '-' && (std::is_unsigned<Int>::value || begin + 1 == end)))
            return false;
        const std::from_chars_result r = std::from_chars(begin, end, out);
        return r.ec == std::errc() && r.ptr == end;
    }
};

template <>
struct Text<std::int32_t> : IntegerText<std::int32_t> {
    static constexpr const char* kName = "i32";
};
template <>
struct Text<std::int64_t> : IntegerText<std::int64_t> {
    static constexpr const char* kName = "i64";
};
template <>
struct Text<std::uint64_t> : IntegerText<std::uint64_t> {
    static constexpr const char* kName = "u64";
};

template <>
struct Text<double> {
    static constexpr const char* kName = "f64";
    // The shortest text that reads back as the same value.
    static std::string Format(double value) {
        if (std::isnan(value)) return "nan";
        if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
        if (value == 0) return std::signbit(value) ? "-0" : "0";
        char buffer[32];
        const std::to_chars_result r = std::to_chars(buffer, buffer + sizeof buffer, value);
        return std::string(buffer, r.ptr);
    }
    static bool Parse(const std::string& text, double& out) {
        if (text == "nan") {
            out = std::numeric_limits<double>::quiet_NaN();
            return true;
        }
        if (text == "inf" || text == "-inf") {
            out = text[0] == '-' ? -std::numeric_limits<double>::infinity()
                                 : std::numeric_limits<double>::infinity();
            return true;
        }
        const char* begin = text.data();
        const char* end = begin + text.size();
        if (begin == end) return false;
        // Only decimal numbers: from_chars would also take "infinity" or "nan(1)".
        for (const char* p = begin; p != end; ++p) {
            const char c = *p;
            if (!((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' ||
                  c == 'E'))
                return false;
        }
        const std::from_chars_result r = std::from_chars(begin, end, out);
        return r.ec == std::errc() && r.ptr == end;
    }
};

template <>
struct Text<std::string> {
    static constexpr const char* kName = "string";
    static const std::string& Format(const std::string& value) { return value; }
    static bool Parse(const std::string& text, std::string& out) {
        out = text;
        return true;
    }
};

template <>
struct Text<std::vector<std::uint8_t>> {
    static constexpr const char* kName = "base64 text";
    static std::string Format(const std::vector<std::uint8_t>& value) {
        return ostrim::detail::toBase64(value.data(), value.size());
    }
    // Standard alphabet, padded to whole groups of four.
    static bool Parse(const std::string& text, std::vector<std::uint8_t>& out) {
        if (text.size() % 4 != 0 || !ostrim::detail::IsBase64(text)) return false;
        const std::size_t data = text.find('=');
        if (data != std::string::npos && text.size() - data > 2) return false;
        ostrim::detail::fromBase64(text, out);
        return true;
    }
};

// A string cannot carry a NUL byte through every tree: refused before it
// is written.
inline void CheckNoNul(const std::string& text, const Path& path) {
    if (std::memchr(text.data(), '\0', text.size()))
        throw std::invalid_argument(path.Describe() +
                                    " holds a NUL byte, which a string cannot carry: use bytes");
}

// How a value of type T is written as member `name` of a node, and read
// back. Read returns false when the member is absent (the caller decides
// whether that is an error or a default) and throws ApiInternalError when
// it is there but unreadable; ReadRequired throws for absent too.
template <class T, class Enable = void>
struct Codec;

// A value carried as one attribute.
template <class T>
struct AttributeCodec {
    static void Write(IData& node, const std::string& name, const T& value, Context&, const Path&) {
        node.SetAttr(name, Text<T>::Format(value));
    }
    static bool Read(IData& node, const std::string& name, T& out, Context&, const Path& path) {
        if (!node.HasAttr(name)) return false;
        const std::string text = node.GetAttr(name);
        if (!Text<T>::Parse(text, out)) ThrowInvalid(path, Text<T>::kName, text);
        return true;
    }
    static void ReadRequired(IData& node, const std::string& name, T& out, Context&,
                             const Path& path) {
        std::string text;
        try {
            text = node.GetAttr(name);
        } catch (const std::exception&) {
            if (!node.HasAttr(name)) ThrowMissing(path);
            throw;
        }
        if (!Text<T>::Parse(text, out)) ThrowInvalid(path, Text<T>::kName, text);
    }
};

template <>
struct Codec<bool> : AttributeCodec<bool> {};
template <>
struct Codec<std::int32_t> : AttributeCodec<std::int32_t> {};
template <>
struct Codec<std::int64_t> : AttributeCodec<std::int64_t> {};
template <>
struct Codec<std::uint64_t> : AttributeCodec<std::uint64_t> {};
template <>
struct Codec<double> : AttributeCodec<double> {};
template <>
struct Codec<std::vector<std::uint8_t>> : AttributeCodec<std::vector<std::uint8_t>> {};
template <>
struct Codec<std::string> : AttributeCodec<std::string> {
    static void Write(IData& node, const std::string& name, const std::string& value, Context&,
                      const Path& path) {
        CheckNoNul(value, path);
        node.SetAttr(name, value);
    }
    static bool Read(IData& node, const std::string& name, std::string& out, Context&,
                     const Path&) {
        if (!node.HasAttr(name)) return false;
        out = node.GetAttr(name);
        return true;
    }
    static void ReadRequired(IData& node, const std::string& name, std::string& out, Context&,
                             const Path& path) {
        try {
            out = node.GetAttr(name);
        } catch (const std::exception&) {
            if (!node.HasAttr(name)) ThrowMissing(path);
            throw;
        }
    }
};

// A value carried as one child node named `name`; `Self` writes and reads
// the child's members (WriteMembers, ReadMembers).
template <class T, class Self>
struct NodeCodec {
    static void Write(IData& node, const std::string& name, const T& value, Context& context,
                      const Path& path) {
        const DataPtr child = node.AddSubObj(name);
        Self::WriteMembers(*child, value, context, path);
    }
    static bool Read(IData& node, const std::string& name, T& out, Context& context,
                     const Path& path) {
        const DataList children = node.GetSubObjs(name);
        if (children.empty()) return false;
        if (children.size() > 1) ThrowRepeated(path);
        Self::ReadMembers(*children[0], out, context, path);
        return true;
    }
    static void ReadRequired(IData& node, const std::string& name, T& out, Context& context,
                             const Path& path) {
        if (!Read(node, name, out, context, path)) ThrowMissing(path);
    }
};

// list<T>: a child node, and in it one "item" node per element, in order,
// with the element as its member "value".
template <class T>
struct Codec<std::vector<T>> : NodeCodec<std::vector<T>, Codec<std::vector<T>>> {
    static void WriteMembers(IData& node, const std::vector<T>& value, Context& context,
                             const Path& path) {
        const std::string item = "item";
        const std::string member = "value";
        for (std::size_t i = 0; i < value.size(); ++i) {
            const Path at(path, i);
            Codec<T>::Write(*node.AddSubObj(item), member, value[i], context, at);
        }
    }
    static void ReadMembers(IData& node, std::vector<T>& out, Context& context, const Path& path) {
        const DataList items = node.GetSubObjs("item");
        const std::string member = "value";
        out.clear();
        out.reserve(items.size());
        for (std::size_t i = 0; i < items.size(); ++i) {
            const Path at(path, i);
            T element{};
            Codec<T>::ReadRequired(*items[i], member, element, context, at);
            out.push_back(std::move(element));
        }
    }
};

// map<K, V>: a child node, and in it one "entry" node per entry in
// ascending key order, with the key's text as attribute "key" and the
// value as member "value". A key given twice is refused.
template <class K, class V>
struct Codec<std::map<K, V>> : NodeCodec<std::map<K, V>, Codec<std::map<K, V>>> {
    static void WriteMembers(IData& node, const std::map<K, V>& value, Context& context,
                             const Path& path) {
        const std::string entry = "entry";
        const std::string key = "key";
        const std::string member = "value";
        std::size_t i = 0;
        for (const auto& pair : value) {
            const Path at(path, i++);
            const DataPtr child = node.AddSubObj(entry);
            Codec<K>::Write(*child, key, pair.first, context, at);
            Codec<V>::Write(*child, member, pair.second, context, at);
        }
    }
    static void ReadMembers(IData& node, std::map<K, V>& out, Context& context, const Path& path) {
        const DataList entries = node.GetSubObjs("entry");
        const std::string key = "key";
        const std::string member = "value";
        out.clear();
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const Path at(path, i);
            const Path keyPath(at, "key");
            K k{};
            Codec<K>::ReadRequired(*entries[i], key, k, context, keyPath);
            V v{};
            Codec<V>::ReadRequired(*entries[i], member, v, context, at);
            if (!out.emplace(std::move(k), std::move(v)).second)
                throw ApiInternalError(keyPath.Describe() + " repeats a key");
        }
    }
};

// optional<T>: no member at all when empty, else exactly as T.
template <class T>
struct Codec<std::optional<T>> {
    static void Write(IData& node, const std::string& name, const std::optional<T>& value,
                      Context& context, const Path& path) {
        if (value) Codec<T>::Write(node, name, *value, context, path);
    }
    static bool Read(IData& node, const std::string& name, std::optional<T>& out, Context& context,
                     const Path& path) {
        T value{};
        if (Codec<T>::Read(node, name, value, context, path))
            out = std::move(value);
        else
            out.reset();
        return true;
    }
    static void ReadRequired(IData& node, const std::string& name, std::optional<T>& out,
                             Context& context, const Path& path) {
        Read(node, name, out, context, path);
    }
};

// An enum as its value's wire name; E gives Text<E> (generated).
template <class E>
struct EnumCodec : AttributeCodec<E> {};

// --- objects --------------------------------------------------------------

// How a proxy relates to its server object: a borrowed one (the root)
// leaves it alone, an owned one (handed out by a method) releases it with
// "__dtr" when the proxy goes.
enum class Ownership { borrowed, owned };

// The base of every generated stub: the interface it serves, so that an
// object passed by handle can be checked against the interface expected.
class StubBase : public IStub {
public:
    // The qualified name of the interface ("acme.phone.Phonebook").
    virtual const char* InterfaceName() const noexcept = 0;
};

// The state every generated proxy shares: its invoker, its object's handle
// and whether it owns that object. Neither copyable nor movable: one proxy
// object releases its server object once; share it through shared_ptr.
class ProxyBase {
public:
    ProxyBase(InvokerPtr invoker, std::uint64_t handle, Ownership ownership)
        : invoker_(std::move(invoker)), handle_(handle), owned_(ownership == Ownership::owned) {
        if (!invoker_) throw std::invalid_argument("a proxy needs an invoker");
    }
    ProxyBase(const ProxyBase&) = delete;
    ProxyBase& operator=(const ProxyBase&) = delete;

    std::uint64_t GetHandle() const noexcept { return handle_; }
    const InvokerPtr& GetInvoker() const noexcept { return invoker_; }
    bool IsOwner() const noexcept { return owned_; }
    // Where a failed release is logged; proxies that this one hands out take
    // the same logger. An empty one logs nowhere.
    void SetLogger(LoggerPtr logger) { logger_ = std::move(logger); }
    const LoggerPtr& GetLogger() const noexcept { return logger_; }

protected:
    // Sends "__dtr" for an owned object; a failure is logged, never thrown.
    ~ProxyBase() {
        if (!owned_) return;
        try {
            const DataPtr request = NewRequest("__dtr");
            const DataPtr response = invoker_->Invoke(request);
            const GeneratorPtr generator = invoker_->GetExceptionGenerator();
            if (generator) ThrowOnErrorEntries(*response, *generator);
        } catch (const std::exception& e) {
            try {
                if (logger_)
                    logger_->Error(
                        "Releasing server object " + std::to_string(handle_) + " failed.", e);
            } catch (...) {
            }
        } catch (...) {
        }
    }

    DataPtr NewRequest(const char* method) const {
        const DataPtr request = invoker_->CreateContainer();
        request->SetAttr("__handle", std::to_string(handle_));
        request->SetAttr("__method", method);
        return request;
    }

    // Carries the request and throws what an error entry describes, with
    // the invoker's generator or, when it has none, the interface's own.
    DataPtr Invoke(const DataPtr& request, GeneratorPtr (*own)()) const {
        const DataPtr response = invoker_->Invoke(request);
        const GeneratorPtr generator = invoker_->GetExceptionGenerator();
        ThrowOnErrorEntries(*response, generator ? *generator : *own());
        return response;
    }

    // Objects live on one server, and a pool picks a server per call: a
    // method that hands out or takes an object needs a lease's invoker.
    void RefuseOnPool(const char* method) const {
        if (dynamic_cast<CServerPool*>(invoker_.get()))
            throw std::logic_error(
                std::string(method) +
                " hands out or takes an object, which lives on one server: call it "
                "through a lease's invoker (CServerPool::Acquire, Lease::GetInvoker), "
                "not on the pool");
    }

    Context ClientContext() const {
        Context context;
        context.proxy = this;
        return context;
    }

private:
    InvokerPtr invoker_;
    std::uint64_t handle_;
    bool owned_;
    LoggerPtr logger_;
};

// An interface reference: the object's handle in decimal. `Interface` is
// the abstract class, `Proxy` its proxy, `Stub` its stub (generated).
template <class Interface, class Proxy, class Stub>
struct ObjectCodec {
    static void Write(IData& node, const std::string& name, const std::shared_ptr<Interface>& value,
                      Context& context, const Path& path) {
        if (!value) throw std::invalid_argument(path.Describe() + " is an empty object reference");
        std::uint64_t handle = 0;
        if (context.dispatcher) {
            handle = context.dispatcher->AddStub(std::make_shared<Stub>(value));
        } else {
            const ProxyBase* proxy = dynamic_cast<const ProxyBase*>(value.get());
            if (!proxy)
                throw std::invalid_argument(
                    path.Describe() + " is no proxy: pass an object that the server handed out");
            handle = proxy->GetHandle();
        }
        node.SetAttr(name, std::to_string(handle));
    }
    static bool Read(IData& node, const std::string& name, std::shared_ptr<Interface>& out,
                     Context& context, const Path& path) {
        std::uint64_t handle = 0;
        if (!Codec<std::uint64_t>::Read(node, name, handle, context, path)) return false;
        Adopt(handle, out, context, path);
        return true;
    }
    static void ReadRequired(IData& node, const std::string& name, std::shared_ptr<Interface>& out,
                             Context& context, const Path& path) {
        std::uint64_t handle = 0;
        Codec<std::uint64_t>::ReadRequired(node, name, handle, context, path);
        Adopt(handle, out, context, path);
    }

private:
    static void Adopt(std::uint64_t handle, std::shared_ptr<Interface>& out, Context& context,
                      const Path& path) {
        if (context.dispatcher) {
            const StubPtr stub = context.dispatcher->FindStub(handle);
            if (!stub)
                throw ApiInternalError(path.Describe() + " names no live object (handle " +
                                       std::to_string(handle) + ")");
            const Stub* typed = dynamic_cast<const Stub*>(stub.get());
            if (!typed) {
                const StubBase* other = dynamic_cast<const StubBase*>(stub.get());
                throw ApiInternalError(path.Describe() + " names an object of interface " +
                                       (other ? other->InterfaceName() : "unknown") + ", not " +
                                       Stub::kInterfaceName);
            }
            out = typed->Implementation();
            return;
        }
        auto proxy = std::make_shared<Proxy>(context.proxy->GetInvoker(), handle, Ownership::owned);
        proxy->SetLogger(context.proxy->GetLogger());
        out = std::move(proxy);
    }
};

// How a declared error is written into an "__exception_obj" entry and
// thrown back from one (generated per error).
template <class E>
struct ErrorCodec;

// Writes the message and "type" of an error entry; the fields follow.
inline void WriteErrorHead(IData& node, const char* type, const std::exception& e) {
    node.SetAttr("type", type);
    node.SetAttr("message", e.what());
}

}  // namespace gen
}  // namespace ostrim

#endif
