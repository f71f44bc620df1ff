// The checked model as JSON, for `--dump-model` and for plugins
// (`--plugin NAME` hands it to ostrim-gen-NAME on its standard input). The
// layout is versioned by kModelJsonVersion and documented in
// docs/generator.md; a change that an existing reader would misread takes a
// new version.
#ifndef OSTRIM_GEN_MODELJSON_H
#define OSTRIM_GEN_MODELJSON_H

#include <string>

#include "Model.h"

namespace ostrim_gen {

constexpr int kModelJsonVersion = 1;

// `generator` names the tool and its version ("ostrim-gen 0.5.0").
std::string ModelToJson(const Model& model, const std::string& generator);

}  // namespace ostrim_gen

#endif
