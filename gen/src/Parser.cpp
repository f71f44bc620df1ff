/*
 * Turns a token list into a syntax tree by recursive descent, with the next token deciding each
 * branch. The entry function lexes the text and hands the tokens to a parser that keeps a single
 * read position; the grammar functions move it forward and return nodes by value. A mismatch is
 * reported at the offending token and thrown as a marker, which the nearest loop catches: member
 * loops resume inside the same block, the file loop at a later declaration. Names are not looked
 * up here, and whether a default suits its type is left to the resolver.
 */
#include "Parser.h"

#include <fmt/format.h>

namespace ostrim_gen {

namespace {

// Thrown after a syntax error has been reported, to unwind to a place
// where parsing can pick up again.
struct SyntaxError {};

// Bounds the recursion in Type, so that a long chain of nested type arguments ends in an error
// instead of exhausting the stack.
constexpr int kMaxTypeDepth = 32;

class Parser {
public:
    Parser(std::vector<Token> tokens, Diagnostics& diagnostics)
        : tokens_(std::move(tokens)), diagnostics_(diagnostics) {}

    // The package line is tried once before the loop; a damaged one is skipped and the rest is
    // still parsed. The tree comes back even after errors, holding what could be parsed, so the
    // caller has to consult the diagnostics.
    AstFile Run(const std::string& path) {
        AstFile file;
        file.path = path;
        if (IsWord("package")) {
            try {
                Next();
                file.package = QualifiedName("a package name");
                Expect(";");
            } catch (const SyntaxError&) {
                Recover();
            }
        }
        while (!AtEnd()) {
            try {
                if (IsWord("import")) {
                    const Token& keyword = Next();
                    // Reported without a throw: the late import is still parsed and recorded, so
                    // names from that file do not cause further errors.
                    if (!file.decls.empty())
                        diagnostics_.Error(keyword.location,
                                           "imports come before the declarations");
                    const Token& target = Peek();
                    if (target.kind != TokenKind::String)
                        Fail(target, "the file to import, in double quotes");
                    Next();
                    file.imports.push_back({target.text, target.location});
                    Expect(";");
                    continue;
                }
                if (IsWord("package")) {
                    diagnostics_.Error(Peek().location,
                                       "the package is named once, at the top of the file");
                    // Thrown so that Recover skips the repeated line up to and including its ';'.
                    throw SyntaxError{};
                }
                file.decls.push_back(Declaration());
            } catch (const SyntaxError&) {
                Recover();
            }
        }
        return file;
    }

private:
    // Reading past the end yields the last token, so the list must be non-empty and finish with an
    // End token; the loops that test AtEnd depend on it.
    const Token& Peek(std::size_t ahead = 0) const {
        const std::size_t i = pos_ + ahead;
        return i < tokens_.size() ? tokens_[i] : tokens_.back();
    }
    // Stays on the last token instead of passing it. The returned reference remains valid while
    // parsing goes on, because tokens_ is not changed after construction.
    const Token& Next() {
        const Token& token = Peek();
        if (pos_ + 1 < tokens_.size()) ++pos_;
        return token;
    }
    bool AtEnd() const { return Peek().kind == TokenKind::End; }
    bool Is(const char* punct) const {
        return Peek().kind == TokenKind::Punct && Peek().text == punct;
    }
    bool IsWord(const char* word) const {
        return Peek().kind == TokenKind::Identifier && Peek().text == word;
    }
    static std::string Describe(const Token& token) {
        switch (token.kind) {
            case TokenKind::End:
                return "the end of the file";
            case TokenKind::String:
                return "a string";
            default:
                return fmt::format("'{}'", token.text);
        }
    }
    [[noreturn]] void Fail(const Token& at, const std::string& expected) {
        diagnostics_.Error(at.location,
                           fmt::format("expected {}, found {}", expected, Describe(at)));
        throw SyntaxError{};
    }
    void Expect(const char* punct) {
        if (!Is(punct)) Fail(Peek(), fmt::format("'{}'", punct));
        Next();
    }
    AstName Name(const char* what) {
        const Token& token = Peek();
        if (token.kind != TokenKind::Identifier) Fail(token, what);
        Next();
        return {token.text, token.location};
    }
    AstName QualifiedName(const char* what) {
        AstName name = Name(what);
        while (Is(".")) {
            Next();
            name.text += '.';
            name.text += Name("a name after '.'").text;
        }
        return name;
    }

