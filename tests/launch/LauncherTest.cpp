// Launchers on this host: the command lines they make, the quoting read
// back by a real shell and echoed by a real server, a prefix tool played by
// a wrapper script, and the settings carried to the far side.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "LaunchCall.h"
#include "LeakCheck.h"
#include "RecordingLogger.h"
#include "TestGenerator.h"
#include "ostrim/ApiClientInvoker.h"
#include "ostrim/Launcher.h"

namespace {

const std::string kServer = LAUNCH_TEST_SERVER_PATH;
const std::string kWrapper = LAUNCH_WRAPPER_PATH;

// Arguments that a shell would otherwise split, expand or take for options.
const std::vector<std::string> kAwkwardArgs = {
    "two words", "it's",        "\"double\"", "$HOME",    "$(echo no)", "`echo no`",   "a;b",
    "*",         "line\nbreak", "-x",         "--flag=1", "",           "back\\slash", "tab\there",
    "''",        "~",           "!",          "#hash",    "a|b&c>d<e",  "{x,y}",       "ünï"};

std::shared_ptr<CApiClientInvoker> Start(const CApiClientInvoker::Options& options,
                                         const std::vector<std::string>& args) {
    // The server's path is fixed here, so a test varies only the arguments and the options, and a
    // launcher in the options decides what is really run.
    return CApiClientInvoker::CreateByProcess(
        kServer, args, std::make_shared<ostrim_test::TestGenerator>(), options);
}

using ostrim_test::Call;

// Asks the server for the arguments it received, one "arg" child for each, so an empty argument
// still shows up as an empty string and order can be compared.
std::vector<std::string> EchoedArgs(CApiClientInvoker& invoker) {
    std::vector<std::string> args;
    for (const auto& arg : Call(invoker, "args")->GetSubObjs("arg"))
        args.push_back(arg->GetAttr("value"));
    return args;
}

// What ssh does with its last argument on the far side: hands it to a shell.
ostrim::Launcher ThroughShell(const ostrim::Launcher& ssh) {
    // Only the last word of the ssh command is kept. The ssh options and the host are dropped, so
    // no ssh or remote machine is needed to test the quoting.
    return [ssh](const std::string& path, const std::vector<std::string>& args) {
        return std::vector<std::string>{"/bin/sh", "-c", ssh(path, args).back()};
    };
}

using Launcher = ostrim_test::LeakCheckedTest;

TEST_F(Launcher, ShellQuotedArgumentsArriveUnchanged) {
    CApiClientInvoker::Options options;
    ostrim::SshTarget target;
    target.host = "host";
    options.launcher = ThroughShell(ostrim::SshLauncher(target));
    auto invoker = Start(options, kAwkwardArgs);
    EXPECT_EQ(EchoedArgs(*invoker), kAwkwardArgs);
}

TEST_F(Launcher, ShellQuoteTable) {
    // A single quote cannot appear inside single quotes, so each one closes the string, adds an
    // escaped quote and opens the string again: it's becomes 'it', \', 's'. An empty word needs ''
    // or the shell would drop it.
    const struct {
        std::string word, quoted;
    } cases[] = {
        {"", "''"},       {"plain", "'plain'"}, {"it's", "'it'\\''s'"},
        {"'", "''\\'''"}, {"$x y", "'$x y'"},
    };
    for (const auto& c : cases) EXPECT_EQ(ostrim::ShellQuote(c.word), c.quoted) << c.word;
}

TEST_F(Launcher, PrefixToolPassesTheCommandThrough) {
    auto logger = std::make_shared<ostrim_test::RecordingLogger>();
    CApiClientInvoker::Options options;
    options.logger = logger;
    options.launcher = ostrim::PrefixLauncher({kWrapper});
    {
        auto invoker = Start(options, kAwkwardArgs);
        EXPECT_EQ(EchoedArgs(*invoker), kAwkwardArgs);
        // The text travels on stderr and the answer on stdout, and nothing orders the two streams.
        // The log is therefore read only after the block has released the invoker, not as soon as
        // the call returns.
        Call(*invoker, "log", {{"text", "after the wrapper"}});
    }
    const auto lines = logger->Lines();
    const auto wrapperLine = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("] wrapper in ") != std::string::npos;
    });
    ASSERT_NE(wrapperLine, lines.end()) << "the wrapper did not run";
    // Not an ssh launcher: the prefix names no host.
    EXPECT_EQ(wrapperLine->rfind("I [server ", 0), 0u) << *wrapperLine;
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("] after the wrapper") != std::string::npos;
    }));
}

TEST_F(Launcher, EmptyPrefixStartsThePathItself) {
    CApiClientInvoker::Options options;
    options.launcher = ostrim::PrefixLauncher({});
    // The space shows that the argument stays one word although no wrapper stands in between.
    auto invoker = Start(options, {"a b"});
    EXPECT_EQ(EchoedArgs(*invoker), std::vector<std::string>{"a b"});
}

