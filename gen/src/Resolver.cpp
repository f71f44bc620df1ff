/*
 * Loads description files with their imports and turns the parse trees into a checked model. One
 * object carries the state through a fixed order of steps: files are loaded depth first, so an
 * imported file comes before its importer; declarations are entered in a name table; then each
 * file is built in load order, with names resolved through that table. Problems are reported and
 * work goes on, but the checks that reorder structs and errors start only if building reported
 * none, and the error sets only if those checks passed. A second entry point does the same over
 * texts in memory.
 */
#include "Resolver.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <sstream>

#include "Ast.h"
#include "Parser.h"

namespace ostrim_gen {

namespace fs = std::filesystem;

namespace {

// Shared by the typed lookups: the member pointer picks the list and the stored index picks the
// entry, so an index that lags behind a reordered list would return the wrong declaration. Gives
// nullptr when the name is unknown or is of another kind. The pointer refers into the model's
// vectors and does not survive their growth or replacement.
template <class T>
const T* FindDecl(const Model& model, const std::string& name, DeclKind kind,
                  std::vector<T> File::*list) {
    auto it = model.declarations.find(name);
    if (it == model.declarations.end() || it->second.kind != kind) return nullptr;
    return &(model.files[it->second.file].*list)[it->second.index];
}

}  // namespace

const Struct* Model::FindStruct(const std::string& name) const {
    return FindDecl(*this, name, DeclKind::Struct, &File::structs);
}
const Enum* Model::FindEnum(const std::string& name) const {
    return FindDecl(*this, name, DeclKind::Enum, &File::enums);
}
const Error* Model::FindError(const std::string& name) const {
    return FindDecl(*this, name, DeclKind::Error, &File::errors);
}
const Interface* Model::FindInterface(const std::string& name) const {
    return FindDecl(*this, name, DeclKind::Interface, &File::interfaces);
}
const File* Model::FileOf(const std::string& name) const {
    auto it = declarations.find(name);
    return it == declarations.end() ? nullptr : &files[it->second.file];
}

// Accepts digits followed directly by ms, s, m or h, with no sign, blank or fraction: "90s" gives
// 90000, while "1.5s" is refused because ".5s" is no unit. milliseconds is left unchanged on
// failure. Zero is accepted here; ReadAnnotations refuses it.
bool ParseDuration(const std::string& text, std::int64_t& milliseconds) {
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    // Twelve digits keep both the conversion and the product in range: 999999999999 hours times
    // 3600000 is about 3.6e18, below the signed 64-bit limit of about 9.2e18.
    if (digits == 0 || digits > 12) return false;
    const std::int64_t value = std::stoll(text.substr(0, digits));
    const std::string unit = text.substr(digits);
    if (unit == "ms")
        milliseconds = value;
    else if (unit == "s")
        milliseconds = value * 1000;
    else if (unit == "m")
        milliseconds = value * 60 * 1000;
    else if (unit == "h")
        milliseconds = value * 3600 * 1000;
    else
        return false;
    return true;
}

namespace {

// Names a declaration may not take, compared with the unqualified name, so a package does not free
// them. The names that ResolveType handles itself must stay in step with this set; one missing
// here could be declared, but its plain name would still mean the built-in type.
const std::set<std::string>& BuiltinTypes() {
    static const std::set<std::string> names = {"bool",   "i32",   "i64",  "u64", "f64",
                                                "string", "bytes", "list", "map", "optional"};
    return names;
}

std::string KindName(DeclKind kind) {
    switch (kind) {
        case DeclKind::Struct:
            return "struct";
        case DeclKind::Enum:
            return "enum";
        case DeclKind::Error:
            return "error";
        case DeclKind::Interface:
            return "interface";
    }
    return "declaration";
}

}  // namespace

const char* TypeKindName(TypeKind kind) {
    switch (kind) {
        case TypeKind::Bool:
            return "bool";
        case TypeKind::I32:
            return "i32";
        case TypeKind::I64:
            return "i64";
        case TypeKind::U64:
            return "u64";
        case TypeKind::F64:
            return "f64";
        case TypeKind::String:
            return "string";
        case TypeKind::Bytes:
            return "bytes";
        case TypeKind::List:
            return "list";
        case TypeKind::Map:
            return "map";
        case TypeKind::Optional:
            return "optional";
        case TypeKind::Struct:
            return "struct";
        case TypeKind::Enum:
            return "enum";
        case TypeKind::Interface:
            return "interface";
    }
    return "?";
}

std::string TypeText(const TypeRef& type) {
    switch (type.kind) {
        case TypeKind::List:
        case TypeKind::Optional:
            return std::string(TypeKindName(type.kind)) + "<" + TypeText(type.args[0]) + ">";
        case TypeKind::Map:
            return "map<" + TypeText(type.args[0]) + ", " + TypeText(type.args[1]) + ">";
        case TypeKind::Struct:
        case TypeKind::Enum:
        case TypeKind::Interface:
            return type.name;
        default:
            return TypeKindName(type.kind);
    }
}

namespace {

// A wire name becomes an XML attribute or element name: letters, digits,
// '_', '-' and '.', not starting with a digit, '-' or '.'.
bool IsWireName(const std::string& name) {
    if (name.empty()) return false;
    const auto ok = [](char c, bool first) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') return true;
        return !first && ((c >= '0' && c <= '9') || c == '-' || c == '.');
    };
    for (std::size_t i = 0; i < name.size(); ++i)
        if (!ok(name[i], i == 0)) return false;
    return true;
}

// One parsed file, kept for the whole run. Its position in loaded_ is also its position in
// model_.files, which lets the imports, DeclRef::file and Build share one index.
struct LoadedFile {
    std::shared_ptr<const Source> source;
    AstFile ast;
    std::vector<std::size_t> imports;  // indices into the loaded files
};

// Holds the state of one run. It keeps references to the options and diagnostics and a pointer to
// the in-memory texts, so these must outlive it. Run moves the model out at the end, so an object
// serves for a single run.
class Resolver {
public:
    Resolver(const ResolveOptions& options, Diagnostics& diagnostics,
             const std::vector<std::pair<std::string, std::string>>* memory)
        : options_(options),
          diagnostics_(diagnostics),
          memory_(memory),
          memoryOnly_(memory != nullptr) {}

