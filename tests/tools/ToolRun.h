// Runs a command-line tool as a real child process with its standard input
// taken from a string and its output and error collected whole.
#ifndef OSTRIM_TESTS_TOOLRUN_H
#define OSTRIM_TESTS_TOOLRUN_H

#include <string>
#include <vector>

namespace ostrim_test {

struct ToolResult {
    int status;  // the exit code, or 128 + signal
    std::string out;
    std::string err;
};

ToolResult RunTool(const std::string& path, const std::vector<std::string>& args,
                   const std::string& input = "");

}  // namespace ostrim_test

#endif