// The settings apply to the server on the far side, not to the local tool.
TEST_F(Launcher, EnvironmentAndDirectoryAreCarriedToTheServer) {
    const std::string dir = std::filesystem::temp_directory_path().string();
    const std::string here = std::filesystem::current_path().string();
    // If both were the same directory, the cwd check could not tell a carried directory from an
    // inherited one.
    ASSERT_NE(dir, here);
    auto logger = std::make_shared<ostrim_test::RecordingLogger>();
    CApiClientInvoker::Options options;
    options.logger = logger;
    options.launcher = ostrim::PrefixLauncher({kWrapper});
    // The first value would change if a shell expanded $x or removed the quotes. The second starts
    // with the separator, so NAME=value reads OSTRIM_SECOND==2 and must be split at the first
    // equals sign only.
    options.environment = {{"OSTRIM_WRAPPED", "carried $x 'q'"}, {"OSTRIM_SECOND", "=2"}};
    options.workingDirectory = dir;
    // The second round clears the directory but keeps the environment, so the server must then
    // report the directory the test itself runs in.
    for (const bool withDirectory : {true, false}) {
        if (!withDirectory) options.workingDirectory.clear();
        auto invoker = Start(options, {"-x", "it's"});
        EXPECT_EQ(EchoedArgs(*invoker), (std::vector<std::string>{"-x", "it's"}));
        EXPECT_EQ(Call(*invoker, "env", {{"name", "OSTRIM_WRAPPED"}})->GetAttr("result"),
                  "carried $x 'q'");
        EXPECT_EQ(Call(*invoker, "env", {{"name", "OSTRIM_SECOND"}})->GetAttr("result"), "=2");
        EXPECT_EQ(Call(*invoker, "cwd")->GetAttr("result"), withDirectory ? dir : here);
    }
    EXPECT_TRUE(logger->HasPrefix("I [server ")) << "no wrapper line";
    // The wrapper reports its own directory and settings. It must still be in the test's directory
    // even in the round where the server is sent elsewhere.
    for (const auto& line : logger->Lines()) {
        if (line.find("] wrapper in ") != std::string::npos) {
            EXPECT_NE(line.find("wrapper in " + here + " with no setting"), std::string::npos)
                << line;
        }
    }
}

// The wrapper itself can start, since the directory is meant for the server behind it. The failure
// on the far side must still reach the caller of Start as an exception.
TEST_F(Launcher, CarriedDirectoryThatCannotBeEnteredFailsTheStart) {
    CApiClientInvoker::Options options;
    options.launcher = ostrim::PrefixLauncher({kWrapper});
    options.workingDirectory = "/nonexistent/ostrim-launch";
    options.timeout = std::chrono::seconds(20);
    EXPECT_THROW(Start(options, {}), std::runtime_error);
}

TEST_F(Launcher, BadLaunchersAndTargetsAreRefused) {
    CApiClientInvoker::Options options;
    // An empty command names no program to run.
    options.launcher = [](const std::string&, const std::vector<std::string>&) {
        return std::vector<std::string>();
    };
    EXPECT_THROW(Start(options, {}), std::invalid_argument);
    options.launcher = [](const std::string&,
                          const std::vector<std::string>&) -> std::vector<std::string> {
        // An exception thrown by the launcher itself must come out of Start as a logic_error, not
        // turned into a runtime_error.
        throw std::logic_error("no host free");
    };
    EXPECT_THROW(Start(options, {}), std::logic_error);
    // A working launcher is put back first, so that only the environment can cause the next
    // refusal. With a name of A=B the entry would read A=B=c, which means A with the value B=c.
    options.launcher = ostrim::PrefixLauncher({kWrapper});
    options.environment = {{"A=B", "c"}};
    EXPECT_THROW(Start(options, {}), std::invalid_argument);

    ostrim::SshTarget target;
    EXPECT_THROW(ostrim::SshLauncher(target), std::invalid_argument);  // no host
    target.host = "h";
    // Each round spoils one field of a fresh copy. The host is already set, so the missing host
    // tested above cannot be what throws.
    for (int ostrim::SshTarget::*field :
         {&ostrim::SshTarget::port, &ostrim::SshTarget::keepAlive,
          &ostrim::SshTarget::keepAliveCount, &ostrim::SshTarget::connectTimeout}) {
        ostrim::SshTarget bad = target;
        bad.*field = -1;
        EXPECT_THROW(ostrim::SshLauncher(bad), std::invalid_argument);
    }
}

