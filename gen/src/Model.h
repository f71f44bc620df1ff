// The checked description that every emitter reads: plain structs, no
// behaviour. The resolver builds it from the parsed files once every name,
// type and wire rule has been checked, so an emitter never has to report an
// error of the description. Names here are the description's own; mapping
// them to a language (keywords escaped) is the emitter's business.
#ifndef OSTRIM_GEN_MODEL_H
#define OSTRIM_GEN_MODEL_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ostrim_gen {

struct Location {
    std::string file;  // as given on the command line or found for an import
    int line = 0;      // 1-based
    int column = 0;    // 1-based, in bytes
};

enum class TypeKind {
    Bool,
    I32,
    I64,
    U64,
    F64,
    String,
    Bytes,
    List,
    Map,
    Optional,
    Struct,
    Enum,
    Interface
};

struct TypeRef {
    TypeKind kind = TypeKind::Bool;
    // List: {element}; Map: {key, value}; Optional: {value}; else empty.
    std::vector<TypeRef> args;
    // Struct, Enum, Interface: the qualified name of the declaration
    // ("acme.phone.Entry", or "Entry" without a package).
    std::string name;
};

// The description's word for a kind of type ("i32", "list", "struct"), and
// its spelling of a whole type, for messages: "list<i32>", "acme.phone.Entry".
const char* TypeKindName(TypeKind kind);
std::string TypeText(const TypeRef& type);

struct Literal {
    enum class Kind { Integer, Float, Bool, String, EnumValue };
    Kind kind = Kind::Integer;
    // Integer and Float: the decimal text as written ("-12", "2.5");
    // EnumValue: the value's name; String: the decoded bytes.
    std::string text;
    bool boolValue = false;
};

// A struct or error field, or a method's argument.
struct Field {
    std::string name;
    std::string wireName;  // the member's name on the wire
    std::string doc;       // the "///" lines, without the slashes, joined by '\n'
    TypeRef type;
    std::optional<Literal> defaultValue;
    Location location;
};

struct Struct {
    std::string name;           // "Entry"
    std::string qualifiedName;  // "acme.phone.Entry"
    std::string doc;
    std::vector<Field> fields;
    Location location;
};

struct EnumValue {
    std::string name;
    std::string wireName;
    std::string doc;
    Location location;
};

struct Enum {
    std::string name;
    std::string qualifiedName;
    std::string wireName;  // qualified, for messages about unknown values
    std::string doc;
    std::vector<EnumValue> values;
    Location location;
};

struct Error {
    std::string name;
    std::string qualifiedName;
    // The "type" attribute of its "__exception_obj" entry: "acme.phone.NotFound"
    // or the whole @wire name.
    std::string wireName;
    std::string doc;
    std::string base;           // qualified name of the base error, empty for none
    std::vector<Field> fields;  // its own, without the base's
    Location location;
};

struct Method {
    std::string name;
    std::string wireName;  // "__method"
    std::string doc;
    std::vector<Field> params;
    std::optional<TypeRef> result;
    std::vector<std::string> throws;        // qualified error names, as declared
    std::optional<std::int64_t> timeoutMs;  // @timeout
    bool idempotent = false;                // @idempotent: safe to run twice
    Location location;
};

struct Interface {
    std::string name;
    std::string qualifiedName;
    std::string doc;
    std::vector<Method> methods;
    // Qualified names of every error that this interface or any interface it
    // hands out (transitively) may throw, bases included, derived errors first.
    std::vector<std::string> errors;
    Location location;
};

struct File {
    std::string path;                  // where it was read
    std::string stem;                  // "phonebook" for ".../phonebook.oidl"
    std::string package;               // "acme.phone", empty for none
    std::vector<std::string> imports;  // paths of the files it imports, as read
    std::vector<Enum> enums;
    std::vector<Struct> structs;  // each after the structs it holds by value
    std::vector<Error> errors;    // each after its base when in the same file
    std::vector<Interface> interfaces;
};

enum class DeclKind { Struct, Enum, Error, Interface };

struct DeclRef {
    DeclKind kind = DeclKind::Struct;
    std::size_t file = 0;   // index into Model::files
    std::size_t index = 0;  // into that file's list of its kind
};

struct Model {
    // Every file read, each after the files it imports; the files named on
    // the command line are marked in `roots`.
    std::vector<File> files;
    std::vector<std::size_t> roots;
    std::map<std::string, DeclRef> declarations;  // by qualified name

    const Struct* FindStruct(const std::string& qualifiedName) const;
    const Enum* FindEnum(const std::string& qualifiedName) const;
    const Error* FindError(const std::string& qualifiedName) const;
    const Interface* FindInterface(const std::string& qualifiedName) const;
    // The file that declares `qualifiedName`, or nullptr.
    const File* FileOf(const std::string& qualifiedName) const;
};

}  // namespace ostrim_gen

#endif
