// Writing what the emitters made: a file is replaced only when its content
// changed (so a build redoes nothing for an unchanged output), and a
// depfile tells the build which description files an output was made from.
#ifndef OSTRIM_GEN_OUTPUT_H
#define OSTRIM_GEN_OUTPUT_H

#include <string>
#include <vector>

namespace ostrim_gen {

// Writes `content` to `path` unless the file already holds exactly that;
// true when it wrote. Throws std::runtime_error when it cannot.
bool WriteIfChanged(const std::string& path, const std::string& content);

// A Makefile-style rule "outputs: inputs", spaces and '$' escaped.
std::string DepfileText(const std::vector<std::string>& outputs,
                        const std::vector<std::string>& inputs);

}  // namespace ostrim_gen

#endif
