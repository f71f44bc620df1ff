// `--mocks`: a GoogleMock class per interface of a description, in
// `<stem>_mock.h` beside the generated `<stem>.h`, so that code taking a
// `Phonebook&` can be tested with EXPECT_CALL.
#ifndef OSTRIM_GEN_MOCKEMITTER_H
#define OSTRIM_GEN_MOCKEMITTER_H

#include <string>

#include "Model.h"

namespace ostrim_gen {

// The header's name for `file`: "phonebook_mock.h".
std::string MockHeaderName(const File& file);

// The header's text; `generator` names the tool and its version.
std::string EmitMocks(const Model& model, const File& file, const std::string& generator);

}  // namespace ostrim_gen

#endif