    // texts, when given, runs parallel to paths and replaces reading those files. A path named
    // twice, or one already loaded as another file's import, yields a known index, and roots_
    // keeps each index once.
    Model Run(const std::vector<std::string>& paths, const std::vector<std::string>* texts) {
        for (std::size_t i = 0; i < paths.size(); ++i) {
            std::vector<std::string> stack;
            const std::size_t index =
                Load(paths[i], texts ? &(*texts)[i] : nullptr, Location{}, stack);
            if (index != kNone) {
                if (std::find(roots_.begin(), roots_.end(), index) == roots_.end())
                    roots_.push_back(index);
            }
        }
        // Declaring comes before building, so that a declaration may refer to one further down its
        // file. Building in load order means that the enums of imported files are complete when a
        // default names one of their values.
        Declare();
        for (std::size_t i = 0; i < loaded_.size(); ++i) Build(i);
        model_.roots = roots_;
        // The checks below follow names through the model, and an error during building may have
        // left a field's type unresolved or a base missing, so they wait for a model without
        // errors.
        if (!diagnostics_.HasErrors()) {
            CheckStructCycles();
            CheckErrorBases();
            Reindex();
        }
        // Asked again, because the checks just made may have reported cycles.
        if (!diagnostics_.HasErrors()) ComputeErrorSets();
        return std::move(model_);
    }

private:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    // Limits how deep structs nest and, in CheckErrorBases, how long an error's chain of bases may
    // be.
    static constexpr int kMaxStructDepth = 64;

    // --- reading ----------------------------------------------------------

    bool ReadText(const std::string& path, std::string& text) {
        // With texts in memory the disk is not consulted: a name absent from the list counts as
        // missing. Names are compared character by character, and FindImport asks for a relative
        // import by its normalized path, so an entry "./a" is not found for "a".
        if (memory_) {
            for (const auto& [name, content] : *memory_) {
                if (name == path) {
                    text = content;
                    return true;
                }
            }
        }
        if (memoryOnly_) return false;
        std::ifstream in(path, std::ios::binary);
        if (!in) return false;
        std::ostringstream buffer;
        buffer << in.rdbuf();
        text = buffer.str();
        return true;
    }

    bool Exists(const std::string& path) {
        if (memory_) {
            for (const auto& entry : *memory_)
                if (entry.first == path) return true;
        }
        if (memoryOnly_) return false;
        std::error_code ignored;
        return fs::is_regular_file(path, ignored);
    }

    // Identifies a file however its path is written, so that "./a" and "a" are loaded once. On
    // disk, links are resolved as well, and parts that do not exist are allowed; should that fail,
    // the path is only normalized as text.
    std::string Key(const std::string& path) const {
        if (memoryOnly_) return fs::path(path).lexically_normal().string();
        std::error_code ignored;
        fs::path canonical = fs::weakly_canonical(path, ignored);
        return canonical.empty() ? fs::path(path).lexically_normal().string() : canonical.string();
    }

    std::size_t Load(const std::string& path, const std::string* givenText, const Location& from,
                     std::vector<std::string>& stack) {
        const std::string key = Key(path);
        // stack holds the keys of the files now being loaded. For a importing b importing a, the
        // walk finds a at position 0 and the message reads "a -> b -> a". Without this test the
        // recursion would not end, since byKey_ learns of a file only after its imports are
        // loaded.
        for (std::size_t i = 0; i < stack.size(); ++i) {
            if (stack[i] != key) continue;
            std::string cycle;
            for (std::size_t j = i; j < stack.size(); ++j) cycle += stackNames_[j] + " -> ";
            diagnostics_.Error(from, fmt::format("import cycle: {}{}", cycle, path));
            return kNone;
        }
        auto known = byKey_.find(key);
        if (known != byKey_.end()) return known->second;

        std::string text;
        if (givenText) {
            text = *givenText;
        } else if (!ReadText(path, text)) {
            diagnostics_.Error(from.line ? from : Location{path, 0, 0},
                               from.line ? fmt::format("cannot read '{}'", path)
                                         : std::string("cannot read the file"));
            return kNone;
        }
        auto source = std::make_shared<Source>(Source{path, text});
        diagnostics_.AddSource(source);
        LoadedFile file;
        file.source = source;
        file.ast = Parse(path, text, diagnostics_);

        // stackNames_ holds the paths as written, for messages, and must be pushed and popped
        // together with stack, because the cycle message uses one index for both.
        stack.push_back(key);
        stackNames_.push_back(path);
        std::vector<std::size_t> imports;
        for (const AstImport& import : file.ast.imports) {
            const std::string found = FindImport(path, import);
            if (found.empty()) continue;
            const std::size_t index = Load(found, nullptr, import.location, stack);
            if (index != kNone) imports.push_back(index);
        }
        stack.pop_back();
        stackNames_.pop_back();

        file.imports = std::move(imports);
        // Appended after its imports, which gives the imports-first order that Build and
        // CheckStructCycles rely on: with a importing b, b gets index 0 and a gets index 1.
        loaded_.push_back(std::move(file));
        const std::size_t index = loaded_.size() - 1;
        byKey_[key] = index;
        return index;
    }

    // Looks beside the importing file first, then in the include paths in their order, and takes
    // the first hit. An absolute path is tried as it is. The paths tried are kept for the message,
    // and an empty result tells Load to skip the import, which has been reported by then.
    std::string FindImport(const std::string& from, const AstImport& import) {
        std::vector<std::string> tried;
        const fs::path wanted(import.path);
        if (wanted.is_absolute()) {
            if (Exists(import.path)) return import.path;
            tried.push_back(import.path);
        } else {
            const fs::path dir = fs::path(from).parent_path();
            std::vector<fs::path> candidates = {dir / wanted};
            for (const std::string& include : options_.includePaths)
                candidates.push_back(fs::path(include) / wanted);
            for (const fs::path& candidate : candidates) {
                const std::string text = candidate.lexically_normal().string();
                if (Exists(text)) return text;
                tried.push_back(text);
            }
        }
        std::string list;
        for (const std::string& t : tried) list += (list.empty() ? "" : ", ") + t;
        diagnostics_.Error(import.location,
                           fmt::format("cannot find '{}' (looked for {})", import.path, list));
        return {};
    }

