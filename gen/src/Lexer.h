// Splits a description into tokens, each with its place in the file. Words
// are all identifiers here: the parser tells keywords by their place, so
// that "error" or "class" can still name a field. "///" comment lines are
// handed to the token that follows them as its documentation.
#ifndef OSTRIM_GEN_LEXER_H
#define OSTRIM_GEN_LEXER_H

#include <string>
#include <vector>

#include "Diagnostics.h"
#include "Model.h"

namespace ostrim_gen {

enum class TokenKind {
    Identifier,
    Integer,   // decimal digits with an optional leading '-'
    Float,     // decimal with a '.' or an exponent
    Duration,  // digits directly followed by a unit: 2s, 500ms
    String,    // text holds the decoded bytes
    Punct,     // one of { } ( ) < > , ; : = @ . or "->"
    End,
};

struct Token {
    TokenKind kind = TokenKind::End;
    std::string text;
    Location location;
    std::string doc;  // the "///" lines just before it
};

// Errors go to `diagnostics`; the tokens returned always end with End.
std::vector<Token> Lex(const std::string& path, const std::string& text, Diagnostics& diagnostics);

}  // namespace ostrim_gen

#endif
