// Writes emitted code through templates with named substitutions: "$name$"
// is replaced by the value given for it and "$$" by '$'. Every line is
// indented by the current indentation, so templates read like the code
// they make.
#ifndef OSTRIM_GEN_PRINTER_H
#define OSTRIM_GEN_PRINTER_H

#include <map>
#include <string>

namespace ostrim_gen {

class Printer {
public:
    using Vars = std::map<std::string, std::string>;

    // Prints `text` with `vars`; a name without a value throws
    // std::logic_error (an emitter's fault, not the user's).
    void Print(const std::string& text, const Vars& vars = {});
    void Indent() { indent_ += "    "; }
    void Outdent() { indent_.resize(indent_.size() >= 4 ? indent_.size() - 4 : 0); }
    // Prints each line of a "///" documentation text as a "///" comment.
    void Doc(const std::string& doc);

    const std::string& Text() const { return out_; }

private:
    std::string out_;
    std::string indent_;
    bool atLineStart_ = true;
};

}  // namespace ostrim_gen

#endif
