// The parse tree of one description file: what was written, where, before
// any name is resolved or any rule checked.
#ifndef OSTRIM_GEN_AST_H
#define OSTRIM_GEN_AST_H

#include <optional>
#include <string>
#include <vector>

#include "Lexer.h"
#include "Model.h"

namespace ostrim_gen {

struct AstName {
    std::string text;  // dotted for a qualified name: "acme.phone.Entry"
    Location location;
};

struct AstType {
    // A built-in name (bool, i32, ..., list, map, optional) or a declared one.
    AstName name;
    std::vector<AstType> args;  // list<T>, map<K, V>, optional<T>
};

struct AstAnnotation {
    AstName name;
    std::vector<Token> args;
};

struct AstField {
    AstName name;
    AstType type;
    std::optional<Token> defaultValue;
    std::string doc;
    std::vector<AstAnnotation> annotations;
};

struct AstEnumValue {
    AstName name;
    std::string doc;
    std::vector<AstAnnotation> annotations;
};

struct AstMethod {
    AstName name;
    std::vector<AstField> params;
    std::optional<AstType> result;
    std::vector<AstName> throws;
    std::string doc;
    std::vector<AstAnnotation> annotations;
};

struct AstDecl {
    DeclKind kind = DeclKind::Struct;
    AstName name;
    std::optional<AstName> base;  // error Overflow : Problem
    std::vector<AstField> fields;
    std::vector<AstEnumValue> values;
    std::vector<AstMethod> methods;
    std::string doc;
    std::vector<AstAnnotation> annotations;
};

struct AstImport {
    std::string path;  // as written
    Location location;
};

struct AstFile {
    std::string path;
    std::optional<AstName> package;
    std::vector<AstImport> imports;
    std::vector<AstDecl> decls;
};

}  // namespace ostrim_gen

#endif