    // --- names ------------------------------------------------------------

    static std::string Qualify(const std::string& package, const std::string& name) {
        return package.empty() ? name : package + "." + name;
    }

    // Enters each declaration under its qualified name with its kind, its file and its place among
    // that file's declarations of the same kind. Build appends to the per-kind lists in source
    // order, so the place counted here is the index there: with struct A, enum E and struct B, B
    // is struct 1 and E is enum 0. A duplicate still uses up a number, because Build adds it to
    // the list as well.
    void Declare() {
        model_.files.resize(loaded_.size());
        for (std::size_t f = 0; f < loaded_.size(); ++f) {
            const AstFile& ast = loaded_[f].ast;
            File& file = model_.files[f];
            file.path = ast.path;
            file.stem = fs::path(ast.path).stem().string();
            file.package = ast.package ? ast.package->text : "";
            if (ast.package) CheckPackage(*ast.package);
            for (std::size_t i : loaded_[f].imports) file.imports.push_back(loaded_[i].ast.path);
            std::size_t counts[4] = {0, 0, 0, 0};
            for (const AstDecl& decl : ast.decls) {
                const std::string qualified = Qualify(file.package, decl.name.text);
                const std::size_t index = counts[static_cast<int>(decl.kind)]++;
                CheckName(decl.name, KindName(decl.kind));
                if (BuiltinTypes().count(decl.name.text))
                    diagnostics_.Error(decl.name.location,
                                       fmt::format("'{}' is a built-in type and cannot name a {}",
                                                   decl.name.text, KindName(decl.kind)));
                // emplace leaves an existing entry alone, so the first declaration keeps the name
                // and the message can point at it. The table spans the loaded files, so the same
                // qualified name in two of them is a duplicate too.
                auto [it, added] =
                    model_.declarations.emplace(qualified, DeclRef{decl.kind, f, index});
                if (!added) {
                    diagnostics_.Error(decl.name.location,
                                       fmt::format("'{}' is declared twice (first at {})",
                                                   qualified, Where(FirstLocation(it->second))));
                    continue;
                }
            }
        }
    }

    // Finds a declaration by counting those of its kind in the parse tree, since the model's lists
    // are still empty during Declare.
    Location FirstLocation(const DeclRef& ref) const {
        const AstFile& ast = loaded_[ref.file].ast;
        std::size_t seen = 0;
        for (const AstDecl& decl : ast.decls) {
            if (decl.kind != ref.kind) continue;
            if (seen++ == ref.index) return decl.name.location;
        }
        return {};
    }

    static std::string Where(const Location& location) {
        return fmt::format("{}:{}:{}", location.file, location.line, location.column);
    }

    void CheckPackage(const AstName& package) {
        // Tests the start of each dotted part. For "a.__b" start is 0 and then 2, where the two
        // characters match. A start equal to the size is accepted by compare and matches nothing.
        std::size_t start = 0;
        while (start <= package.text.size()) {
            std::size_t dot = package.text.find('.', start);
            if (dot == std::string::npos) dot = package.text.size();
            if (package.text.compare(start, 2, "__") == 0)
                diagnostics_.Error(package.location,
                                   "names starting with '__' are reserved for the wire");
            start = dot + 1;
        }
    }

    // Names with a leading "__" are the wire's own.
    void CheckName(const AstName& name, const std::string& what) {
        if (name.text.compare(0, 2, "__") == 0)
            diagnostics_.Error(
                name.location,
                fmt::format("the {} name '{}' starts with '__', which the wire reserves", what,
                            name.text));
    }

    // The declaration `written` names in file `f`, or nullptr (reported).
    const DeclRef* Lookup(std::size_t f, const AstName& written) {
        // The first candidate found in the table decides, even when it is not imported. In package
        // a, "B" is tried as "a.B" and then as "B", and "b.C" as "a.b.C" and then as "b.C". The
        // file itself and its direct imports are visible; what an import imports in turn is not.
        // The returned pointer goes into the map, whose entries do not move.
        const std::string& package = model_.files[f].package;
        std::vector<std::string> candidates;
        // The own package first; then the name as a qualified one (a file
        // without a package declares its names unqualified).
        candidates.push_back(Qualify(package, written.text));
        if (!package.empty()) candidates.push_back(written.text);
        for (const std::string& qualified : candidates) {
            auto it = model_.declarations.find(qualified);
            if (it == model_.declarations.end()) continue;
            const std::size_t owner = it->second.file;
            const auto& imports = loaded_[f].imports;
            if (owner == f || std::find(imports.begin(), imports.end(), owner) != imports.end())
                return &it->second;
            diagnostics_.Error(
                written.location,
                fmt::format("'{}' is declared in {}, which this file does not import", written.text,
                            model_.files[owner].path));
            return nullptr;
        }
        diagnostics_.Error(written.location, fmt::format("unknown type '{}'", written.text));
        return nullptr;
    }

    // Gives back the table's key for an entry by searching for equal fields. The model stores this
    // full name for types, bases and thrown errors, so that later lookups need neither package nor
    // imports.
    std::string QualifiedOf(const DeclRef& ref) const {
        for (const auto& [name, r] : model_.declarations)
            if (r.file == ref.file && r.kind == ref.kind && r.index == ref.index) return name;
        return {};
    }

    // --- types --------------------------------------------------------------

