// The same server started twice with the same fuzzed arguments, environment
// and working directory: once here, once through PrefixLauncher (which
// carries the environment and the directory in a sh command, as
// every launcher does). Both must report the same: both refused before the
// start, both failed starts, or both running with the same arguments, the
// same values of the variables set and the same working directory. The one
// difference allowed is a name that no shell can carry, which only the
// launched start refuses.
#include <fuzzer/FuzzedDataProvider.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ostrim/ApiClientInvoker.h"
#include "ostrim/Launcher.h"

namespace {

// The launcher tests' server: "args", "env" and "cwd" report what it got.
const std::string kServer = LAUNCH_DIFF_SERVER_PATH;

std::string sandbox;  // the directories the fuzzed names are tried in

void Check(bool holds, const std::string& what) {
    if (holds) return;
    std::fprintf(stderr, "launch differential: %s\n", what.c_str());
    std::abort();
}

struct Report {
    enum Kind { kRefused, kFailed, kRunning } kind;
    std::string refusal;  // kRefused: the message
    std::vector<std::string> args;
    std::map<std::string, std::string> environment;
    std::string cwd;
};

ostrim::DataPtr Call(CApiClientInvoker& invoker, const std::string& method,
                     const std::string& name = std::string()) {
    ostrim::DataPtr request = invoker.CreateContainer();
    request->SetAttr("__handle", std::to_string(invoker.GetRootHandle()));
    request->SetAttr("__method", method);
    if (!name.empty()) request->SetAttr("name", name);
    return invoker.Invoke(request);
}

Report Run(const std::vector<std::string>& args, const CApiClientInvoker::Options& options) {
    Report report{Report::kRunning, {}, {}, {}, {}};
    std::shared_ptr<CApiClientInvoker> invoker;
    try {
        invoker = CApiClientInvoker::CreateByProcess(kServer, args, nullptr, options);
    } catch (const std::invalid_argument& e) {
        report.kind = Report::kRefused;
        report.refusal = e.what();
        return report;
    } catch (const std::runtime_error&) {
        report.kind = Report::kFailed;
        return report;
    }
    for (const auto& arg : Call(*invoker, "args")->GetSubObjs("arg"))
        report.args.push_back(arg->GetAttr("value"));
    for (const auto& entry : options.environment)
        report.environment[entry.first] = Call(*invoker, "env", entry.first)->GetAttr("result");
    report.cwd = Call(*invoker, "cwd")->GetAttr("result");
    return report;
}

std::string Pick(FuzzedDataProvider& data, const std::vector<std::string>& choices) {
    const auto index = data.ConsumeIntegralInRange<std::size_t>(0, choices.size());
    return index < choices.size() ? choices[index] : data.ConsumeRandomLengthString(24);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ::signal(SIGPIPE, SIG_IGN);
    // Names that a shell's cd would resolve otherwise than chdir does: one
    // found through CDPATH, "-", a ".." behind a symbolic link.
    sandbox = (std::filesystem::temp_directory_path() /
               ("ostrim-launch-diff-" + std::to_string(::getpid())))
                  .string();
    for (const char* dir : {"here/sub", "here/-", "elsewhere/sub", "elsewhere/-", "other/inner"})
        std::filesystem::create_directories(sandbox + "/" + dir);
    std::filesystem::create_directory_symlink(sandbox + "/other/inner", sandbox + "/here/link");
    std::filesystem::current_path(sandbox + "/here");
    std::atexit([] {
        std::error_code error;
        std::filesystem::remove_all(sandbox, error);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    FuzzedDataProvider data(bytes, size);
    CApiClientInvoker::Options options;
    options.timeout = std::chrono::seconds(5);
    options.stopGrace = std::chrono::milliseconds(500);
    const std::string elsewhere = sandbox + "/elsewhere";
    const int variables = data.ConsumeIntegralInRange(0, 3);
    for (int i = 0; i < variables; ++i) {
        const std::string name =
            Pick(data, {"CDPATH", "OLDPWD", "HOME", "ENV", "IFS", "FUZZ_A", "FUZZ_B"});
        options.environment[name] = Pick(data, {elsewhere, elsewhere + "/-", "", ":", "-", "sub"});
    }
    options.workingDirectory = Pick(data, {"", "sub", "-", "./-", "sub/../sub", "link/..",
                                           sandbox + "/here/sub", "nonexistent", elsewhere});
    std::vector<std::string> args;
    const int count = data.ConsumeIntegralInRange(0, 4);
    for (int i = 0; i < count; ++i) args.push_back(data.ConsumeRandomLengthString(32));

    const Report local = Run(args, options);
    options.launcher = ostrim::PrefixLauncher({});
    const Report launched = Run(args, options);

    if (launched.kind == Report::kRefused && local.kind != Report::kRefused &&
        launched.refusal.find("cannot be carried") != std::string::npos)
        return 0;
    Check(local.kind == launched.kind, "local " + std::to_string(local.kind) + ", launched " +
                                           std::to_string(launched.kind) + " for directory [" +
                                           options.workingDirectory + "] " + launched.refusal +
                                           local.refusal);
    if (local.kind != Report::kRunning) return 0;
    Check(local.args == launched.args, "the arguments differ");
    Check(local.cwd == launched.cwd, "directory [" + options.workingDirectory + "]: local " +
                                         local.cwd + ", launched " + launched.cwd);
    for (const auto& entry : local.environment) {
        // The shell keeps PWD, and OLDPWD once it has changed directory,
        // itself; a local start leaves them as given.
        if (entry.first == "PWD" || (entry.first == "OLDPWD" && !options.workingDirectory.empty()))
            continue;
        Check(launched.environment.at(entry.first) == entry.second,
              "variable " + entry.first + ": local [" + entry.second + "], launched [" +
                  launched.environment.at(entry.first) + "]");
    }
    return 0;
}
