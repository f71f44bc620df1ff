// The one place where description names become C++ names. A name that C++
// keeps for itself (a keyword, an alternative token, a reserved identifier,
// a common macro, the namespaces std and ostrim) is escaped, and so is a
// name that would clash with what the emitted code puts beside it; the wire
// name is never touched here.
#ifndef OSTRIM_GEN_CPPNAMES_H
#define OSTRIM_GEN_CPPNAMES_H

#include <set>
#include <string>

#include "Diagnostics.h"
#include "Model.h"

namespace ostrim_gen {

class CppNames {
public:
    explicit CppNames(const Model& model);

    // `name` escaped: "class" -> "class_", "_Tag" -> "x_Tag", "a__b" -> "a_0_b".
    static std::string Escape(const std::string& name);
    // Escape, and also a trailing '_' when `name` is in `taken`.
    static std::string Escape(const std::string& name, const std::set<std::string>& taken);

    // "acme.phone" -> "acme::phone" (each part escaped); "" for no package.
    static std::string Namespace(const std::string& package);

    // Names inside the emitted declarations.
    std::string Type(const std::string& qualifiedName, const std::string& fromPackage) const;
    std::string TypeName(const std::string& qualifiedName) const;  // unqualified C++ name
    std::string Field(const std::string& name) const;              // struct or error member
    std::string Param(const std::string& name) const;              // method argument
    std::string Method(const std::string& name, const std::string& interfaceName) const;
    std::string EnumValue(const std::string& name) const;

    // The C++ type of a description type, seen from inside `fromPackage`'s namespace.
    std::string CppType(const TypeRef& type, const std::string& fromPackage) const;
    // How an argument of that type is taken: scalars and enums by value.
    std::string ParamType(const TypeRef& type, const std::string& fromPackage) const;

    // Reports C++ names that the escaping made equal within one scope.
    void CheckCollisions(Diagnostics& diagnostics) const;

private:
    const Model& model_;
    std::set<std::string> typeNames_;  // every declaration's C++ name
};

}  // namespace ostrim_gen

#endif