    bool ResolveType(std::size_t f, const AstType& ast, TypeRef& out) {
        // Tried before the containers and the declared names. out is to be used only when the
        // function returns true; a failure has been reported by then.
        static const std::map<std::string, TypeKind> scalars = {
            {"bool", TypeKind::Bool},  {"i32", TypeKind::I32}, {"i64", TypeKind::I64},
            {"u64", TypeKind::U64},    {"f64", TypeKind::F64}, {"string", TypeKind::String},
            {"bytes", TypeKind::Bytes}};
        const std::string& name = ast.name.text;
        auto scalar = scalars.find(name);
        if (scalar != scalars.end()) {
            out.kind = scalar->second;
            return true;
        }
        if (name == "list" || name == "optional" || name == "map") {
            out.kind = name == "list"  ? TypeKind::List
                       : name == "map" ? TypeKind::Map
                                       : TypeKind::Optional;
            bool ok = true;
            for (const AstType& arg : ast.args) {
                TypeRef resolved;
                // The call stands left of the '&&', so later arguments are still resolved after
                // one has failed; a map with two unknown names gives two errors.
                ok = ResolveType(f, arg, resolved) && ok;
                out.args.push_back(std::move(resolved));
            }
            if (!ok) return false;
            if (out.kind == TypeKind::Optional && out.args[0].kind == TypeKind::Optional) {
                diagnostics_.Error(
                    ast.args[0].name.location,
                    "an optional cannot hold an optional: an absent value is absent on "
                    "the wire either way");
                return false;
            }
            if (out.kind == TypeKind::Map) {
                const TypeKind key = out.args[0].kind;
                if (key != TypeKind::Bool && key != TypeKind::I32 && key != TypeKind::I64 &&
                    key != TypeKind::U64 && key != TypeKind::String && key != TypeKind::Enum) {
                    diagnostics_.Error(
                        ast.args[0].name.location,
                        fmt::format("a map's key is bool, i32, i64, u64, string or an "
                                    "enum, not {}",
                                    TypeText(out.args[0])));
                    return false;
                }
            }
            return true;
        }
        const DeclRef* ref = Lookup(f, ast.name);
        if (!ref) return false;
        out.name = QualifiedOf(*ref);
        switch (ref->kind) {
            case DeclKind::Struct:
                out.kind = TypeKind::Struct;
                return true;
            case DeclKind::Enum:
                out.kind = TypeKind::Enum;
                return true;
            case DeclKind::Interface:
                out.kind = TypeKind::Interface;
                return true;
            case DeclKind::Error:
                diagnostics_.Error(
                    ast.name.location,
                    fmt::format("'{}' is an error: errors are thrown, not passed as values",
                                ast.name.text));
                return false;
        }
        return false;
    }

    // --- annotations -------------------------------------------------------

    struct Annotated {
        // wire and timeoutMs stay empty when the annotation is absent or was refused, so that
        // callers can fall back to the declared name.
        std::optional<std::string> wire;
        std::optional<std::int64_t> timeoutMs;
        bool idempotent = false;
    };

    Annotated ReadAnnotations(const std::vector<AstAnnotation>& annotations, bool wireAllowed,
                              bool timeoutAllowed, const std::string& what) {
        // A refused annotation is reported and left out, and reading goes on with the next one.
        // The two flags say which annotations the place allows; timeoutAllowed is set for methods
        // and covers @idempotent too. what is used in messages only.
        Annotated result;
        std::set<std::string> seen;
        for (const AstAnnotation& a : annotations) {
            const Location& at = a.name.location;
            if (!seen.insert(a.name.text).second) {
                diagnostics_.Error(at, fmt::format("@{} is given twice", a.name.text));
                continue;
            }
            if (a.name.text == "wire") {
                if (!wireAllowed) {
                    diagnostics_.Error(at,
                                       fmt::format("@wire does not apply to {}: its name does not "
                                                   "travel on the wire",
                                                   what));
                    continue;
                }
                if (a.args.size() != 1 || a.args[0].kind != TokenKind::String) {
                    diagnostics_.Error(at,
                                       "@wire takes one name in double quotes: @wire(\"name\")");
                    continue;
                }
                const std::string& wire = a.args[0].text;
                if (wire.compare(0, 2, "__") == 0) {
                    diagnostics_.Error(
                        a.args[0].location,
                        fmt::format("the wire name '{}' starts with '__', which the wire "
                                    "reserves",
                                    wire));
                    continue;
                }
                if (!IsWireName(wire)) {
                    diagnostics_.Error(
                        a.args[0].location,
                        fmt::format("'{}' cannot be a wire name: use letters, digits, "
                                    "'_', '-' and '.', starting with a letter or '_'",
                                    wire));
                    continue;
                }
                result.wire = wire;
            } else if (a.name.text == "timeout") {
                if (!timeoutAllowed) {
                    diagnostics_.Error(at, "@timeout applies to methods only");
                    continue;
                }
                // The order of the tests matters: the count is checked before args[0] is read, and
                // ParseDuration fills ms before it is compared with 0. "0s" parses but is refused.
                std::int64_t ms = 0;
                if (a.args.size() != 1 || a.args[0].kind != TokenKind::Duration ||
                    !ParseDuration(a.args[0].text, ms) || ms <= 0) {
                    diagnostics_.Error(at,
                                       "@timeout takes one positive duration: @timeout(2s), "
                                       "@timeout(500ms), @timeout(1m) or @timeout(1h)");
                    continue;
                }
                result.timeoutMs = ms;
            } else if (a.name.text == "idempotent") {
                // Methods only, like @timeout: running one twice does no harm.
                if (!timeoutAllowed || !a.args.empty()) {
                    diagnostics_.Error(at, timeoutAllowed ? "@idempotent takes no arguments"
                                                          : "@idempotent applies to methods only");
                    continue;
                }
                result.idempotent = true;
            } else {
                diagnostics_.Error(at,
                                   fmt::format("unknown annotation @{} (known: @wire, @timeout, "
                                               "@idempotent)",
                                               a.name.text));
            }
        }
        return result;
    }

    // --- defaults ----------------------------------------------------------

