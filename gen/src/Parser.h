// Builds the parse tree of one file from its tokens. A syntax error is
// reported and the parser skips to the end of the member or declaration
// it is in, so that one run reports the errors of the whole file.
#ifndef OSTRIM_GEN_PARSER_H
#define OSTRIM_GEN_PARSER_H

#include <string>

#include "Ast.h"
#include "Diagnostics.h"

namespace ostrim_gen {

AstFile Parse(const std::string& path, const std::string& text, Diagnostics& diagnostics);

}  // namespace ostrim_gen

#endif
