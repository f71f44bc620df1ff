#include "Lexer.h"

#include <fmt/format.h>

namespace ostrim_gen {

namespace {

bool IsIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsIdentChar(char c) { return IsIdentStart(c) || IsDigit(c); }

class Scanner {
public:
    Scanner(const std::string& path, const std::string& text, Diagnostics& diagnostics)
        : path_(path), text_(text), diagnostics_(diagnostics) {}

    std::vector<Token> Run() {
        std::vector<Token> tokens;
        std::string doc;
        while (true) {
            SkipBlanks();
            if (AtEnd()) break;
            if (Peek() == '/' && Peek(1) == '/') {
                const bool isDoc = Peek(2) == '/' && Peek(3) != '/';
                pos_ += isDoc ? 3 : 2;
                col_ += isDoc ? 3 : 2;
                std::string line;
                while (!AtEnd() && Peek() != '\n') line += Take();
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (isDoc) {
                    if (!line.empty() && line[0] == ' ') line.erase(0, 1);
                    if (!doc.empty()) doc += '\n';
                    doc += line;
                }
                continue;
            }
            Token token;
            token.location = Here();
            if (!Scan(token)) continue;
            token.doc = std::move(doc);
            doc.clear();
            tokens.push_back(std::move(token));
        }
        Token end;
        end.kind = TokenKind::End;
        end.location = Here();
        tokens.push_back(end);
        return tokens;
    }

private:
    bool AtEnd() const { return pos_ >= text_.size(); }
    char Peek(std::size_t ahead = 0) const {
        return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0';
    }
    char Take() {
        char c = text_[pos_++];
        if (c == '\n') {
            ++line_;
            col_ = 1;
        } else {
            ++col_;
        }
        return c;
    }
    Location Here() const { return {path_, line_, col_}; }

    void SkipBlanks() {
        while (!AtEnd() && (Peek() == ' ' || Peek() == '\t' || Peek() == '\n' || Peek() == '\r'))
            Take();
    }

    // Fills `token` from the current place; false when the text there is no
    // token (reported, and skipped).
    bool Scan(Token& token) {
        const char c = Peek();
        if (IsIdentStart(c)) {
            token.kind = TokenKind::Identifier;
            while (!AtEnd() && IsIdentChar(Peek())) token.text += Take();
            return true;
        }
        if (IsDigit(c) || (c == '-' && IsDigit(Peek(1)))) return ScanNumber(token);
        if (c == '-' && Peek(1) == '>') {
            token.kind = TokenKind::Punct;
            token.text = "->";
            Take();
            Take();
            return true;
        }
        if (c == '"') return ScanString(token);
        static const std::string kPunct = "{}()<>,;:=@.";
        if (kPunct.find(c) != std::string::npos) {
            token.kind = TokenKind::Punct;
            token.text = std::string(1, Take());
            return true;
        }
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7f)
            diagnostics_.Error(token.location, fmt::format("unexpected byte 0x{:02x}", byte));
        else
            diagnostics_.Error(token.location, fmt::format("unexpected character '{}'", c));
        Take();
        return false;
    }

    bool ScanNumber(Token& token) {
        token.kind = TokenKind::Integer;
        if (Peek() == '-') token.text += Take();
        while (!AtEnd() && IsDigit(Peek())) token.text += Take();
        if (Peek() == '.' && IsDigit(Peek(1))) {
            token.kind = TokenKind::Float;
            token.text += Take();
            while (!AtEnd() && IsDigit(Peek())) token.text += Take();
        }
        if ((Peek() == 'e' || Peek() == 'E') &&
            (IsDigit(Peek(1)) || ((Peek(1) == '-' || Peek(1) == '+') && IsDigit(Peek(2))))) {
            token.kind = TokenKind::Float;
            token.text += Take();
            if (Peek() == '-' || Peek() == '+') token.text += Take();
            while (!AtEnd() && IsDigit(Peek())) token.text += Take();
        }
        if (IsIdentStart(Peek())) {
            // A unit right after the digits: a duration such as 2s or 500ms.
            std::string unit;
            while (!AtEnd() && IsIdentChar(Peek())) unit += Take();
            if (token.kind != TokenKind::Integer || token.text[0] == '-') {
                diagnostics_.Error(
                    token.location,
                    fmt::format("a duration is whole and positive: '{}{}'", token.text, unit));
                return false;
            }
            token.kind = TokenKind::Duration;
            token.text += unit;
        }
        return true;
    }

    bool ScanString(Token& token) {
        token.kind = TokenKind::String;
        Take();  // the opening quote
        while (true) {
            if (AtEnd() || Peek() == '\n') {
                diagnostics_.Error(token.location, "the string is not closed on its line");
                return false;
            }
            const char c = Take();
            if (c == '"') return true;
            if (c != '\\') {
                token.text += c;
                continue;
            }
            const Location escape{path_, line_, col_ - 1};
            const char e = AtEnd() ? '\0' : Peek();
            switch (e) {
                case '\\':
                    token.text += '\\';
                    break;
                case '"':
                    token.text += '"';
                    break;
                case 'n':
                    token.text += '\n';
                    break;
                case 'r':
                    token.text += '\r';
                    break;
                case 't':
                    token.text += '\t';
                    break;
                default:
                    diagnostics_.Error(escape,
                                       "unknown escape in a string (known: \\\\ \\\" \\n \\r \\t)");
                    break;
            }
            if (!AtEnd() && Peek() != '\n') Take();
        }
    }

    const std::string& path_;
    const std::string& text_;
    Diagnostics& diagnostics_;
    std::size_t pos_ = 0;
    int line_ = 1;
    int col_ = 1;
};

}  // namespace

std::vector<Token> Lex(const std::string& path, const std::string& text, Diagnostics& diagnostics) {
    return Scanner(path, text, diagnostics).Run();
}

}  // namespace ostrim_gen
