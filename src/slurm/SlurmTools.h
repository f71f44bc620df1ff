// Slurm's command-line tools (squeue, scontrol, scancel, salloc) run as
// short child processes, each bounded in time: the library asks the site's
// scheduler rather than keeping any state about it. Free functions; safe
// from any thread.
#ifndef OSTRIM_SRC_SLURM_SLURMTOOLS_H
#define OSTRIM_SRC_SLURM_SLURMTOOLS_H

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace ostrim {
namespace slurm {

struct ToolResult {
    bool exited = false;  // ended on its own within the limit
    int status = -1;      // its exit code (-1 when killed)
    std::string out;
    std::string err;
};

// Runs `command` (program first; found in PATH when it has no slash) and
// collects its output; one that outlives `limit` is killed. Throws only when
// the tool cannot be started at all.
ToolResult RunTool(const std::vector<std::string>& command, std::chrono::milliseconds limit);

// The tool `name` beside `srun` when that path holds a slash, else `name`.
std::string ToolBeside(const std::string& srun, const std::string& name);

// Splits `text` at `separator`.
std::vector<std::string> Split(const std::string& text, char separator);

// The last line of a tool's error output, without "srun: error: " and the
// like; empty when there is none.
std::string LastErrorLine(const std::string& err);

// squeue's time left (%L: "[days-][hours:]minutes:seconds"); empty for
// "UNLIMITED", "INVALID", "NOT_SET" and anything else it cannot read.
std::optional<std::chrono::seconds> ParseTimeLeft(const std::string& text);

// How long each query of the controller may take.
constexpr std::chrono::milliseconds kToolLimit{15000};

}  // namespace slurm
}  // namespace ostrim

#endif
