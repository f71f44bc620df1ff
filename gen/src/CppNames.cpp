#include "CppNames.h"

#include <fmt/format.h>

#include <map>

namespace ostrim_gen {

namespace {

const std::set<std::string>& Reserved() {
    static const std::set<std::string> words = {
        // Keywords through C++20, and the alternative tokens.
        "alignas", "alignof", "and", "and_eq", "asm", "auto", "bitand", "bitor", "bool", "break",
        "case", "catch", "char", "char8_t", "char16_t", "char32_t", "class", "compl", "concept",
        "const", "consteval", "constexpr", "constinit", "const_cast", "continue", "co_await",
        "co_return", "co_yield", "decltype", "default", "delete", "do", "double", "dynamic_cast",
        "else", "enum", "explicit", "export", "extern", "false", "float", "for", "friend", "goto",
        "if", "inline", "int", "long", "mutable", "namespace", "new", "noexcept", "not", "not_eq",
        "nullptr", "operator", "or", "or_eq", "private", "protected", "public", "register",
        "reinterpret_cast", "requires", "return", "short", "signed", "sizeof", "static",
        "static_assert", "static_cast", "struct", "switch", "template", "this", "thread_local",
        "throw", "true", "try", "typedef", "typeid", "typename", "union", "unsigned", "using",
        "virtual", "void", "volatile", "wchar_t", "while", "xor", "xor_eq",
        // Identifiers with a special meaning, and macros of the C and POSIX
        // headers that the emitted code includes.
        "final", "override", "import", "module", "NULL", "EOF", "errno", "assert", "stdin",
        "stdout", "stderr", "unix", "linux", "major", "minor", "makedev", "BUFSIZ", "offsetof",
        "setjmp", "va_arg", "INT32_MAX", "INT32_MIN", "INT64_MAX", "INT64_MIN", "UINT64_MAX",
        // Namespaces the emitted code names.
        "std", "ostrim"};
    return words;
}

// Locals and members of the emitted proxies and stubs that an argument name
// must not hide.
const std::set<std::string>& ParamTaken() {
    static const std::set<std::string> names = {
        "request",    "response", "context",        "scope",           "result",
        "dispatcher", "method",   "implementation", "implementation_", "invoker_",
        "handle_",    "owned_",   "logger_",        "idempotent"};
    return names;
}

// Members that the emitted interface classes and proxies have themselves.
const std::set<std::string>& MethodTaken() {
    static const std::set<std::string> names = {"ExceptionSerializer",
                                                "ExceptionGenerator",
                                                "GetHandle",
                                                "GetInvoker",
                                                "SetLogger",
                                                "GetLogger",
                                                "IsOwner",
                                                "NewRequest",
                                                "Invoke",
                                                "RefuseOnPool",
                                                "ClientContext"};
    return names;
}

// What std::exception and ostrim::ApiException have, for error members.
const std::set<std::string>& ErrorTaken() {
    static const std::set<std::string> names = {"what"};
    return names;
}

}  // namespace

CppNames::CppNames(const Model& model) : model_(model) {
    for (const auto& entry : model.declarations) typeNames_.insert(TypeName(entry.first));
}

std::string CppNames::Escape(const std::string& name) {
    std::string result;
    // Reserved identifiers: a leading '_', or "__" anywhere.
    if (!name.empty() && name[0] == '_') result = "x";
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '_' && i + 1 < name.size() && name[i + 1] == '_') {
            result += "_0";
            continue;
        }
        result += name[i];
    }
    if (Reserved().count(result)) result += '_';
    return result;
}

std::string CppNames::Escape(const std::string& name, const std::set<std::string>& taken) {
    std::string result = Escape(name);
    if (taken.count(result)) result += '_';
    return result;
}

std::string CppNames::Namespace(const std::string& package) {
    std::string result;
    std::size_t start = 0;
    while (!package.empty() && start <= package.size()) {
        std::size_t dot = package.find('.', start);
        if (dot == std::string::npos) dot = package.size();
        if (!result.empty()) result += "::";
        result += Escape(package.substr(start, dot - start));
        start = dot + 1;
    }
    return result;
}

std::string CppNames::TypeName(const std::string& qualifiedName) const {
    const std::size_t dot = qualifiedName.rfind('.');
    return Escape(dot == std::string::npos ? qualifiedName : qualifiedName.substr(dot + 1));
}

std::string CppNames::Type(const std::string& qualifiedName, const std::string& fromPackage) const {
    const File* file = model_.FileOf(qualifiedName);
    const std::string package = file ? file->package : "";
    if (package == fromPackage) return TypeName(qualifiedName);
    const std::string ns = Namespace(package);
    return ns.empty() ? "::" + TypeName(qualifiedName) : "::" + ns + "::" + TypeName(qualifiedName);
}

std::string CppNames::Field(const std::string& name) const {
    // A member named like a type would change what that type's name means
    // in the members after it.
    std::set<std::string> taken = typeNames_;
    taken.insert(ErrorTaken().begin(), ErrorTaken().end());
    return Escape(name, taken);
}

std::string CppNames::Param(const std::string& name) const {
    std::set<std::string> taken = typeNames_;
    taken.insert(ParamTaken().begin(), ParamTaken().end());
    return Escape(name, taken);
}

