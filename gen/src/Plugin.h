// `--plugin NAME`: runs the executable ostrim-gen-NAME, found beside this
// tool or else on PATH, with the model's JSON on its standard input and the
// output directory as its only argument. Its standard output and error are
// the tool's.
#ifndef OSTRIM_GEN_PLUGIN_H
#define OSTRIM_GEN_PLUGIN_H

#include <string>

namespace ostrim_gen {

// The plugin's exit status (0: done); throws std::runtime_error when it
// cannot be found or started, or ends by a signal.
int RunPlugin(const std::string& name, const std::string& modelJson, const std::string& outDir);

}  // namespace ostrim_gen

#endif