    // Skips to the end of the declaration (or statement) in error: past the
    // '}' that closes it, or past a ';' outside braces.
    void Recover() {
        // The token in error is not tested as a new start, so a call made before the end moves
        // forward. Depths 0 and 1 are treated alike at '}', since the error may have come after
        // the '{' was consumed: in "enum E { a b, c }" the failure is at b, and the skip ends
        // after the closing brace.
        int depth = 0;
        const std::size_t start = pos_;
        while (!AtEnd()) {
            if (depth == 0 && pos_ > start && StartsDeclaration()) return;
            if (Is("{")) {
                ++depth;
            } else if (Is("}")) {
                if (depth <= 1) {
                    Next();
                    return;
                }
                --depth;
            } else if (Is(";") && depth == 0) {
                Next();
                return;
            }
            Next();
        }
        if (pos_ == start) Next();
    }

    bool StartsDeclaration() const {
        return Is("@") || IsWord("struct") || IsWord("enum") || IsWord("error") ||
               IsWord("interface") || IsWord("import");
    }

    // Skips to the end of a member: past its ';', or up to the '}' of the
    // block, which the block then closes.
    void RecoverMember() {
        // Brackets opened during the skip must close before a ';' counts. In "a: ; b: i32;" the
        // type is missing at the first ';', which is consumed, and b is parsed as the next field.
        // A '}' at depth 0 stays in place for the caller's loop to end on.
        int depth = 0;
        while (!AtEnd()) {
            if (Is("{") || Is("(")) ++depth;
            if ((Is("}") || Is(")")) && depth > 0)
                --depth;
            else if (Is("}"))
                return;
            if (Is(";") && depth == 0) {
                Next();
                return;
            }
            Next();
        }
    }

    std::vector<AstAnnotation> Annotations() {
        std::vector<AstAnnotation> annotations;
        while (Is("@")) {
            const Token& at = Next();
            AstAnnotation annotation;
            annotation.name = Name("an annotation's name after '@'");
            // Messages about an annotation thus point at its '@', not at the name.
            annotation.name.location = at.location;
            if (Is("(")) {
                Next();
                if (!Is(")")) {
                    while (true) {
                        const Token& arg = Peek();
                        // Tokens other than punctuation or the end are accepted; which kinds and
                        // how many fit a given annotation is decided by the resolver.
                        if (arg.kind == TokenKind::Punct || arg.kind == TokenKind::End)
                            Fail(arg, "an annotation argument");
                        annotation.args.push_back(Next());
                        if (!Is(",")) break;
                        Next();
                    }
                }
                Expect(")");
            }
            annotations.push_back(std::move(annotation));
        }
        return annotations;
    }

    AstDecl Declaration() {
        AstDecl decl;
        // Taken before the annotations are read, since the text is attached to the first token of
        // the declaration, which may be an '@'.
        decl.doc = Peek().doc;
        decl.annotations = Annotations();
        const Token& keyword = Peek();
        if (keyword.kind != TokenKind::Identifier)
            Fail(keyword, "a declaration (struct, enum, error or interface)");
        if (keyword.text == "struct")
            decl.kind = DeclKind::Struct;
        else if (keyword.text == "enum")
            decl.kind = DeclKind::Enum;
        else if (keyword.text == "error")
            decl.kind = DeclKind::Error;
        else if (keyword.text == "interface")
            decl.kind = DeclKind::Interface;
        else
            Fail(keyword, "a declaration (struct, enum, error or interface)");
        Next();
        decl.name = Name("the declaration's name");
        if (decl.kind == DeclKind::Error && Is(":")) {
            Next();
            decl.base = QualifiedName("the base error's name");
        }
        Expect("{");
        switch (decl.kind) {
            case DeclKind::Struct:
            case DeclKind::Error:
                while (!Is("}") && !AtEnd()) {
                    // The catch sits inside the loop, so a bad member does not discard the
                    // declaration or the members around it.
                    try {
                        decl.fields.push_back(Field(true));
                        Expect(";");
                    } catch (const SyntaxError&) {
                        RecoverMember();
                    }
                }
                break;
            case DeclKind::Enum:
                EnumValues(decl);
                break;
            case DeclKind::Interface:
                while (!Is("}") && !AtEnd()) {
                    try {
                        decl.methods.push_back(Method());
                    } catch (const SyntaxError&) {
                        RecoverMember();
                    }
                }
                break;
        }
        Expect("}");
        if (Is(";")) {
            // The stray ';' is consumed after the report, so that it does not make the next
            // declaration fail as well.
            diagnostics_.Error(Peek().location, "no ';' after the closing brace of a declaration");
            Next();
        }
        return decl;
    }