// The library's own settings come first, where ssh's first-value-wins rule
// keeps them; the destination follows "--", the command is one argument.
TEST_F(Launcher, SshCommandLine) {
    ostrim::SshTarget target;
    // With its leading dash this host would be parsed as options if it came before the "--".
    target.host = "-odd host";
    target.user = "u";
    target.port = 2222;
    target.identityFile = "/k";
    target.configFile = "/c";
    // An interval of 2 and a count of 4 let ssh give up on a silent server after about 8 seconds.
    target.keepAlive = 2;
    target.keepAliveCount = 4;
    // BatchMode=no contradicts the library's own BatchMode=yes, which stands earlier on the
    // command line and so wins. ConnectTimeout is not set here, so the 10 expected below is the
    // default.
    target.options = {"BatchMode=no", "Compression=yes"};
    const auto command = ostrim::SshLauncher(target)("/srv/x", {"a b", ""});
    // clang-format off
    const std::vector<std::string> expected = {
        "ssh", "-T", "-e", "none", "-o", "BatchMode=yes", "-o", "ServerAliveInterval=2", "-o",
        "ServerAliveCountMax=4", "-o", "ConnectTimeout=10", "-F", "/c", "-l", "u", "-p", "2222",
        "-i", "/k", "-o", "BatchMode=no", "-o", "Compression=yes", "--", "-odd host",
        "'/srv/x' 'a b' ''"};
    // clang-format on
    EXPECT_EQ(command, expected);
}

TEST_F(Launcher, PrivateControlDirectoryLivesAsLongAsTheLauncher) {
    ostrim::SshTarget target;
    target.host = "h";
    target.shareConnection = true;
    std::string directory;
    {
        const ostrim::Launcher launcher = ostrim::SshLauncher(target);
        const ostrim::Launcher copy = launcher;
        const auto command = copy("/srv/x", {});
        const auto path = std::find_if(command.begin(), command.end(), [](const std::string& s) {
            return s.rfind("ControlPath=", 0) == 0;
        });
        ASSERT_NE(path, command.end());
        // Cuts off the 12 characters of "ControlPath=" and the 3 of "/%C". For
        // ControlPath=/tmp/x/%C, 21 characters long, that leaves 6 from position 12: /tmp/x.
        directory = path->substr(12, path->size() - 12 - 3);
        // ssh replaces %C with a hash of the connection's details, so different destinations get
        // different sockets in the one directory.
        EXPECT_EQ(path->substr(path->size() - 3), "/%C");
        EXPECT_EQ(launcher("/srv/y", {}), copy("/srv/y", {})) << "copies share one directory";
        struct stat info {};
        ASSERT_EQ(::stat(directory.c_str(), &info), 0) << directory;
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        // Whoever can open the control socket can use the shared connection, so group and others
        // get no access.
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        EXPECT_NE(std::find(command.begin(), command.end(), "ControlMaster=auto"), command.end());
    }
    // Both the launcher and its copy are gone here, and the directory must have gone with them.
    // The name was saved outside the block for this check.
    EXPECT_FALSE(std::filesystem::exists(directory)) << directory;

    target.controlDirectory = "/run/mine";
    // A directory chosen by the caller is used as given, with only the socket name appended.
    const auto command = ostrim::SshLauncher(target)("/srv/x", {});
    EXPECT_NE(std::find(command.begin(), command.end(), "ControlPath=/run/mine/%C"), command.end());
}

// A killed ssh takes the server's input and its standard error with it: the
// server must still return from ServeOnStdio and run its clean-up, rather
// than die of SIGPIPE while it reports why it stops.
TEST_F(Launcher, ServerWhoseClientVanishedRunsItsCleanUp) {
    // The pid in the name keeps test runs side by side from removing each other's marker.
    const std::string marker =
        std::filesystem::temp_directory_path() / ("ostrim-vanished-" + std::to_string(::getpid()));
    // The temporary stream closes at the end of this statement, so the file exists before the
    // fork.
    std::ofstream(marker) << "remove me\n";
    int input[2], output[2], error[2];
    // Close-on-exec leaves the server only the dup2 copies on 0, 1 and 2, since dup2 does not pass
    // the flag on. If it inherited input[1], it would hold the write end of its own stdin and
    // never see end of file.
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(error, O_CLOEXEC), 0);
    const char* argv[] = {kServer.c_str(), "--remove-after", marker.c_str(), nullptr};
    const pid_t pid = ::fork();
    // An ignored SIGPIPE would stay ignored across exec and hide the death this test looks for, so
    // the default action is restored first.
    if (pid == 0) {
        ::signal(SIGPIPE, SIG_DFL);
        ::dup2(input[0], 0);
        ::dup2(output[1], 1);
        ::dup2(error[1], 2);
        ::execv(argv[0], const_cast<char**>(argv));
        // 127 differs from the status 1 expected below, so a failed exec cannot pass for a server
        // that ran. _exit skips the exit handlers inherited from the test process.
        _exit(127);
    }
    // Closing input[1] gives the server end of file, and closing error[0] makes its writes to
    // stderr fail. output[0] stays open until the wait is over, so stdout is not broken as well.
    for (int fd : {input[0], input[1], output[1], error[0], error[1]}) ::close(fd);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(output[0]);
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    // The server unlinks the marker only after ServeOnStdio has returned, so its absence proves
    // that main ran on to its end.
    EXPECT_FALSE(std::filesystem::exists(marker));
    // Cleans up when the check above failed; a file that is already gone is no error here.
    std::filesystem::remove(marker);
}

}  // namespace
