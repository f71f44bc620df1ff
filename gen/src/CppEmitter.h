// Emits the C++ of one description file: "<stem>.h" with the declarations
// (enums, structs, errors, the abstract interface classes, proxies, stubs)
// and "<stem>.cpp" with their code and the value codecs. Reads only the
// model.
#ifndef OSTRIM_GEN_CPPEMITTER_H
#define OSTRIM_GEN_CPPEMITTER_H

#include <string>

#include "Model.h"

namespace ostrim_gen {

struct CppOutput {
    std::string headerName;  // "phonebook.h"
    std::string header;
    std::string sourceName;  // "phonebook.cpp"
    std::string source;
};

CppOutput EmitCpp(const Model& model, const File& file);

}  // namespace ostrim_gen

#endif
