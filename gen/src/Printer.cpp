/*
 * Expands templates into an output buffer and indents as it goes. Substitution is finished before
 * indentation starts, and a flag remembers across calls whether the next character begins a line,
 * so a line can be built from several prints.
 */
#include "Printer.h"

#include <stdexcept>

namespace ostrim_gen {

void Printer::Print(const std::string& text, const Vars& vars) {
    std::string expanded;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '$') {
            expanded += text[i];
            continue;
        }
        // For "$$" the closing sign follows at once, the name is empty and one '$' is printed.
        // Inserted values are not scanned again, so a '$' in them is kept.
        const std::size_t end = text.find('$', i + 1);
        if (end == std::string::npos) throw std::logic_error("unclosed $ in a template");
        const std::string name = text.substr(i + 1, end - i - 1);
        if (name.empty()) {
            expanded += '$';
        } else {
            auto it = vars.find(name);
            if (it == vars.end()) throw std::logic_error("no value for $" + name + "$");
            expanded += it->second;
        }
        i = end;
    }
    // A value that spans several lines gets the current indentation on its non-empty lines too.
    for (char c : expanded) {
        if (c == '\n') {
            // No trailing blanks on empty lines.
            out_ += '\n';
            atLineStart_ = true;
            continue;
        }
        if (atLineStart_) {
            out_ += indent_;
            atLineStart_ = false;
        }
        out_ += c;
    }
}

void Printer::Doc(const std::string& doc) {
    if (doc.empty()) return;
    std::size_t start = 0;
    // The '<=' keeps a last empty line: "a\n" gives "/// a" and "///".
    while (start <= doc.size()) {
        std::size_t end = doc.find('\n', start);
        if (end == std::string::npos) end = doc.size();
        std::string line = doc.substr(start, end - start);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
            line.pop_back();
        // A backslash at the end would splice the next line into the comment.
        if (!line.empty() && line.back() == '\\') line += " (backslash)";
        // Doc text is the user's: printed as is, never as a template.
        if (atLineStart_) out_ += indent_;
        out_ += line.empty() ? "///" : "/// " + line;
        out_ += '\n';
        atLineStart_ = true;
        start = end + 1;
    }
}

}  // namespace ostrim_gen