    std::optional<Literal> ResolveDefault(const Token& token, const TypeRef& type) {
        // Gives an empty result, after a report, when the token's kind or value does not suit the
        // type. The type must have been resolved already; BuildFields calls this only then.
        Literal literal;
        const auto fail = [&](const std::string& message) -> std::optional<Literal> {
            diagnostics_.Error(token.location, message);
            return std::nullopt;
        };
        switch (type.kind) {
            case TypeKind::Bool:
                if (token.kind != TokenKind::Identifier ||
                    (token.text != "true" && token.text != "false"))
                    return fail("a bool's default is true or false");
                literal.kind = Literal::Kind::Bool;
                literal.boolValue = token.text == "true";
                literal.text = token.text;
                return literal;
            case TypeKind::I32:
            case TypeKind::I64:
            case TypeKind::U64: {
                const std::string name = TypeText(type);
                if (token.kind != TokenKind::Integer)
                    return fail(fmt::format("{} {}'s default is a whole number",
                                            type.kind == TypeKind::U64 ? "a" : "an", name));
                const bool negative = token.text[0] == '-';
                if (type.kind == TypeKind::U64 && negative)
                    return fail("a u64's default cannot be negative");
                // Overflow is told through errno, which a successful conversion does not clear, so
                // it is reset first.
                errno = 0;
                bool inRange = true;
                if (type.kind == TypeKind::U64) {
                    std::strtoull(token.text.c_str(), nullptr, 10);
                    inRange = errno != ERANGE;
                } else {
                    // Read as 64 bits for both signed types, then checked against the narrower
                    // range for an i32: 2147483648 converts without overflow but is refused there.
                    const long long v = std::strtoll(token.text.c_str(), nullptr, 10);
                    inRange = errno != ERANGE;
                    if (type.kind == TypeKind::I32)
                        inRange = inRange && v >= std::numeric_limits<std::int32_t>::min() &&
                                  v <= std::numeric_limits<std::int32_t>::max();
                }
                if (!inRange)
                    return fail(fmt::format("{} does not fit {} {}", token.text,
                                            type.kind == TypeKind::U64 ? "a" : "an", name));
                literal.kind = Literal::Kind::Integer;
                // Leading zeros dropped: "007" would be octal in C-like languages.
                std::string digits = token.text.substr(negative ? 1 : 0);
                // min keeps one digit when there are only zeros: for "000" the search gives npos,
                // size - 1 is 2, and "0" remains. "-007" becomes "-7", and "-0" becomes "0"
                // because the sign is dropped for zero.
                digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
                literal.text = (negative && digits != "0" ? "-" : "") + digits;
                return literal;
            }
            case TypeKind::F64: {
                if (token.kind != TokenKind::Integer && token.kind != TokenKind::Float)
                    return fail("an f64's default is a decimal number");
                errno = 0;
                const double v = std::strtod(token.text.c_str(), nullptr);
                // ERANGE may stand for overflow or underflow, and the size of the result tells
                // them apart: 1e999 is refused, while 1e-999 comes out at or near 0 and is
                // accepted.
                if (errno == ERANGE && (v > 1 || v < -1))
                    return fail(fmt::format("{} does not fit an f64", token.text));
                literal.kind = Literal::Kind::Float;
                literal.text = token.text;
                return literal;
            }
            case TypeKind::String:
                if (token.kind != TokenKind::String)
                    return fail("a string's default is a text in double quotes");
                literal.kind = Literal::Kind::String;
                literal.text = token.text;
                return literal;
            case TypeKind::Enum: {
                const Enum* e = model_.FindEnum(type.name);
                if (token.kind != TokenKind::Identifier)
                    return fail(fmt::format("an enum's default is one of its values' names"));
                // The values are there to compare, because enums are built before the fields that
                // use them, in this file and in imported ones. An enum without values has been
                // reported in Build, so a second message is left out.
                if (e) {
                    bool found = false;
                    for (const EnumValue& value : e->values)
                        found = found || value.name == token.text;
                    if (!found && !e->values.empty())
                        return fail(
                            fmt::format("'{}' is not a value of enum {}", token.text, type.name));
                }
                literal.kind = Literal::Kind::EnumValue;
                literal.text = token.text;
                return literal;
            }
            case TypeKind::Optional:
                return fail("an optional takes no default: it is empty when absent");
            default:
                return fail(
                    fmt::format("a {} takes no default; defaults are for bool, numbers, string "
                                "and enums",
                                TypeText(type)));
        }
    }

    // --- building -----------------------------------------------------------

    // Fields of a struct or error, or a method's arguments: names unique,
    // wire names unique, types resolved, defaults checked.
    std::vector<Field> BuildFields(std::size_t f, const std::vector<AstField>& asts,
                                   const std::string& what, std::set<std::string>& names,
                                   std::set<std::string>& wireNames, bool inError) {
        std::vector<Field> fields;
        for (const AstField& ast : asts) {
            Field field;
            field.name = ast.name.text;
            field.doc = ast.doc;
            field.location = ast.name.location;
            CheckName(ast.name, what);
            const Annotated annotated = ReadAnnotations(ast.annotations, true, false, "a " + what);
            field.wireName = annotated.wire.value_or(field.name);
            // The else matters: a repeated name usually repeats the wire name too and would be
            // reported twice. A wire name can also clash on its own, as when field a carries
            // @wire("b") beside a field b.
            if (!names.insert(field.name).second)
                diagnostics_.Error(ast.name.location,
                                   fmt::format("the {} '{}' is declared twice", what, field.name));
            else if (!wireNames.insert(field.wireName).second)
                diagnostics_.Error(ast.name.location,
                                   fmt::format("the wire name '{}' is used twice", field.wireName));
            if (inError && (field.wireName == "type" || field.wireName == "message"))
                diagnostics_.Error(
                    ast.name.location,
                    fmt::format("an error's field cannot be called '{}' on the wire: the "
                                "error entry keeps it for the error's {}",
                                field.wireName, field.wireName));
            // The default is looked at only once its type is known; an unresolved type would cause
            // a second, misleading message.
            if (ResolveType(f, ast.type, field.type) && ast.defaultValue)
                field.defaultValue = ResolveDefault(*ast.defaultValue, field.type);
            fields.push_back(std::move(field));
        }
        return fields;
    }

