// Reads the description files named on the command line and those they
// import, resolves every name and type, checks the language's and the
// wire's rules, and builds the Model that the emitters read. Every error
// found goes to the diagnostics; the model is complete only without errors.
#ifndef OSTRIM_GEN_RESOLVER_H
#define OSTRIM_GEN_RESOLVER_H

#include <string>
#include <vector>

#include "Diagnostics.h"
#include "Model.h"

namespace ostrim_gen {

struct ResolveOptions {
    // Searched for an import after the importing file's own folder.
    std::vector<std::string> includePaths;
};

// Reads files from disk.
Model Resolve(const std::vector<std::string>& files, const ResolveOptions& options,
              Diagnostics& diagnostics);

// For tests and the fuzz target: `text` is the file `path`; imports are
// looked up among `others` (path -> text) only, never on disk.
Model ResolveText(const std::string& path, const std::string& text,
                  const std::vector<std::pair<std::string, std::string>>& others,
                  Diagnostics& diagnostics);

// A time in milliseconds from "2s", "500ms", "1m", "1h"; false
// for another unit.
bool ParseDuration(const std::string& text, std::int64_t& milliseconds);

}  // namespace ostrim_gen

#endif
