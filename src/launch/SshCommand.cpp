/*
 * Turns a server's path and arguments into an ssh command line for one target. The constructor
 * checks its copy of the target once, so a call just assembles words: ssh's own options, then the
 * host, then the remote command as one quoted string. A private control directory is asked for
 * during a call, so building a launcher puts nothing on disk.
 */
#include "launch/SshCommand.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "launch/ControlDirectory.h"

namespace ostrim {

namespace {

void RefuseNegative(int value, const char* field) {
    if (value < 0) throw std::invalid_argument(std::string("SshTarget: negative ") + field);
}

}  // namespace

namespace launch {

CSshCommand::CSshCommand(const SshTarget& target) : target_(target) {
    if (target_.host.empty()) throw std::invalid_argument("SshTarget: empty host");
    RefuseNegative(target_.port, "port");
    RefuseNegative(target_.keepAlive, "keepAlive");
    RefuseNegative(target_.keepAliveCount, "keepAliveCount");
    RefuseNegative(target_.connectTimeout, "connectTimeout");
    if (target_.shareConnection && target_.controlDirectory.empty())
        privateDirectory_ = std::make_shared<CControlDirectory>();
}

std::vector<std::string> CSshCommand::operator()(const std::string& path,
                                                 const std::vector<std::string>& args) const {
    // No terminal and no escape character, so the bytes between client and server pass unchanged;
    // BatchMode makes ssh fail instead of asking for a password.
    std::vector<std::string> command = {"ssh", "-T", "-e", "none", "-o", "BatchMode=yes"};
    const auto option = [&command](const std::string& setting) {
        command.push_back("-o");
        command.push_back(setting);
    };
    option("ServerAliveInterval=" + std::to_string(target_.keepAlive));
    option("ServerAliveCountMax=" + std::to_string(target_.keepAliveCount));
    // Zero adds no option and so leaves the limit to ssh and its configuration, as a port of zero
    // does below.
    if (target_.connectTimeout > 0)
        option("ConnectTimeout=" + std::to_string(target_.connectTimeout));
    if (!target_.configFile.empty()) {
        command.push_back("-F");
        command.push_back(target_.configFile);
    }
    if (!target_.user.empty()) {
        command.push_back("-l");
        command.push_back(target_.user);
    }
    if (target_.port != 0) {
        command.push_back("-p");
        command.push_back(std::to_string(target_.port));
    }
    if (!target_.identityFile.empty()) {
        command.push_back("-i");
        command.push_back(target_.identityFile);
    }
    if (target_.shareConnection) {
        const std::string directory =
            privateDirectory_ ? privateDirectory_->Path() : target_.controlDirectory;
        option("ControlMaster=auto");
        // %C: a hash of the local host, remote host, port and user, short
        // enough for a socket path and one per destination.
        option("ControlPath=" + directory + "/%C");
        option("ControlPersist=" + std::to_string(kControlPersistSeconds));
    }
    // ssh keeps the first value it gets for most options, so a setting here does not override the
    // same one given above.
    for (const auto& setting : target_.options) option(setting);
    // Ends the options, so that a host beginning with '-' is not read as one.
    command.push_back("--");
    command.push_back(target_.host);
    // ssh hands the remote shell one string, which it splits again.
    std::string remote = ShellQuote(path);
    // The path /opt/my srv with the argument a b gives '/opt/my srv' 'a b', which the remote shell
    // splits back into those two words.
    for (const auto& arg : args) remote += ' ' + ShellQuote(arg);
    command.push_back(std::move(remote));
    return command;
}

}  // namespace launch

Launcher SshLauncher(const SshTarget& target) { return launch::CSshCommand(target); }

}  // namespace ostrim
