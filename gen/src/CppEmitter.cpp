/*
 * Turns one file of a checked model into the text of a C++ header and source. Run fills the header
 * first and then the source, each through its own Printer, whose templates have $name$ marks
 * replaced by values. Declarations go into the package's namespace, while codecs are
 * specialisations in ostrim::gen and therefore spell types fully qualified. The client's proxy and
 * the server's stub come from the same model entries, so the wire names, defaults and member names
 * they use agree. No errors are reported from here, so the model has to have passed its checks.
 */
#include "CppEmitter.h"

#include <fmt/format.h>

#include <cctype>
#include <filesystem>
#include <set>

#include "CppNames.h"
#include "Printer.h"

#ifndef OSTRIM_GEN_VERSION
// A fallback for builds that do not define it. Header cuts the value at its first two dots, so a
// definition needs the form major.minor.patch.
#define OSTRIM_GEN_VERSION "0.0.0"
#endif

namespace ostrim_gen {

namespace {

// Seen from outside every user namespace: types come fully qualified.
const std::string kOutside = "<outside>";

// Quotes text from the description as a C++ string literal, so that documentation-like content,
// quotes or line breaks in it cannot end the literal early. Bytes from 0x80 up are copied
// unchanged.
std::string CppString(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '?':
                out += "\\?";
                break;  // no trigraphs
            default:
                // Three octal digits end the escape, whatever follows. Byte 0x01 before the digit
                // 2 becomes \0012, which reads back as byte 1 and then 2; a hexadecimal escape
                // would have swallowed the digit.
                if (c < 0x20 || c == 0x7f)
                    out += fmt::format("\\{:03o}", c);
                else
                    out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// The package is part of the guard so that files with the same stem in two packages do not shut
// each other out. Package acme.phone and stem entry give OSTRIM_GEN_ACME_PHONE_ENTRY_H; whatever
// is not a letter or digit turns into an underscore.
std::string GuardOf(const File& file) {
    std::string text =
        "OSTRIM_GEN_" + (file.package.empty() ? "" : file.package + "_") + file.stem + "_H";
    for (char& c : text)
        c = std::isalnum(static_cast<unsigned char>(c))
                ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                : '_';
    return text;
}

// Writes the code of one file. It refers to the model and the file without copying them, so both
// must outlive it.
class Emitter {
public:
    Emitter(const Model& model, const File& file) : model_(model), file_(file), names_(model) {
        ns_ = CppNames::Namespace(file.package);
        // Just the name without its directories goes into the generated banner, so the output does
        // not change with the place the generator is run from.
        fileName_ = std::filesystem::path(file.path).filename().string();
    }

    // The header's name is settled before Source runs, which needs it for the first include of the
    // generated source.
    CppOutput Run() {
        CppOutput out;
        out.headerName = file_.stem + ".h";
        out.sourceName = file_.stem + ".cpp";
        Header(out.header);
        Source(out.source, out.headerName);
        return out;
    }

private:
    // --- names and types ------------------------------------------------

    std::string Type(const TypeRef& type) const { return names_.CppType(type, file_.package); }
    // For code placed in ostrim::gen, where a name relative to the package would not resolve or
    // could find something else.
    std::string OutsideType(const TypeRef& type) const { return names_.CppType(type, kOutside); }
    std::string Outside(const std::string& qualified) const {
        return names_.Type(qualified, kOutside);
    }
    std::string Local(const std::string& qualified) const {
        return names_.Type(qualified, file_.package);
    }

    // The C++ expression of a checked default, for a value of `type`.
    std::string DefaultValue(const Literal& literal, const TypeRef& type, bool outside) const {
        switch (literal.kind) {
            case Literal::Kind::Bool:
                return literal.boolValue ? "true" : "false";
            case Literal::Kind::String:
                return CppString(literal.text);
            case Literal::Kind::EnumValue:
                // The literal holds just the value's name; the enum comes from the field's type.
                // Codecs need it fully qualified, while declarations inside the package use the
                // local spelling.
                return (outside ? Outside(type.name) : Local(type.name)) +
                       "::" + names_.EnumValue(literal.text);
            case Literal::Kind::Float: {
                std::string text = literal.text;
                // Keeps the constant a floating-point one: 3 becomes 3.0, while 2.5 and 1e5
                // already have a mark and stay as they are.
                if (text.find_first_of(".eE") == std::string::npos) text += ".0";
                return text;
            }
            // The suffix follows the field's type, not the literal. An f64 field with default 2
            // gets 2.0. A u64 field gets 2u, which also lets values above the signed 64-bit
            // maximum compile.
            case Literal::Kind::Integer:
                if (type.kind == TypeKind::F64) return literal.text + ".0";
                if (type.kind == TypeKind::U64) return literal.text + "u";
                // C++ has no negative literals: the minus applies to 9223372036854775808, which
                // does not fit a signed 64-bit type. The limit is therefore named instead of
                // written.
                if (type.kind == TypeKind::I64 && literal.text == "-9223372036854775808")
                    return "std::numeric_limits<std::int64_t>::min()";
                return literal.text;
        }
        // A literal kind without a case above yields a value-initialised object.
        return "{}";
    }

    // The braces matter for numbers, booleans and enums, which would otherwise start with an
    // indeterminate value in a default-initialised struct.
    std::string MemberInit(const Field& field) const {
        if (field.defaultValue) return " = " + DefaultValue(*field.defaultValue, field.type, false);
        return "{}";
    }

    // Every field of an error, its bases' first.
    std::vector<const Field*> AllFields(const Error& error) const {
        // Inserting at the front puts the root error first. ErrorDecl builds constructor
        // parameters in this order and ErrorCodecDef passes arguments in it, so a change here has
        // to hold for both. The loop relies on the chain of bases having no cycle. The pointers
        // refer into the model.
        std::vector<const Error*> chain;
        for (const Error* e = &error; e; e = e->base.empty() ? nullptr : model_.FindError(e->base))
            chain.insert(chain.begin(), e);
        std::vector<const Field*> fields;
        for (const Error* e : chain)
            for (const Field& f : e->fields) fields.push_back(&f);
        return fields;
    }

    // Uses the names as written in the description, since it goes into messages that people read,
    // not onto the wire.
    std::string MethodLabel(const Interface& in, const Method& m) const {
        return in.name + "." + m.name;
    }

    // The C++ parameter list of a method; with defaults for the trailing
    // arguments that have one.
    std::string Params(const Method& m, bool withDefaults) const {
        // C++ allows default arguments just at the end of a list, so this walks back from the last
        // parameter. For (a = 1, b, c = 2) it steps from 3 to 2 and stops at b: c gets a default
        // in C++, a does not. The stub still fills in a when a request lacks it.
        std::size_t firstDefault = m.params.size();
        while (firstDefault > 0 && m.params[firstDefault - 1].defaultValue) --firstDefault;
        std::string text;
        for (std::size_t i = 0; i < m.params.size(); ++i) {
            const Field& p = m.params[i];
            if (i) text += ", ";
            text += names_.ParamType(p.type, file_.package) + " " + names_.Param(p.name);
            // Definitions outside the class pass false, because C++ forbids repeating a default
            // argument there.
            if (withDefaults && i >= firstDefault)
                text += " = " + DefaultValue(*p.defaultValue, p.type, false);
        }
        return text;
    }

    std::string ResultType(const Method& m) const { return m.result ? Type(*m.result) : "void"; }

    // Tells whether an interface occurs anywhere inside a type, through struct fields and through
    // the arguments of lists, maps and optionals.
    bool UsesObjects(const TypeRef& type, std::set<std::string>& seen) const {
        if (type.kind == TypeKind::Interface) return true;
        // A struct is entered in `seen` before its fields are searched, so one that contains
        // itself through a list does not recurse forever. Meeting it again counts as no object
        // found on that branch.
        if (type.kind == TypeKind::Struct && seen.insert(type.name).second)
            if (const Struct* s = model_.FindStruct(type.name))
                for (const Field& f : s->fields)
                    if (UsesObjects(f.type, seen)) return true;
        for (const TypeRef& arg : type.args)
            if (UsesObjects(arg, seen)) return true;
        return false;
    }
    // One set serves the result and all parameters. That is sound because the first hit ends the
    // search, so a struct already in the set has either held no object or is still being searched.
    bool MethodUsesObjects(const Method& m) const {
        std::set<std::string> seen;
        if (m.result && UsesObjects(*m.result, seen)) return true;
        for (const Field& p : m.params)
            if (UsesObjects(p.type, seen)) return true;
        return false;
    }

    // --- header -----------------------------------------------------------

    void Header(std::string& text) {
        // The order of the parts is fixed by C++: a type has to be declared before it is used, and
        // codec specialisations come last because they name the types, proxies and stubs above
        // them.
        Printer p;
        const std::string guard = GuardOf(file_);
        p.Print(
            "// Generated by ostrim-gen $version$ from $file$: edit the description, not this "
            "file.\n"
            "#ifndef $guard$\n"
            "#define $guard$\n\n",
            {{"version", OSTRIM_GEN_VERSION}, {"file", fileName_}, {"guard", guard}});
        p.Print(
            "#include <cstdint>\n#include <map>\n#include <memory>\n#include <optional>\n"
            "#include <string>\n#include <vector>\n\n");
        const std::string version = OSTRIM_GEN_VERSION;
        // For version 1.4.2 the dots are at 1 and 3, so major is the text before the first, 1, and
        // minor is one character from position 2, 4.
        const std::size_t dot1 = version.find('.');
        const std::size_t dot2 = version.find('.', dot1 + 1);
        // The assertion makes a stale header fail to compile with advice on what to do, instead of
        // failing later in some codec. Major and minor have to match; the patch number is not
        // compared.
        p.Print(
            "#include \"ostrim/version.h\"\n"
            "static_assert(OSTRIM_VERSION_MAJOR == $major$ && OSTRIM_VERSION_MINOR == $minor$,\n"
            "              \"$header$ was generated by ostrim-gen $version$ for libOstrimLib "
            "$major$.$minor$.x, \"\n"
            "              \"but the library headers in use are another version: generate it again "
            "with \"\n"
            "              \"the ostrim-gen of the library in use\");\n"
            "#include \"ostrim/Generated.h\"\n"
            "#if OSTRIM_GENERATED_SUPPORT != 1\n"
            "#error \"$header$ needs revision 1 of ostrim/Generated.h (libOstrimLib "
            "$major$.$minor$.x)\"\n"
            "#endif\n",
            {{"major", version.substr(0, dot1)},
             {"minor", version.substr(dot1 + 1, dot2 - dot1 - 1)},
             {"version", version},
             {"header", file_.stem + ".h"}});
        // Just the stem of an import is kept, so lib/base.oidl is included as base.h. The
        // generated headers of imported files must therefore be reachable through the include path
        // without their directories.
        if (!file_.imports.empty()) {
            p.Print("\n");
            for (const std::string& import : file_.imports)
                p.Print("#include \"$name$.h\"\n",
                        {{"name", std::filesystem::path(import).stem().string()}});
        }
        p.Print("\n");
        OpenNamespace(p);
        // Structs and errors may hold pointers to interfaces, which are defined further down, so
        // the classes are announced first.
        if (!file_.interfaces.empty()) {
            for (const Interface& in : file_.interfaces)
                p.Print("class $name$;\n", {{"name", names_.TypeName(in.qualifiedName)}});
            p.Print("\n");
        }
        // Enums come first because struct defaults name their values. Within a kind the model's
        // order is kept, so a struct held by value, or an error's base, has to precede its user
        // there.
        for (const Enum& e : file_.enums) EnumDecl(p, e);
        for (const Struct& s : file_.structs) StructDecl(p, s);
        for (const Error& e : file_.errors) ErrorDecl(p, e);
        for (const Interface& in : file_.interfaces) InterfaceDecl(p, in);
        CloseNamespace(p);
        // Called after the package's namespace is closed, because the specialisations have to be
        // declared in ostrim::gen.
        CodecDecls(p);
        p.Print("\n#endif  // $guard$\n", {{"guard", guard}});
        text = p.Text();
    }

    // Without a package neither this nor CloseNamespace prints anything, and the types land in the
    // global namespace. The two must test the same condition to stay balanced.
    void OpenNamespace(Printer& p) const {
        if (!ns_.empty()) p.Print("namespace $ns$ {\n\n", {{"ns", ns_}});
    }
    void CloseNamespace(Printer& p) const {
        if (!ns_.empty()) p.Print("}  // namespace $ns$\n", {{"ns", ns_}});
    }

    // The enumerators get no explicit numbers. EnumCodec sends declared values by wire name, so
    // reordering them does not change what travels.
    void EnumDecl(Printer& p, const Enum& e) {
        p.Doc(e.doc);
        p.Print("enum class $name$ {\n", {{"name", names_.TypeName(e.qualifiedName)}});
        p.Indent();
        for (std::size_t i = 0; i < e.values.size(); ++i) {
            p.Doc(e.values[i].doc);
            p.Print("$value$$comma$\n", {{"value", names_.EnumValue(e.values[i].name)},
                                         {"comma", i + 1 < e.values.size() ? "," : ""}});
        }
        p.Outdent();
        p.Print("};\n\n");
    }

    void StructDecl(Printer& p, const Struct& s) {
        const std::string name = names_.TypeName(s.qualifiedName);
        p.Doc(s.doc);
        p.Print("struct $name$ {\n", {{"name", name}});
        p.Indent();
        for (const Field& f : s.fields) {
            p.Doc(f.doc);
            p.Print(
                "$type$ $field$$init$;\n",
                {{"type", Type(f.type)}, {"field", names_.Field(f.name)}, {"init", MemberInit(f)}});
        }
        p.Outdent();
        p.Print("};\n\n");
        // Joins one comparison for each field, so fields x and y give left.x == right.x && left.y
        // == right.y. Operators are written out because the generated struct has none of its own.
        std::string compare;
        for (const Field& f : s.fields) {
            const std::string field = names_.Field(f.name);
            compare += (compare.empty() ? "" : " &&\n           ") +
                       fmt::format("left.{0} == right.{0}", field);
        }
        // Without fields there is no expression to return, and the parameters stay unnamed so that
        // they do not raise unused-parameter warnings.
        if (s.fields.empty()) {
            p.Print("inline bool operator==(const $name$&, const $name$&) { return true; }\n",
                    {{"name", name}});
        } else {
            p.Print(
                "inline bool operator==(const $name$& left, const $name$& right) {\n"
                "    return $compare$;\n"
                "}\n",
                {{"name", name}, {"compare", compare}});
        }
        p.Print(
            "inline bool operator!=(const $name$& left, const $name$& right) { return !(left == "
            "right); }\n\n",
            {{"name", name}});
    }

    // An error's constructor takes the message, then the bases' fields, then its own. With Problem
    // { code } and Overflow : Problem { limit }, Overflow takes message, arg_code and arg_limit,
    // passes the first two to Problem and keeps the third.
    void ErrorDecl(Printer& p, const Error& e) {
        const std::string name = names_.TypeName(e.qualifiedName);
        const std::string base = e.base.empty() ? "ostrim::ApiException" : Local(e.base);
        p.Doc(e.doc);
        p.Print("class $name$ : public $base$ {\npublic:\n", {{"name", name}, {"base", base}});
        p.Indent();
        // The arg_ prefix keeps parameters apart from the members they initialise, and from the
        // leading `message`.
        std::string params = "std::string message";
        for (const Field* f : AllFields(e))
            params += ", " + Type(f->type) + " arg_" + names_.Field(f->name);
        // The base's constructor was generated from the same field order, so its arguments line up
        // by position. A root error passes on just the message to ostrim::ApiException.
        std::string baseArgs = "std::move(message)";
        if (!e.base.empty())
            if (const Error* b = model_.FindError(e.base))
                for (const Field* f : AllFields(*b))
                    baseArgs += ", std::move(arg_" + names_.Field(f->name) + ")";
        std::string inits = base + "(" + baseArgs + ")";
        for (const Field& f : e.fields)
            inits += fmt::format(", {0}(std::move(arg_{0}))", names_.Field(f.name));
        // With no fields the constructor has a single parameter, and `explicit` then keeps a plain
        // string from converting to an error.
        p.Print("$explicit$$name$($params$)\n    : $inits$ {}\n",
                {{"explicit", AllFields(e).empty() ? "explicit " : ""},
                 {"name", name},
                 {"params", params},
                 {"inits", inits}});
        // Just the error's own fields are declared, since the others are inherited. They follow
        // the order of the initialisers above, which avoids reordering warnings, and need no
        // initialiser because the constructor sets them all.
        for (const Field& f : e.fields) {
            p.Doc(f.doc);
            p.Print("$type$ $field$;\n", {{"type", Type(f.type)}, {"field", names_.Field(f.name)}});
        }
        p.Outdent();
        p.Print("};\n\n");
    }

    // Prints three classes for an interface: the abstract one that users implement and call, the
    // proxy that turns calls into requests, and the stub that turns requests back into calls. The
    // proxy and the stub name the first, so it has to come before them.
    void InterfaceDecl(Printer& p, const Interface& in) {
        const std::string name = names_.TypeName(in.qualifiedName);
        p.Doc(in.doc);
        p.Print("class $name$ {\npublic:\n", {{"name", name}});
        p.Indent();
        p.Print("virtual ~$name$() = default;\n", {{"name", name}});
        for (const Method& m : in.methods) {
            // An argument's documentation follows the method's, by its name.
            std::string doc = m.doc;
            for (const Field& param : m.params)
                if (!param.doc.empty())
                    doc += (doc.empty() ? "" : "\n") + param.name + ": " + param.doc;
            p.Doc(doc);
            p.Print("virtual $result$ $method$($params$) = 0;\n",
                    {{"result", ResultType(m)},
                     {"method", names_.Method(m.name, in.name)},
                     {"params", Params(m, true)}});
        }
        // These are static so that a proxy can pass the generator as a plain function pointer
        // without having an implementation at hand. Their bodies come from InterfaceDefs.
        p.Print(
            "\n"
            "// Write and read the errors that this interface and those it hands out\n"
            "// declare, for the dispatcher and the invokers of a server and its clients.\n"
            "static ostrim::SerializerPtr ExceptionSerializer();\n"
            "static ostrim::GeneratorPtr ExceptionGenerator();\n");
        p.Outdent();
        p.Print("};\n\n");

        p.Print(
            "// Calls a $name$ object of a server through an invoker. A borrowed proxy\n"
            "// (the root object's) leaves the object alone; an owned one, as a method\n"
            "// hands out, releases it with \"__dtr\" when the proxy goes.\n"
            "class $name$Proxy : public $name$, public ostrim::gen::ProxyBase {\npublic:\n",
            {{"name", name}});
        p.Indent();
        p.Print(
            "$name$Proxy(ostrim::InvokerPtr invoker, std::uint64_t handle,\n"
            "    ostrim::gen::Ownership ownership = ostrim::gen::Ownership::borrowed);\n",
            {{"name", name}});
        // The defaults are repeated on the overrides because C++ takes them from the static type
        // of the call. Without them, calling through a variable of the proxy's own type would need
        // all arguments.
        for (const Method& m : in.methods)
            p.Print("$result$ $method$($params$) override;\n",
                    {{"result", ResultType(m)},
                     {"method", names_.Method(m.name, in.name)},
                     {"params", Params(m, true)}});
        p.Outdent();
        p.Print("};\n\n");

        p.Print(
            "// Serves a $name$ implementation to a dispatcher; Make$name$Stub makes one.\n"
            "class $name$Stub : public ostrim::gen::StubBase {\npublic:\n",
            {{"name", name}});
        p.Indent();
        p.Print(
            "static constexpr const char* kInterfaceName = $wire$;\n"
            "explicit $name$Stub(std::shared_ptr<$name$> implementation);\n"
            "void Call(const std::string& method, const ostrim::DataPtr& request,\n"
            "          const ostrim::DataPtr& response, ostrim::InvokeDispatcher* dispatcher) "
            "override;\n"
            "const char* InterfaceName() const noexcept override { return kInterfaceName; }\n"
            "const std::shared_ptr<$name$>& Implementation() const noexcept { return "
            "implementation_; }\n",
            {{"name", name}, {"wire", CppString(in.qualifiedName)}});
        p.Outdent();
        p.Print("\nprivate:\n");
        p.Indent();
        // One private function for each method, which Call picks by wire name. The name here has
        // to be formed as in InterfaceDefs and StubMethod, or the declaration and its uses part
        // ways.
        for (const Method& m : in.methods)
            p.Print(
                "void Serve$method$(ostrim::IData& request, ostrim::IData& response, "
                "ostrim::gen::Context& context);\n",
                {{"method", names_.Escape(m.name)}});
        p.Print("std::shared_ptr<$name$> implementation_;\n", {{"name", name}});
        p.Outdent();
        p.Print(
            "};\n\n"
            "// The stub to hand to CApiService, InProcInvokerImpl, the shared-library\n"
            "// bridge or ostrim::ServeOnStdio; refuses an empty implementation.\n"
            "ostrim::StubPtr Make$name$Stub(std::shared_ptr<$name$> implementation);\n\n",
            {{"name", name}});
    }

    void CodecDecls(Printer& p) {
        // A file that merely imports others has nothing to specialise, and so gets no empty
        // namespaces.
        if (file_.enums.empty() && file_.structs.empty() && file_.errors.empty() &&
            file_.interfaces.empty())
            return;
        p.Print(
            "\n// How this file's types travel; the definitions are in $stem$.cpp.\n"
            "namespace ostrim {\nnamespace gen {\n\n",
            {{"stem", file_.stem}});
        // Format and Parse are declared here and defined in the generated source, so that other
        // files that include this header can use the enum without a second definition.
        for (const Enum& e : file_.enums) {
            const std::string t = Outside(e.qualifiedName);
            p.Print(
                "template <>\nstruct Text<$t$> {\n"
                "    static constexpr const char* kName = $kname$;\n"
                "    static std::string Format($t$ value);\n"
                "    static bool Parse(const std::string& text, $t$& out);\n"
                "};\n"
                "template <>\nstruct Codec<$t$> : EnumCodec<$t$> {};\n\n",
                {{"t", t}, {"kname", CppString("enum " + e.wireName)}});
        }
        // The struct's codec hands itself to its base as a template argument and supplies just the
        // two member functions; StructCodec writes their bodies.
        for (const Struct& s : file_.structs) {
            const std::string t = Outside(s.qualifiedName);
            p.Print(
                "template <>\nstruct Codec<$t$> : NodeCodec<$t$, Codec<$t$>> {\n"
                "    static void WriteMembers(IData& node, const $t$& value, Context& context, "
                "const Path& path);\n"
                "    static void ReadMembers(IData& node, $t$& out, Context& context, const Path& "
                "path);\n"
                "};\n\n",
                {{"t", t}});
        }
        // Throw is marked as not returning, so code after a call to it needs no return value or
        // further branch.
        for (const Error& e : file_.errors) {
            const std::string t = Outside(e.qualifiedName);
            p.Print(
                "template <>\nstruct ErrorCodec<$t$> {\n"
                "    static constexpr const char* kWireName = $wire$;\n"
                "    static void Write(const $t$& error, IData& node);\n"
                "    [[noreturn]] static void Throw(IData& node, const std::string& message);\n"
                "};\n\n",
                {{"t", t}, {"wire", CppString(e.wireName)}});
        }
        // The codec is for the shared pointer, the form in which an object is passed. Proxy and
        // Stub are appended to the qualified name, so they must sit in the interface's own
        // namespace under exactly those names, as InterfaceDecl prints them.
        for (const Interface& in : file_.interfaces) {
            const std::string t = Outside(in.qualifiedName);
            p.Print(
                "template <>\nstruct Codec<std::shared_ptr<$t$>> : ObjectCodec<$t$, $t$Proxy, "
                "$t$Stub> {};\n\n",
                {{"t", t}});
        }
        p.Print("}  // namespace gen\n}  // namespace ostrim\n");
    }

    // --- source -----------------------------------------------------------

    void Source(std::string& text, const std::string& headerName) {
        Printer p;
        p.Print(
            "// Generated by ostrim-gen $version$ from $file$: edit the description, not this "
            "file.\n"
            "#include \"$header$\"\n\n",
            {{"version", OSTRIM_GEN_VERSION}, {"file", fileName_}, {"header", headerName}});
        // The whole file is scanned first because the includes are printed before any method.
        // Files without deadlines or idempotent methods do not pull in the headers for them.
        bool timeouts = false, idempotent = false;
        for (const Interface& in : file_.interfaces)
            for (const Method& m : in.methods) {
                timeouts = timeouts || m.timeoutMs.has_value();
                idempotent = idempotent || m.idempotent;
            }
        p.Print(
            "#include <exception>\n$chrono$#include <limits>\n#include <utility>\n\n$idempotent$",
            {{"chrono", timeouts ? "#include <chrono>\n" : ""},
             {"idempotent", idempotent ? "#include \"ostrim/IdempotentCall.h\"\n\n" : ""}});
        // Codec bodies are printed inside ostrim::gen and may use its names bare. The interface
        // code after them sits in the package's namespace and has to prefix the same names.
        if (!file_.enums.empty() || !file_.structs.empty() || !file_.errors.empty()) {
            p.Print("namespace ostrim {\nnamespace gen {\n\n");
            for (const Enum& e : file_.enums) EnumCodec(p, e);
            for (const Struct& s : file_.structs) StructCodec(p, s);
            for (const Error& e : file_.errors) ErrorCodecDef(p, e);
            p.Print("}  // namespace gen\n}  // namespace ostrim\n\n");
        }
        if (!file_.interfaces.empty()) {
            OpenNamespace(p);
            for (const Interface& in : file_.interfaces) InterfaceDefs(p, in);
            CloseNamespace(p);
        }
        text = p.Text();
    }

    // Writes the two halves of an enum's text form from the same list of wire names, so what
    // Format prints for a declared value Parse takes back. Parse returns false for other text and
    // leaves `out` as it was.
    void EnumCodec(Printer& p, const Enum& e) {
        const std::string t = Outside(e.qualifiedName);
        p.Print("std::string Text<$t$>::Format($t$ value) {\n    switch (value) {\n", {{"t", t}});
        for (const EnumValue& v : e.values)
            p.Print(
                "    case $t$::$value$: return $wire$;\n",
                {{"t", t}, {"value", names_.EnumValue(v.name)}, {"wire", CppString(v.wireName)}});
        // A value forced to 7 in an enum of two names falls through the switch and is sent as the
        // text 7. Printing it avoids running off the end of a function that returns a string.
        p.Print(
            "    }\n"
            "    // A value that the description does not name travels as its number,\n"
            "    // which no reader takes.\n"
            "    return std::to_string(static_cast<long long>(value));\n"
            "}\n\n"
            "bool Text<$t$>::Parse(const std::string& text, $t$& out) {\n",
            {{"t", t}});
        for (const EnumValue& v : e.values)
            p.Print(
                "    if (text == $wire$) {\n        out = $t$::$value$;\n        return true;\n    "
                "}\n",
                {{"t", t}, {"value", names_.EnumValue(v.name)}, {"wire", CppString(v.wireName)}});
        p.Print("    return false;\n}\n\n");
    }

    // One member of a node: written, or read with its default or as required.
    void WriteMember(Printer& p, const std::string& node, const std::string& wire,
                     const std::string& value, const TypeRef& type, const std::string& pathExpr) {
        // The text starts with a bare Codec, which resolves inside ostrim::gen. A caller that
        // prints into another namespace has to print the prefix just before, as ProxyMethod does.
        // `node` is an expression, so it can be a reference or a dereferenced pointer.
        p.Print("Codec<$type$>::Write($node$, $wire$, $value$, context, $path$);\n",
                {{"type", OutsideType(type)},
                 {"node", node},
                 {"wire", CppString(wire)},
                 {"value", value},
                 {"path", pathExpr}});
    }
    void ReadMember(Printer& p, const std::string& node, const Field& field,
                    const std::string& target, const std::string& pathExpr,
                    const std::string& codecNs) {
        // The prefix is a parameter here, unlike in WriteMember, because in the default case the
        // codec's name stands inside a condition, where a caller could not put it in front.
        const Printer::Vars vars = {{"type", OutsideType(field.type)},
                                    {"node", node},
                                    {"wire", CppString(field.wireName)},
                                    {"target", target},
                                    {"path", pathExpr},
                                    {"ns", codecNs}};
        // Read reports whether the member was there, and the default is assigned when it was not.
        // An absent optional without a default just keeps the target's initial value, while other
        // members go through ReadRequired.
        if (field.defaultValue) {
            Printer::Vars withDefault = vars;
            // The default is spelled fully qualified because the statement may land in
            // ostrim::gen, where a local enum name would not resolve.
            withDefault["default"] = DefaultValue(*field.defaultValue, field.type, true);
            p.Print(
                "if (!$ns$Codec<$type$>::Read($node$, $wire$, $target$, context, $path$)) $target$ "
                "= $default$;\n",
                withDefault);
        } else if (field.type.kind == TypeKind::Optional) {
            p.Print("$ns$Codec<$type$>::Read($node$, $wire$, $target$, context, $path$);\n", vars);
        } else {
            p.Print("$ns$Codec<$type$>::ReadRequired($node$, $wire$, $target$, context, $path$);\n",
                    vars);
        }
    }

    void StructCodec(Printer& p, const Struct& s) {
        const std::string t = Outside(s.qualifiedName);
        // An empty struct uses none of the parameters, so their names are dropped to avoid
        // warnings. The names carry their own leading space, so the signature reads correctly
        // either way.
        const bool empty = s.fields.empty();
        p.Print(
            "void Codec<$t$>::WriteMembers(IData&$node$, const $t$&$value$, Context&$context$, "
            "const Path&$path$) {\n",
            {{"t", t},
             {"node", empty ? "" : " node"},
             {"value", empty ? "" : " value"},
             {"context", empty ? "" : " context"},
             {"path", empty ? "" : " path"}});
        p.Indent();
        // Writing and reading take the wire name and the path from the same field, so the two
        // bodies stay in step. The path grows by the field's wire name at each level, which lets a
        // message point at the nested member.
        for (const Field& f : s.fields)
            WriteMember(p, "node", f.wireName, "value." + names_.Field(f.name), f.type,
                        fmt::format("Path(path, {})", CppString(f.wireName)));
        p.Outdent();
        p.Print("}\n\n");
        p.Print(
            "void Codec<$t$>::ReadMembers(IData&$node$, $t$&$out$, Context&$context$, const "
            "Path&$path$) {\n",
            {{"t", t},
             {"node", empty ? "" : " node"},
             {"out", empty ? "" : " out"},
             {"context", empty ? "" : " context"},
             {"path", empty ? "" : " path"}});
        p.Indent();
        for (const Field& f : s.fields)
            ReadMember(p, "node", f, "out." + names_.Field(f.name),
                       fmt::format("Path(path, {})", CppString(f.wireName)), "");
        p.Outdent();
        p.Print("}\n\n");
    }

    void ErrorCodecDef(Printer& p, const Error& e) {
        const std::string t = Outside(e.qualifiedName);
        // The bases' fields are included in both directions: an error's node has to hold all that
        // its constructor takes, since Throw builds the object in one step.
        const std::vector<const Field*> fields = AllFields(e);
        const std::string where = CppString("error " + e.wireName + ": field");
        p.Print(
            "void ErrorCodec<$t$>::Write(const $t$& error, IData& node) {\n"
            "    WriteErrorHead(node, kWireName, error);\n",
            {{"t", t}});
        p.Indent();
        if (!fields.empty()) p.Print("Context context;\n");
        for (const Field* f : fields)
            WriteMember(p, "node", f->wireName, "error." + names_.Field(f->name), f->type,
                        fmt::format("Path({}, {})", where, CppString(f->wireName)));
        p.Outdent();
        p.Print("}\n\n");
        p.Print("void ErrorCodec<$t$>::Throw(IData&$node$, const std::string& message) {\n",
                {{"t", t}, {"node", fields.empty() ? "" : " node"}});
        p.Indent();
        if (!fields.empty()) p.Print("Context context;\n");
        // The arguments follow the constructor that ErrorDecl prints: the message, then the fields
        // with the root's first. Overflow from Problem thus ends in a throw with message, field0
        // and field1.
        std::string args = "message";
        for (std::size_t i = 0; i < fields.size(); ++i) {
            // Numbered locals cannot clash with `node`, `message` or `context`, which a field's
            // own name might.
            const std::string local = fmt::format("field{}", i);
            Field field = *fields[i];
            // The braces give an optional field that is absent from the node an empty value before
            // it is moved into the constructor.
            p.Print("$type$ $local$$init$;\n",
                    {{"type", OutsideType(field.type)}, {"local", local}, {"init", "{}"}});
            ReadMember(p, "node", field, local,
                       fmt::format("Path({}, {})", where, CppString(field.wireName)), "");
            args += ", std::move(" + local + ")";
        }
        p.Print("throw $t$($args$);\n", {{"t", t}, {"args", args}});
        p.Outdent();
        p.Print("}\n\n");
    }

    // Prints the bodies of what InterfaceDecl declared. The serializer runs where an
    // implementation throws and the generator where the caller receives the error, so both go
    // through the same list of errors.
    void InterfaceDefs(Printer& p, const Interface& in) {
        const std::string name = names_.TypeName(in.qualifiedName);
        // Error classes for the dispatcher and the invokers.
        p.Print(
            "namespace {\n\n"
            "class $name$ExceptionSerializer : public ostrim::IApiExceptionSerializer {\npublic:\n"
            "    void SerializeException(const std::exception& e, const ostrim::DataPtr& node) "
            "override {\n",
            {{"name", name}});
        p.Indent();
        p.Indent();
        // The first match wins, and a cast to a base also succeeds for errors derived from it.
        // Derived errors therefore have to stand before their bases in in.errors, or they would
        // travel as the base and lose their own fields.
        for (const std::string& error : in.errors) {
            p.Print(
                "if (const auto* error = dynamic_cast<const $t$*>(&e)) {\n"
                "    ostrim::gen::ErrorCodec<$t$>::Write(*error, *node);\n"
                "    return;\n"
                "}\n",
                {{"t", Local(error)}});
        }
        p.Print(
            "// Not a declared error: its message travels, under the generic type.\n"
            "ostrim::gen::WriteErrorHead(*node, \"std::exception\", e);\n");
        p.Outdent();
        p.Outdent();
        // Missing attributes become empty strings, so a malformed error entry still ends in an
        // exception with whatever is known.
        p.Print(
            "    }\n};\n\n"
            "class $name$ExceptionGenerator : public ostrim::IApiExceptionGenerator {\npublic:\n"
            "    void Generate(const ostrim::DataPtr& entry) const override {\n"
            "        const std::string type = entry->HasAttr(\"type\") ? entry->GetAttr(\"type\") "
            ": std::string();\n"
            "        const std::string message = entry->HasAttr(\"message\") ? "
            "entry->GetAttr(\"message\") : std::string();\n",
            {{"name", name}});
        p.Indent();
        p.Indent();
        // The type is compared for equality, so the order of the errors does not matter here.
        // Throw does not return, which makes each line a complete branch.
        for (const std::string& error : in.errors) {
            const Error* e = model_.FindError(error);
            p.Print("if (type == $wire$) ostrim::gen::ErrorCodec<$t$>::Throw(*entry, message);\n",
                    {{"wire", CppString(e ? e->wireName : error)}, {"t", Local(error)}});
        }
        p.Print(
            "// A type this client does not know keeps its name and message.\n"
            "throw ostrim::RemoteError(type, message);\n");
        p.Outdent();
        p.Outdent();
        p.Print("    }\n};\n\n}  // namespace\n\n");

        // A local static gives one shared instance, built on first use, and C++ guarantees that
        // concurrent first calls construct it once.
        p.Print(
            "ostrim::SerializerPtr $name$::ExceptionSerializer() {\n"
            "    static const ostrim::SerializerPtr serializer = "
            "std::make_shared<$name$ExceptionSerializer>();\n"
            "    return serializer;\n"
            "}\n\n"
            "ostrim::GeneratorPtr $name$::ExceptionGenerator() {\n"
            "    static const ostrim::GeneratorPtr generator = "
            "std::make_shared<$name$ExceptionGenerator>();\n"
            "    return generator;\n"
            "}\n\n",
            {{"name", name}});

        // Proxy.
        p.Print(
            "$name$Proxy::$name$Proxy(ostrim::InvokerPtr invoker, std::uint64_t handle, "
            "ostrim::gen::Ownership ownership)\n"
            "    : ostrim::gen::ProxyBase(std::move(invoker), handle, ownership) {}\n\n",
            {{"name", name}});
        for (const Method& m : in.methods) ProxyMethod(p, in, m);

        // Stub.
        p.Print(
            "$name$Stub::$name$Stub(std::shared_ptr<$name$> implementation)\n"
            "    : implementation_(std::move(implementation)) {\n"
            "    if (!implementation_) throw std::invalid_argument(\"a $name$ stub needs an "
            "implementation\");\n"
            "}\n\n"
            "void $name$Stub::Call(const std::string& method, const ostrim::DataPtr& request,\n"
            "    const ostrim::DataPtr& response, ostrim::InvokeDispatcher* dispatcher) {\n",
            {{"name", name}});
        p.Indent();
        // Without methods the three parameters would be unused. `method` is not in the list
        // because the final throw still reads it.
        if (in.methods.empty()) {
            p.Print("(void)request;\n(void)response;\n(void)dispatcher;\n");
        } else {
            p.Print("ostrim::gen::Context context;\ncontext.dispatcher = dispatcher;\n");
            // Dispatch is by wire name while the function called is named after the description,
            // so a renamed method that keeps its wire name still answers old clients.
            for (const Method& m : in.methods)
                p.Print(
                    "if (method == $wire$) return Serve$method$(*request, *response, context);\n",
                    {{"wire", CppString(m.wireName)}, {"method", names_.Escape(m.name)}});
        }
        // Reached when no method matched, since each match above returns. For an interface without
        // methods it is all that Call does.
        p.Print("ostrim::gen::ThrowUnknownMethod($iface$, method);\n",
                {{"iface", CppString(in.name)}});
        p.Outdent();
        p.Print("}\n\n");
        for (const Method& m : in.methods) StubMethod(p, in, m);
        p.Print(
            "ostrim::StubPtr Make$name$Stub(std::shared_ptr<$name$> implementation) {\n"
            "    return std::make_shared<$name$Stub>(std::move(implementation));\n"
            "}\n\n",
            {{"name", name}});
    }

    // Prints a client call: set the deadline, build the request, write the arguments, send it and
    // read the result. The wire names and the argument order come from the same Method that
    // StubMethod reads.
    void ProxyMethod(Printer& p, const Interface& in, const Method& m) {
        const std::string name = names_.TypeName(in.qualifiedName);
        const std::string label = MethodLabel(in, m);
        p.Print("$result$ $name$Proxy::$method$($params$) {\n",
                {{"result", ResultType(m)},
                 {"name", name},
                 {"method", names_.Method(m.name, in.name)},
                 {"params", Params(m, false)}});
        p.Indent();
        // The scope is the first local in the generated body, so it is still alive while Invoke
        // runs and ends when the method returns.
        if (m.timeoutMs)
            p.Print("ostrim::CCallScope scope(std::chrono::milliseconds($ms$));\n",
                    {{"ms", std::to_string(*m.timeoutMs)}});
        // Printed when an interface occurs anywhere in the arguments or the result, even deep
        // inside a struct or a list, and placed before the request is built.
        if (MethodUsesObjects(m))
            p.Print("RefuseOnPool($label$);\n", {{"label", CppString(label)}});
        // A method without arguments and result would leave the context unused, so it is not
        // declared there.
        const bool needsContext = !m.params.empty() || m.result;
        if (needsContext) p.Print("ostrim::gen::Context context = ClientContext();\n");
        p.Print("const ostrim::DataPtr request = NewRequest($wire$);\n",
                {{"wire", CppString(m.wireName)}});
        // A pool may send it again after a server died under it.
        if (m.idempotent) p.Print("const ostrim::CIdempotentCall idempotent(request);\n");
        // The prefix is printed first and WriteMember continues the same line, which gives
        // ostrim::gen::Codec in code that lies in the package's namespace.
        for (const Field& param : m.params) {
            p.Print("ostrim::gen::");
            WriteMember(p, "*request", param.wireName, names_.Param(param.name), param.type,
                        fmt::format("ostrim::gen::Path({}, {})", CppString(label + ": argument"),
                                    CppString(param.wireName)));
        }
        // A method without a result drops the response, but still passes the generator so that the
        // server's declared errors can be raised as their own classes.
        if (!m.result) {
            p.Print("Invoke(request, &$name$::ExceptionGenerator);\n", {{"name", name}});
        } else {
            // The member is called "result" here and in StubMethod's Write; a change to one
            // without the other would make the required read fail on replies.
            p.Print(
                "const ostrim::DataPtr response = Invoke(request, &$name$::ExceptionGenerator);\n"
                "$type$ result{};\n"
                "ostrim::gen::Codec<$outside$>::ReadRequired(*response, \"result\", result, "
                "context, ostrim::gen::Path($where$, \"result\"));\n"
                "return result;\n",
                {{"name", name},
                 {"type", Type(*m.result)},
                 {"outside", OutsideType(*m.result)},
                 {"where", CppString(label + ": response member")}});
        }
        p.Outdent();
        p.Print("}\n\n");
    }

    // Prints the server's side of one method: read the arguments into locals, call the
    // implementation, write the result. Nothing is caught, so an error from a missing argument or
    // from the implementation leaves the function before a result is written.
    void StubMethod(Printer& p, const Interface& in, const Method& m) {
        const std::string name = names_.TypeName(in.qualifiedName);
        const std::string label = MethodLabel(in, m);
        // The signature is the same for all methods because Call passes the same three values.
        // Parameters that a method does not use lose their names so that they raise no warnings.
        const bool usesRequest = !m.params.empty();
        const bool usesResponse = m.result.has_value();
        p.Print(
            "void $name$Stub::Serve$method$(ostrim::IData&$request$, ostrim::IData&$response$, "
            "ostrim::gen::Context&$context$) {\n",
            {{"name", name},
             {"method", names_.Escape(m.name)},
             {"request", usesRequest ? " request" : ""},
             {"response", usesResponse ? " response" : ""},
             {"context", usesRequest || usesResponse ? " context" : ""}});
        p.Indent();
        std::string args;
        // A missing argument takes its default here, on the server's side, so an old client that
        // does not know the argument still gets a valid call. This covers defaults that Params
        // could not express in C++.
        for (const Field& param : m.params) {
            const std::string local = names_.Param(param.name);
            p.Print("$type$ $local${};\n", {{"type", Type(param.type)}, {"local", local}});
            ReadMember(p, "request", param, local,
                       fmt::format("ostrim::gen::Path({}, {})", CppString(label + ": argument"),
                                   CppString(param.wireName)),
                       "ostrim::gen::");
            // The locals are joined in the order of the description, which is the order of the
            // parameters that Params printed for the implementation's method.
            args += (args.empty() ? "" : ", ") + local;
        }
        const std::string call =
            fmt::format("implementation_->{}({})", names_.Method(m.name, in.name), args);
        if (!m.result) {
            p.Print("$call$;\n", {{"call", call}});
        } else {
            // The result is held in a local first, so that Write starts after the implementation
            // has finished and can refer to a named object.
            p.Print(
                "const $type$ result = $call$;\n"
                "ostrim::gen::Codec<$outside$>::Write(response, \"result\", result, context, "
                "ostrim::gen::Path($where$, \"result\"));\n",
                {{"type", Type(*m.result)},
                 {"call", call},
                 {"outside", OutsideType(*m.result)},
                 {"where", CppString(label + ": result")}});
        }
        p.Outdent();
        p.Print("}\n\n");
    }

    const Model& model_;
    const File& file_;
    // Used for spelling C++ names throughout, so that a declaration, its definition and its uses
    // agree on escaping and qualification.
    CppNames names_;
    std::string ns_;
    std::string fileName_;
};

}  // namespace

// Each call makes a new Emitter, so emitting several files of a model carries nothing over from
// one to the next. `file` should be one of the model's files, since its types and bases are looked
// up there.
CppOutput EmitCpp(const Model& model, const File& file) { return Emitter(model, file).Run(); }

}  // namespace ostrim_gen