    // Fills the model's file from its parse tree and must run after Declare. A declaration is
    // appended even when it had errors, because the indices handed out by Declare count it.
    void Build(std::size_t f) {
        File& file = model_.files[f];
        const AstFile& ast = loaded_[f].ast;
        // Enums first: defaults of other declarations name their values.
        for (const AstDecl& decl : ast.decls) {
            if (decl.kind != DeclKind::Enum) continue;
            Enum e;
            e.name = decl.name.text;
            e.qualifiedName = Qualify(file.package, e.name);
            e.wireName = e.qualifiedName;
            e.doc = decl.doc;
            e.location = decl.name.location;
            ReadAnnotations(decl.annotations, false, false, "an enum");
            std::set<std::string> names, wires;
            if (decl.values.empty())
                diagnostics_.Error(decl.name.location,
                                   fmt::format("the enum '{}' has no values", e.name));
            for (const AstEnumValue& v : decl.values) {
                EnumValue value;
                value.name = v.name.text;
                value.doc = v.doc;
                value.location = v.name.location;
                CheckName(v.name, "enum value");
                value.wireName = ReadAnnotations(v.annotations, true, false, "an enum value")
                                     .wire.value_or(value.name);
                if (!names.insert(value.name).second)
                    diagnostics_.Error(
                        v.name.location,
                        fmt::format("the enum value '{}' is declared twice", value.name));
                else if (!wires.insert(value.wireName).second)
                    diagnostics_.Error(
                        v.name.location,
                        fmt::format("the wire name '{}' is used twice", value.wireName));
                e.values.push_back(std::move(value));
            }
            file.enums.push_back(std::move(e));
        }
        for (const AstDecl& decl : ast.decls) {
            switch (decl.kind) {
                case DeclKind::Enum:
                    break;
                case DeclKind::Struct: {
                    Struct s;
                    s.name = decl.name.text;
                    s.qualifiedName = Qualify(file.package, s.name);
                    s.doc = decl.doc;
                    s.location = decl.name.location;
                    ReadAnnotations(decl.annotations, false, false, "a struct");
                    std::set<std::string> names, wires;
                    s.fields = BuildFields(f, decl.fields, "field", names, wires, false);
                    file.structs.push_back(std::move(s));
                    break;
                }
                case DeclKind::Error: {
                    Error e;
                    e.name = decl.name.text;
                    e.qualifiedName = Qualify(file.package, e.name);
                    e.doc = decl.doc;
                    e.location = decl.name.location;
                    e.wireName = ReadAnnotations(decl.annotations, true, false, "an error")
                                     .wire.value_or(e.qualifiedName);
                    if (decl.base) {
                        // Lookup has reported an unknown or unimported name; base then stays
                        // empty, as for an error that has none.
                        const DeclRef* ref = Lookup(f, *decl.base);
                        if (ref && ref->kind != DeclKind::Error)
                            diagnostics_.Error(decl.base->location,
                                               fmt::format("'{}' is a {}, not an error",
                                                           decl.base->text, KindName(ref->kind)));
                        else if (ref)
                            e.base = QualifiedOf(*ref);
                    }
                    std::set<std::string> names, wires;
                    e.fields = BuildFields(f, decl.fields, "field", names, wires, true);
                    file.errors.push_back(std::move(e));
                    break;
                }
                case DeclKind::Interface: {
                    Interface in;
                    in.name = decl.name.text;
                    in.qualifiedName = Qualify(file.package, in.name);
                    in.doc = decl.doc;
                    in.location = decl.name.location;
                    ReadAnnotations(decl.annotations, false, false, "an interface");
                    std::set<std::string> names, wires;
                    for (const AstMethod& m : decl.methods)
                        in.methods.push_back(BuildMethod(f, m, names, wires));
                    file.interfaces.push_back(std::move(in));
                    break;
                }
            }
        }
    }

    // names and wires are shared by the methods of one interface, while the argument sets are new
    // for each method, so two methods may use the same argument name.
    Method BuildMethod(std::size_t f, const AstMethod& ast, std::set<std::string>& names,
                       std::set<std::string>& wires) {
        Method method;
        method.name = ast.name.text;
        method.doc = ast.doc;
        method.location = ast.name.location;
        CheckName(ast.name, "method");
        const Annotated annotated = ReadAnnotations(ast.annotations, true, true, "a method");
        method.wireName = annotated.wire.value_or(method.name);
        method.timeoutMs = annotated.timeoutMs;
        method.idempotent = annotated.idempotent;
        if (!names.insert(method.name).second)
            diagnostics_.Error(ast.name.location,
                               fmt::format("the method '{}' is declared twice", method.name));
        else if (!wires.insert(method.wireName).second)
            diagnostics_.Error(ast.name.location,
                               fmt::format("the wire name '{}' is used twice", method.wireName));
        // Filled beforehand, so that an argument that ends up with either wire name is refused as
        // a clash, in addition to the rule against a leading '__'.
        std::set<std::string> paramNames, paramWires = {"__handle", "__method"};
        method.params = BuildFields(f, ast.params, "argument", paramNames, paramWires, false);
        if (ast.result) {
            TypeRef result;
            if (ResolveType(f, *ast.result, result)) method.result = std::move(result);
        }
        std::set<std::string> thrown;
        for (const AstName& name : ast.throws) {
            const DeclRef* ref = Lookup(f, name);
            if (!ref) continue;
            if (ref->kind != DeclKind::Error) {
                diagnostics_.Error(name.location, fmt::format("'{}' is a {}, not an error",
                                                              name.text, KindName(ref->kind)));
                continue;
            }
            // Compared by full name, so "E" and "a.E", both written in package a, count as one
            // error listed twice.
            const std::string qualified = QualifiedOf(*ref);
            if (!thrown.insert(qualified).second)
                diagnostics_.Error(name.location, fmt::format("'{}' is listed twice", name.text));
            else
                method.throws.push_back(qualified);
        }
        return method;
    }

    // --- whole-model checks ------------------------------------------------

    // The declarations' indices after their lists were put in order.
    void Reindex() {
        // Needed after each reordering, since a stored index would otherwise point at the old
        // place. Enums and interfaces are not reordered and keep their entries. Assigning by name
        // relies on qualified names being unique; Declare reports duplicates, and Run does not get
        // this far with errors on record.
        for (std::size_t f = 0; f < model_.files.size(); ++f) {
            const File& file = model_.files[f];
            for (std::size_t i = 0; i < file.structs.size(); ++i)
                model_.declarations[file.structs[i].qualifiedName] = {DeclKind::Struct, f, i};
            for (std::size_t i = 0; i < file.errors.size(); ++i)
                model_.declarations[file.errors[i].qualifiedName] = {DeclKind::Error, f, i};
        }
    }

    // Struct `a` needs `b` complete when it holds it other than through a
    // list (the one way a struct may hold itself).
    void CollectNeeds(const TypeRef& type, bool inList,
                      std::vector<std::pair<std::string, bool>>& out) {
        // Gathers the structs a type mentions, without entering their fields. inList stays true
        // below the first list: list<map<string, S>> gives (S, true), while map<string, S> gives
        // (S, false).
        if (type.kind == TypeKind::Struct) out.emplace_back(type.name, inList);
        for (const TypeRef& arg : type.args)
            CollectNeeds(arg, inList || type.kind == TypeKind::List, out);
    }

