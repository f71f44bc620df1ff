// Errors of a description, reported as compilers report them:
// "file:line:col: error: message", the source line and a caret under the
// place. Every error is kept, so that one run reports all of a file's.
#ifndef OSTRIM_GEN_DIAGNOSTICS_H
#define OSTRIM_GEN_DIAGNOSTICS_H

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "Model.h"

namespace ostrim_gen {

// One file's text, kept for the lines that diagnostics quote.
struct Source {
    std::string path;
    std::string text;

    // The text of the 1-based line, without its line end.
    std::string Line(int line) const;
};

struct Diagnostic {
    Location location;
    std::string message;
};

class Diagnostics {
public:
    void AddSource(std::shared_ptr<const Source> source);
    void Error(const Location& location, std::string message);
    bool HasErrors() const { return !errors_.empty(); }
    const std::vector<Diagnostic>& Errors() const { return errors_; }
    // Every error in the order reported, each with its line and caret.
    void Print(std::ostream& out) const;

private:
    std::vector<std::shared_ptr<const Source>> sources_;
    std::vector<Diagnostic> errors_;
};

}  // namespace ostrim_gen

#endif
