// Starting a server on another machine through ssh, or through a tool that
// passes its command line on (docker exec, kubectl exec, srun). With a host
// name as the argument it starts the calculator server there (at the same
// path: the server must be on that machine) and calls it; without one it
// prints the command lines that the launchers make.
#include <unistd.h>

#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "calculator/CalculatorApi.h"
#include "ostrim/ApiClientInvoker.h"
#include "ostrim/Launcher.h"
#include "ostrim/StreamLogger.h"

namespace {

void Print(const std::string& what, const ostrim::Launcher& launcher) {
    std::cout << what << ":";
    for (const auto& word : launcher("/opt/calc/bin/calculator_server", {"--mode", "strict"}))
        std::cout << " " << word;
    std::cout << "\n";
}

}  // namespace

int main(int argc, char** argv) {
    std::cout << (argc < 2
                      ? "remote: the command lines that the ssh and prefix launchers make for a "
                        "server; this only builds and prints them, it starts nothing"
                      : "remote: the calculator server started on another machine through ssh, "
                        "and called there")
              << std::endl;
    std::signal(SIGPIPE, SIG_IGN);

    ostrim::SshTarget target;
    target.host = argc > 1 ? argv[1] : "opr2";  // an address, or a Host alias of ssh_config
    target.keepAlive = 5;                       // a dead link ends a call within ~15 s
    target.shareConnection = true;              // later starts reuse one connection

    if (argc < 2) {
        Print("remote", ostrim::SshLauncher(target));
        Print("docker", ostrim::PrefixLauncher({"docker", "exec", "-i", "box"}));
        Print("kubectl", ostrim::PrefixLauncher({"kubectl", "exec", "-i", "pod", "--"}));
        Print("srun", ostrim::PrefixLauncher({"srun", "--quiet"}));
        return 0;
    }

    CApiClientInvoker::Options options;
    options.launcher = ostrim::SshLauncher(target);
    options.timeout = std::chrono::seconds(20);  // also bounds connecting
    options.logger = std::make_shared<ostrim::CStreamLogger>(STDERR_FILENO);
    auto invoker = CApiClientInvoker::CreateByProcess(
        CALCULATOR_SERVER_PATH, {}, std::make_shared<calculator::CalculatorGenerator>(), options);

    calculator::CalculatorProxy calc(invoker, invoker->GetRootHandle());
    std::cout << "remote: on " << target.host << ", 2 + 3 = " << calc.Add(2, 3) << "\n";
    return 0;
}