    void EnumValues(AstDecl& decl) {
        // A comma before '}' is accepted, because the loop tests for the brace after each comma. A
        // failure here has no local catch: it leaves Declaration too, and the enum is missing from
        // the tree.
        while (!Is("}") && !AtEnd()) {
            AstEnumValue value;
            value.doc = Peek().doc;
            value.annotations = Annotations();
            value.name = Name("an enum value's name");
            decl.values.push_back(std::move(value));
            if (Is(",")) {
                Next();
                continue;
            }
            if (!Is("}")) Fail(Peek(), "',' or '}' after an enum value");
        }
    }

    // Serves struct and error members as well as method arguments, which is why the ';' or ','
    // that follows is left to the caller; isMember only changes the wording of an error.
    AstField Field(bool isMember) {
        AstField field;
        field.doc = Peek().doc;
        field.annotations = Annotations();
        field.name = Name(isMember ? "a field's name" : "an argument's name");
        Expect(":");
        field.type = Type(0);
        if (Is("=")) {
            Next();
            const Token& value = Peek();
            if (value.kind != TokenKind::Integer && value.kind != TokenKind::Float &&
                value.kind != TokenKind::String && value.kind != TokenKind::Identifier)
                Fail(value, "a default value");
            field.defaultValue = Next();
        }
        return field;
    }

    AstType Type(int depth) {
        // The outermost type has depth 0, so 32 levels of arguments below it pass and the next one
        // is refused.
        if (depth > kMaxTypeDepth) {
            diagnostics_.Error(Peek().location,
                               fmt::format("types nest more than {} deep", kMaxTypeDepth));
            throw SyntaxError{};
        }
        AstType type;
        type.name = QualifiedName("a type");
        const std::string& name = type.name.text;
        // Other names take no arguments, so a '<' after one is left unread and fails in the
        // caller. For "map<string, i32>" the arity is 2, and args holds the key type, then the
        // value type.
        const int arity = name == "list" || name == "optional" ? 1 : name == "map" ? 2 : 0;
        if (arity > 0) {
            Expect("<");
            type.args.push_back(Type(depth + 1));
            if (arity == 2) {
                Expect(",");
                type.args.push_back(Type(depth + 1));
            }
            Expect(">");
        }
        return type;
    }

    // The order is fixed: arguments, an optional result after '->', an optional throws list. The
    // closing ';' is consumed here, unlike in Field.
    AstMethod Method() {
        AstMethod method;
        method.doc = Peek().doc;
        method.annotations = Annotations();
        method.name = Name("a method's name");
        Expect("(");
        if (!Is(")")) {
            while (true) {
                method.params.push_back(Field(false));
                if (!Is(",")) break;
                Next();
            }
        }
        Expect(")");
        if (Is("->")) {
            Next();
            method.result = Type(0);
        }
        if (IsWord("throws")) {
            Next();
            while (true) {
                method.throws.push_back(QualifiedName("an error's name"));
                if (!Is(",")) break;
                Next();
            }
        }
        Expect(";");
        return method;
    }

    std::vector<Token> tokens_;
    Diagnostics& diagnostics_;
    std::size_t pos_ = 0;
};

}  // namespace

AstFile Parse(const std::string& path, const std::string& text, Diagnostics& diagnostics) {
    return Parser(Lex(path, text, diagnostics), diagnostics).Run(path);
}

}  // namespace ostrim_gen