std::string CppNames::Method(const std::string& name, const std::string& interfaceName) const {
    // Named like a type, a method would change what that name means in the
    // class after it.
    std::set<std::string> taken = typeNames_;
    taken.insert(MethodTaken().begin(), MethodTaken().end());
    taken.insert(Escape(interfaceName));  // a member named like its class is a constructor
    taken.insert(Escape(interfaceName) + "Proxy");
    return Escape(name, taken);
}

std::string CppNames::EnumValue(const std::string& name) const { return Escape(name); }

std::string CppNames::CppType(const TypeRef& type, const std::string& fromPackage) const {
    switch (type.kind) {
        case TypeKind::Bool:
            return "bool";
        case TypeKind::I32:
            return "std::int32_t";
        case TypeKind::I64:
            return "std::int64_t";
        case TypeKind::U64:
            return "std::uint64_t";
        case TypeKind::F64:
            return "double";
        case TypeKind::String:
            return "std::string";
        case TypeKind::Bytes:
            return "std::vector<std::uint8_t>";
        case TypeKind::List:
            return "std::vector<" + CppType(type.args[0], fromPackage) + ">";
        case TypeKind::Map:
            return "std::map<" + CppType(type.args[0], fromPackage) + ", " +
                   CppType(type.args[1], fromPackage) + ">";
        case TypeKind::Optional:
            return "std::optional<" + CppType(type.args[0], fromPackage) + ">";
        case TypeKind::Struct:
        case TypeKind::Enum:
            return Type(type.name, fromPackage);
        case TypeKind::Interface:
            return "std::shared_ptr<" + Type(type.name, fromPackage) + ">";
    }
    return "void";
}

std::string CppNames::ParamType(const TypeRef& type, const std::string& fromPackage) const {
    switch (type.kind) {
        case TypeKind::Bool:
        case TypeKind::I32:
        case TypeKind::I64:
        case TypeKind::U64:
        case TypeKind::F64:
        case TypeKind::Enum:
            return CppType(type, fromPackage);
        default:
            return "const " + CppType(type, fromPackage) + "&";
    }
}

void CppNames::CheckCollisions(Diagnostics& diagnostics) const {
    const auto check = [&](std::map<std::string, std::string>& seen, const std::string& cpp,
                           const std::string& what, const Location& at) {
        auto [it, added] = seen.emplace(cpp, what);
        if (!added)
            diagnostics.Error(at, fmt::format("in C++, {} and {} would both be named '{}'",
                                              it->second, what, cpp));
    };
    // Generated headers include each other by file name alone.
    std::map<std::string, const File*> stems;
    for (const File& file : model_.files) {
        auto [it, added] = stems.emplace(file.stem, &file);
        if (!added)
            diagnostics.Error(Location{file.path, 0, 0},
                              fmt::format("{} and {} would both give {}.h", it->second->path,
                                          file.path, file.stem));
    }
    // Per namespace: the declarations and the classes emitted beside them.
    std::map<std::string, std::map<std::string, std::string>> namespaces;
    for (const File& file : model_.files) {
        auto& seen = namespaces[Namespace(file.package)];
        for (const Enum& e : file.enums)
            check(seen, TypeName(e.qualifiedName), "enum " + e.name, e.location);
        for (const Struct& s : file.structs)
            check(seen, TypeName(s.qualifiedName), "struct " + s.name, s.location);
        for (const Error& e : file.errors)
            check(seen, TypeName(e.qualifiedName), "error " + e.name, e.location);
        for (const Interface& in : file.interfaces) {
            const std::string base = TypeName(in.qualifiedName);
            check(seen, base, "interface " + in.name, in.location);
            check(seen, base + "Proxy", "the proxy of interface " + in.name, in.location);
            check(seen, base + "Stub", "the stub of interface " + in.name, in.location);
            check(seen, "Make" + base + "Stub", "the stub maker of interface " + in.name,
                  in.location);
        }
    }
    for (const File& file : model_.files) {
        for (const Struct& s : file.structs) {
            std::map<std::string, std::string> seen;
            for (const ostrim_gen::Field& f : s.fields)
                check(seen, Field(f.name), "field " + f.name, f.location);
        }
        for (const Error& e : file.errors) {
            std::map<std::string, std::string> seen;
            for (const Error* x = &e; x; x = x->base.empty() ? nullptr : model_.FindError(x->base))
                for (const ostrim_gen::Field& f : x->fields)
                    check(seen, Field(f.name), "field " + f.name, f.location);
        }
        for (const Enum& e : file.enums) {
            std::map<std::string, std::string> seen;
            for (const ostrim_gen::EnumValue& v : e.values)
                check(seen, EnumValue(v.name), "value " + v.name, v.location);
        }
        for (const Interface& in : file.interfaces) {
            std::map<std::string, std::string> methods;
            for (const ostrim_gen::Method& m : in.methods) {
                check(methods, Method(m.name, in.name), "method " + m.name, m.location);
                std::map<std::string, std::string> params;
                for (const ostrim_gen::Field& p : m.params)
                    check(params, Param(p.name), "argument " + p.name, p.location);
            }
        }
    }
}

}  // namespace ostrim_gen