    // Puts each file's structs after those they hold, refuses cycles other
    // than a struct's list of itself, and bounds how deep structs nest, so
    // that nothing after this (nor the emitted code) recurses without end.
    // Iterative: a description may chain any number of structs.
    void CheckStructCycles() {
        // Filled in load order, so the depth of an imported struct is known before a struct that
        // holds it is measured.
        std::map<std::string, int> depthOf;  // by-value nesting, over every file
        for (File& file : model_.files) {
            // Filled by a depth-first walk: a struct is copied in once its needs are placed. For A
            // holding B and B holding C, the stack grows to A, B, C and the result is C, B, A.
            std::vector<Struct> ordered;
            std::map<std::string, int> state;  // 1 on the path, 2 placed
            struct Frame {
                const Struct* s;
                std::vector<std::pair<const Struct*, const Field*>> needs;
                std::size_t next = 0;
            };
            const auto frameOf = [&](const Struct& s) {
                Frame frame{&s, {}, 0};
                for (const Field& field : s.fields) {
                    std::vector<std::pair<std::string, bool>> needs;
                    CollectNeeds(field.type, false, needs);
                    for (const auto& [name, inList] : needs) {
                        // A list of itself is the allowed case and makes no edge. Other mentions
                        // do, even a list of another struct, so A with list<B> and B with list<A>
                        // is still a cycle.
                        if (name == s.qualifiedName && inList) continue;
                        const Struct* other = model_.FindStruct(name);
                        // Structs from other files make no edge: imports have no cycles, so such a
                        // struct cannot hold this one, and it was placed with its own file.
                        if (other && model_.FileOf(name) == &file)
                            frame.needs.emplace_back(other, &field);
                    }
                }
                return frame;
            };
            for (const Struct& root : file.structs) {
                if (state[root.qualifiedName] != 0) continue;
                std::vector<Frame> stack;
                stack.push_back(frameOf(root));
                state[root.qualifiedName] = 1;
                while (!stack.empty()) {
                    // The push further down may move the stack's storage and leave this reference
                    // dangling. That is why the pair is copied out first and the loop goes round
                    // to fetch the top anew.
                    Frame& top = stack.back();
                    if (top.next < top.needs.size()) {
                        const auto [other, field] = top.needs[top.next++];
                        const int st = state[other->qualifiedName];
                        if (st == 1) {
                            // The chain starts where the repeated struct stands on the path: with
                            // A, B, C on the stack and C holding B, it reads "B -> C -> B". The
                            // walk goes on after the report, so further cycles are found too.
                            std::string chain;
                            bool on = false;
                            for (const Frame& f : stack) {
                                on = on || f.s == other;
                                if (on) chain += f.s->name + " -> ";
                            }
                            diagnostics_.Error(
                                field->location,
                                fmt::format("structs hold each other: {}{} (a struct "
                                            "may hold only a list of itself)",
                                            chain, other->name));
                        } else if (st == 0) {
                            state[other->qualifiedName] = 1;
                            stack.push_back(frameOf(*other));
                        }
                        continue;
                    }
                    const Struct& done = *top.s;
                    // A struct that holds no other has depth 1; one whose deepest member struct
                    // has depth 3 has depth 4. Structs held through lists count as well; only the
                    // struct itself is left out.
                    int depth = 1;
                    for (const Field& field : done.fields) {
                        std::vector<std::pair<std::string, bool>> needs;
                        CollectNeeds(field.type, false, needs);
                        for (const auto& need : needs)
                            if (need.first != done.qualifiedName)
                                depth = std::max(depth, depthOf[need.first] + 1);
                    }
                    depthOf[done.qualifiedName] = depth;
                    // Equality rather than '>' reports a chain of 70 once, at the struct that
                    // reaches depth 65; those above it get 66 and more and stay quiet.
                    if (depth == kMaxStructDepth + 1)
                        diagnostics_.Error(
                            done.location,
                            fmt::format("structs nest more than {} deep here", kMaxStructDepth));
                    state[done.qualifiedName] = 2;
                    ordered.push_back(done);
                    stack.pop_back();
                }
            }
            // The old list is replaced only after its walk, because the frames point into it.
            // Reindexing at once keeps FindStruct correct for the files that follow.
            file.structs = std::move(ordered);
            Reindex();
        }
    }

    // Looks through struct fields and type arguments. seen stops the walk at a struct already
    // entered, which is needed because a struct may hold a list of itself; the caller passes an
    // empty set for each question.
    bool HoldsInterface(const TypeRef& type, std::set<std::string>& seen) {
        if (type.kind == TypeKind::Interface) return true;
        if (type.kind == TypeKind::Struct && seen.insert(type.name).second) {
            if (const Struct* s = model_.FindStruct(type.name))
                for (const Field& field : s->fields)
                    if (HoldsInterface(field.type, seen)) return true;
        }
        for (const TypeRef& arg : type.args)
            if (HoldsInterface(arg, seen)) return true;
        return false;
    }

