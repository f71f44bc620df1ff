#include "launch/Launch.h"

#include <stdexcept>
#include <utility>

#include "io/ChildStart.h"
#include "launch/SshCommand.h"

namespace ostrim {
namespace launch {

namespace {

// What a POSIX shell takes for a variable name: the only names its export
// sets, and the only ones a shell on the far side is sure to pass on.
bool IsShellName(const std::string& name) {
    const auto letter = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    };
    if (name.empty() || !letter(name[0])) return false;
    for (const char c : name)
        if (!letter(c) && !(c >= '0' && c <= '9')) return false;
    return true;
}

// Exports each "NAME=value" up to "--" (no setting is "--": each holds
// '='). The shell sets them once it runs, rather than finding them in its
// environment at its start, where it would take some for its own (IFS is
// reset, PS4 or ENV read) and not pass them on as given.
constexpr const char* kExportSettings =
    "while [ \"$1\" != -- ]; do export \"$1\"; shift; done; shift; ";

// Changes to the directory in $1 as chdir would: a relative name goes as
// "./name", which cd neither looks up in CDPATH nor, for "-", takes for
// $OLDPWD; ".." follows the real parent (-P), as in the kernel. Anything cd
// prints goes to standard error: the server's standard output is the wire.
constexpr const char* kEnterAndExec =
    "case $1 in /*) cd -P -- \"$1\" ;; *) cd -P -- \"./$1\" ;; esac >&2 && shift && exec \"$@\"";

}  // namespace

Command CarrySettings(const std::string& path, const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& environment,
                      const std::string& workingDirectory) {
    childstart::CheckNoNul(path, args, environment, workingDirectory);
    childstart::CheckEnvNames(environment);
    for (const auto& entry : environment) {
        if (!IsShellName(entry.first))
            throw std::invalid_argument("launcher: environment variable name [" + entry.first +
                                        "] cannot be carried to the server (a shell name is "
                                        "letters, digits and '_', not starting with a digit)");
    }
    if (environment.empty() && workingDirectory.empty()) return {path, args};
    // Everything comes as the script's positional parameters, so no byte of
    // it is read as shell syntax.
    std::string script;
    if (!environment.empty()) script = kExportSettings;
    script += workingDirectory.empty() ? "exec \"$@\"" : kEnterAndExec;
    Command command{"/bin/sh", {"-c", script, "sh"}};
    if (!environment.empty()) {
        for (const auto& entry : environment)
            command.args.push_back(entry.first + "=" + entry.second);
        command.args.push_back("--");
    }
    if (!workingDirectory.empty()) command.args.push_back(workingDirectory);
    command.args.push_back(path);
    command.args.insert(command.args.end(), args.begin(), args.end());
    return command;
}

Command Launch(const Launcher& launcher, const Command& command, const ostrim::LoggerPtr& logger,
               std::chrono::seconds limit) {
    std::vector<std::string> line = launcher(command.path, command.args);
    if (line.empty() || line.front().empty())
        throw std::invalid_argument("launcher: the command to start is empty");
    if (const auto* ssh = launcher.target<CSshCommand>())
        ssh->PrepareSharedConnection(logger, limit);
    Command launched;
    launched.path = std::move(line.front());
    launched.args.assign(std::make_move_iterator(line.begin() + 1),
                         std::make_move_iterator(line.end()));
    return launched;
}

std::string Where(const Launcher& launcher) {
    const auto* ssh = launcher.target<CSshCommand>();
    return ssh ? ssh->Host() : std::string();
}

}  // namespace launch
}  // namespace ostrim
