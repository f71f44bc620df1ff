#include "launch/Launch.h"

#include <stdexcept>
#include <utility>

#include "io/ChildStart.h"
#include "launch/SshCommand.h"

namespace ostrim {
namespace launch {

Command CarrySettings(const std::string& path, const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& environment,
                      const std::string& workingDirectory) {
    childstart::CheckEnvNames(environment);
    if (environment.empty() && workingDirectory.empty()) return {path, args};
    Command command;
    if (!environment.empty()) {
        // env applies the settings and runs sh; sh, not env, runs the server,
        // so that a path holding '=' is not taken for one more setting.
        command.path = "env";
        command.args.push_back("--");
        for (const auto& entry : environment)
            command.args.push_back(entry.first + "=" + entry.second);
        command.args.push_back("/bin/sh");
    } else {
        command.path = "/bin/sh";
    }
    command.args.push_back("-c");
    // The directory and the server's command line come as the script's
    // positional parameters, so no byte of them is read as shell syntax.
    command.args.push_back(workingDirectory.empty() ? "exec \"$@\""
                                                    : "cd -- \"$1\" && shift && exec \"$@\"");
    command.args.push_back("sh");
    if (!workingDirectory.empty()) command.args.push_back(workingDirectory);
    command.args.push_back(path);
    command.args.insert(command.args.end(), args.begin(), args.end());
    return command;
}

Command Launch(const Launcher& launcher, const Command& command) {
    std::vector<std::string> line = launcher(command.path, command.args);
    if (line.empty() || line.front().empty())
        throw std::invalid_argument("launcher: the command to start is empty");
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