    void CheckErrorBases() {
        for (File& file : model_.files) {
            for (const Error& e : file.errors) {
                // Inheritance must end; fields must not repeat a base's.
                std::set<std::string> chain = {e.qualifiedName};
                std::set<std::string> wires;
                for (const Field& field : e.fields) wires.insert(field.wireName);
                // Walks from the error up through its bases. chain holds the names met so far, so
                // meeting one twice is a cycle. The error itself counts towards the limit: 64
                // bases pass, and a 65th is refused.
                for (std::string base = e.base; !base.empty();) {
                    if (chain.size() > kMaxStructDepth) {
                        diagnostics_.Error(
                            e.location,
                            fmt::format("errors derive more than {} deep here", kMaxStructDepth));
                        break;
                    }
                    if (!chain.insert(base).second) {
                        diagnostics_.Error(
                            e.location, fmt::format("the error '{}' derives from itself", e.name));
                        break;
                    }
                    const Error* b = model_.FindError(base);
                    if (!b) break;
                    for (const Field& field : b->fields)
                        for (const Field& own : e.fields)
                            if (own.name == field.name || own.wireName == field.wireName)
                                diagnostics_.Error(
                                    own.location,
                                    fmt::format("the field '{}' is already a field of the "
                                                "base error '{}'",
                                                own.name, b->name));
                    base = b->base;
                }
                for (const Field& field : e.fields) {
                    std::set<std::string> seen;
                    if (HoldsInterface(field.type, seen))
                        diagnostics_.Error(
                            field.location,
                            "an error's field cannot hold an object reference: errors "
                            "travel without a server to register objects with");
                }
            }
            // Bases first within the file.
            std::vector<Error> ordered;
            std::set<std::string> placed;
            const auto place = [&](const Error& e) {
                // The chain of bases not yet placed, then placed from the top.
                std::vector<const Error*> chain;
                // placed spans the whole file and also ends this walk. If E derives from D and D
                // from B, placing E collects E, D, B and appends them reversed as B, D, E; later
                // calls for D and B add nothing. Bases from other files are left out, having been
                // ordered with their own file.
                for (const Error* x = &e; x && !placed.count(x->qualifiedName);) {
                    placed.insert(x->qualifiedName);
                    chain.push_back(x);
                    x = !x->base.empty() && model_.FileOf(x->base) == &file
                            ? model_.FindError(x->base)
                            : nullptr;
                }
                for (auto it = chain.rbegin(); it != chain.rend(); ++it) ordered.push_back(**it);
            };
            if (!diagnostics_.HasErrors())
                for (const Error& e : file.errors) place(e);
            // The test is repeated because ordered is still empty when placing was skipped, and
            // moving it in would drop the file's errors.
            if (!diagnostics_.HasErrors()) file.errors = std::move(ordered);
            Reindex();
        }
    }

    void InterfacesHandedOut(const TypeRef& type, std::set<std::string>& structs,
                             std::vector<std::string>& out) {
        if (type.kind == TypeKind::Interface) out.push_back(type.name);
        if (type.kind == TypeKind::Struct && structs.insert(type.name).second)
            if (const Struct* s = model_.FindStruct(type.name))
                for (const Field& field : s->fields) InterfacesHandedOut(field.type, structs, out);
        for (const TypeRef& arg : type.args) InterfacesHandedOut(arg, structs, out);
    }

    int Depth(const std::string& error) const {
        // Counts the bases above an error: 0 for one without a base. The bound of 1000 is a
        // backstop against a cycle; CheckErrorBases has refused cycles and chains beyond 64 bases
        // before this is called.
        int depth = 0;
        for (const Error* e = model_.FindError(error); e && !e->base.empty() && depth < 1000;
             e = model_.FindError(e->base))
            ++depth;
        return depth;
    }

    void ComputeErrorSets() {
        for (File& file : model_.files) {
            for (Interface& in : file.interfaces) {
                // Collects the errors that an interface's methods throw and those of the
                // interfaces reached through method results, step by step. visited keeps
                // interfaces that return each other from going round forever. Interfaces that
                // occur only as arguments are not followed.
                std::set<std::string> visited;
                std::vector<std::string> queue = {in.qualifiedName};
                std::set<std::string> errors;
                while (!queue.empty()) {
                    const std::string name = queue.back();
                    queue.pop_back();
                    if (!visited.insert(name).second) continue;
                    const Interface* current =
                        name == in.qualifiedName ? &in : model_.FindInterface(name);
                    if (!current) continue;
                    for (const Method& m : current->methods) {
                        // Adds the thrown error and its bases. Stopping at one already present is
                        // enough, because whatever is in the set was put in together with its
                        // bases.
                        for (const std::string& e : m.throws)
                            for (const Error* x = model_.FindError(e); x;
                                 x = x->base.empty() ? nullptr : model_.FindError(x->base))
                                if (!errors.insert(x->qualifiedName).second) break;
                        std::set<std::string> structs;
                        if (m.result) InterfacesHandedOut(*m.result, structs, queue);
                    }
                }
                // Errors derived from a thrown one keep their own type too.
                bool grew = true;
                while (grew) {
                    grew = false;
                    for (const File& other : model_.files)
                        for (const Error& e : other.errors)
                            if (!e.base.empty() && errors.count(e.base) &&
                                errors.insert(e.qualifiedName).second)
                                grew = true;
                }
                in.errors.assign(errors.begin(), errors.end());
                // Deepest first, so that a derived error stands before its bases and code that
                // tests in this order meets the more specific type first. The set gives the names
                // in sorted order, and the stable sort keeps that among equal depths.
                std::stable_sort(in.errors.begin(), in.errors.end(),
                                 [this](const std::string& a, const std::string& b) {
                                     return Depth(a) > Depth(b);
                                 });
            }
        }
    }

    const ResolveOptions& options_;
    Diagnostics& diagnostics_;
    const std::vector<std::pair<std::string, std::string>>* memory_;
    bool memoryOnly_;
    std::vector<LoadedFile> loaded_;
    // From a file's key to its index in loaded_. It holds files whose loading has finished, not
    // the ones still on the stack.
    std::map<std::string, std::size_t> byKey_;
    std::vector<std::string> stackNames_;
    // Indices of the files the caller asked for, without repeats; a file reached only through an
    // import is absent.
    std::vector<std::size_t> roots_;
    Model model_;
};

}  // namespace

// Reads from disk, since the null pointer leaves memoryOnly_ off. The model may be incomplete when
// diagnostics holds errors.
Model Resolve(const std::vector<std::string>& files, const ResolveOptions& options,
              Diagnostics& diagnostics) {
    return Resolver(options, diagnostics, nullptr).Run(files, nullptr);
}

Model ResolveText(const std::string& path, const std::string& text,
                  const std::vector<std::pair<std::string, std::string>>& others,
                  Diagnostics& diagnostics) {
    // The resolver refers to these locals rather than owning them; they live until Run has
    // returned the model.
    ResolveOptions options;
    const std::vector<std::string> texts = {text};
    // The file itself is found by its imports as well.
    std::vector<std::pair<std::string, std::string>> files = others;
    // When another text imports this one back, it is then found and reported as a cycle, not as a
    // missing file.
    files.emplace_back(path, text);
    return Resolver(options, diagnostics, &files).Run({path}, &texts);
}

}  // namespace ostrim_gen
