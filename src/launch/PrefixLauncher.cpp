/*
 * Puts a fixed list of words in front of a server's path and arguments: with the prefix nice -n 5,
 * starting srv with -x gives nice -n 5 srv -x. The returned closure owns the words, so it can
 * outlive the caller's vector.
 */
#include <string>
#include <utility>
#include <vector>

#include "ostrim/Launcher.h"

namespace ostrim {

Launcher PrefixLauncher(std::vector<std::string> prefix) {
    return [prefix = std::move(prefix)](const std::string& path,
                                        const std::vector<std::string>& args) {
        std::vector<std::string> command;
        command.reserve(prefix.size() + 1 + args.size());
        command.insert(command.end(), prefix.begin(), prefix.end());
        command.push_back(path);
        command.insert(command.end(), args.begin(), args.end());
        return command;
    };
}

}  // namespace ostrim
