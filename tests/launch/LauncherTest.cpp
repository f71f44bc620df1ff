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
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "LaunchCall.h"
#include "LeakCheck.h"
#include "MessageOf.h"
#include "RecordingLogger.h"
#include "TestGenerator.h"
#include "ostrim/ApiClientInvoker.h"
#include "ostrim/Launcher.h"

namespace {

// Most tests fill the invoker's options, let Start run a real server through them and ask that
// server what arguments, environment and directory it got, so quoting and carrying are judged at
// the far end. Others call a launcher by itself and compare the command it returns or the message
// it throws. No ssh host is contacted: ThroughShell keeps only the remote command and gives it to
// a local shell. The last test forks the server by hand, because it needs control over each pipe
// end.
const std::string kServer = LAUNCH_TEST_SERVER_PATH;
const std::string kWrapper = LAUNCH_WRAPPER_PATH;
const std::string kClosesOutput = LAUNCH_CLOSES_OUTPUT_PATH;
const std::string kSilent = LAUNCH_SILENT_PATH;

// Arguments that a shell would otherwise split, expand or take for options.
const std::vector<std::string> kAwkwardArgs = {
    "two words", "it's",        "\"double\"", "$HOME",    "$(echo no)", "`echo no`",   "a;b",
    "*",         "line\nbreak", "-x",         "--flag=1", "",           "back\\slash", "tab\there",
    "''",        "~",           "!",          "#hash",    "a|b&c>d<e",  "{x,y}",       "ünï"};

// Only options and arguments vary between tests. A refused setting, a throwing launcher and a
// failed start all surface as exceptions from this call.
std::shared_ptr<CApiClientInvoker> Start(const CApiClientInvoker::Options& options,
                                         const std::vector<std::string>& args) {
    return CApiClientInvoker::CreateByProcess(
        kServer, args, std::make_shared<ostrim_test::TestGenerator>(), options);
}

using ostrim_test::Call;

// The server sends one child node per argument, so an empty argument still counts as an element
// and the order can be compared as well.
std::vector<std::string> EchoedArgs(CApiClientInvoker& invoker) {
    std::vector<std::string> args;
    for (const auto& arg : Call(invoker, "args")->GetSubObjs("arg"))
        args.push_back(arg->GetAttr("value"));
    return args;
}

// What ssh does with its last argument on the far side: hands it to a shell.
ostrim::Launcher ThroughShell(const ostrim::Launcher& ssh) {
    // The ssh launcher is captured by copy, so the result does not depend on the caller's object.
    // Its options and host are dropped; only the last element, the quoted command string, is used.
    return [ssh](const std::string& path, const std::vector<std::string>& args) {
        return std::vector<std::string>{"/bin/sh", "-c", ssh(path, args).back()};
    };
}

using Launcher = ostrim_test::LeakCheckedTest;

TEST_F(Launcher, ShellQuotedArgumentsArriveUnchanged) {
    CApiClientInvoker::Options options;
    ostrim::SshTarget target;
    // A host is required for the launcher to be made, but ThroughShell discards it.
    target.host = "host";
    options.launcher = ThroughShell(ostrim::SshLauncher(target));
    auto invoker = Start(options, kAwkwardArgs);
    EXPECT_EQ(EchoedArgs(*invoker), kAwkwardArgs);
}

TEST_F(Launcher, ShellQuoteTable) {
    // A single quote cannot stand inside single quotes, so it closes the quoting, adds an escaped
    // quote and opens it again: it's becomes 'it'\''s'. The empty word needs '' or the shell would
    // drop the argument.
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
        // This text travels over the server's stderr, not in the answer, so it has to be looked
        // for in the log. The log is read once the invoker is gone.
        Call(*invoker, "log", {{"text", "after the wrapper"}});
    }
    const auto lines = logger->Lines();
    // The wrapper writes a line of its own, which proves that the command went through it and was
    // not started directly.
    const auto wrapperLine = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("] wrapper in ") != std::string::npos;
    });
    ASSERT_NE(wrapperLine, lines.end()) << "the wrapper did not run";
    // Not an ssh launcher: the prefix names no host.
    EXPECT_EQ(wrapperLine->rfind("I [server ", 0), 0u) << *wrapperLine;
    // The closing bracket ties the match to the end of the log prefix, so the server's text must
    // follow it directly.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("] after the wrapper") != std::string::npos;
    }));
}

TEST_F(Launcher, EmptyPrefixStartsThePathItself) {
    CApiClientInvoker::Options options;
    options.launcher = ostrim::PrefixLauncher({});
    // With no tool and no settings to carry, the command is just the path and its arguments; the
    // space shows that nothing splits them on the way.
    auto invoker = Start(options, {"a b"});
    EXPECT_EQ(EchoedArgs(*invoker), std::vector<std::string>{"a b"});
}

// The settings apply to the server on the far side, not to the local tool.
TEST_F(Launcher, EnvironmentAndDirectoryAreCarriedToTheServer) {
    const std::string dir = std::filesystem::temp_directory_path().string();
    const std::string here = std::filesystem::current_path().string();
    // If both were the same directory, the cwd answers could not tell a carried directory from an
    // inherited one.
    ASSERT_NE(dir, here);
    auto logger = std::make_shared<ostrim_test::RecordingLogger>();
    CApiClientInvoker::Options options;
    options.logger = logger;
    options.launcher = ostrim::PrefixLauncher({kWrapper});
    // IFS: a shell resets what it finds in its environment at its start.
    options.environment = {
        {"OSTRIM_WRAPPED", "carried $x 'q'"}, {"OSTRIM_SECOND", "=2"}, {"IFS", ":"}};
    options.workingDirectory = dir;
    // The order matters: clearing the directory lasts for the rest of the loop, so the round that
    // needs it comes first. The second round carries the environment alone and expects the server
    // in the directory of the test.
    for (const bool withDirectory : {true, false}) {
        if (!withDirectory) options.workingDirectory.clear();
        auto invoker = Start(options, {"-x", "it's"});
        EXPECT_EQ(EchoedArgs(*invoker), (std::vector<std::string>{"-x", "it's"}));
        EXPECT_EQ(Call(*invoker, "env", {{"name", "OSTRIM_WRAPPED"}})->GetAttr("result"),
                  "carried $x 'q'");
        // The value starts with an equals sign, so the assignment reads OSTRIM_SECOND==2 and only
        // the first sign may end the name.
        EXPECT_EQ(Call(*invoker, "env", {{"name", "OSTRIM_SECOND"}})->GetAttr("result"), "=2");
        EXPECT_EQ(Call(*invoker, "env", {{"name", "IFS"}})->GetAttr("result"), ":");
        EXPECT_EQ(Call(*invoker, "cwd")->GetAttr("result"), withDirectory ? dir : here);
    }
    EXPECT_TRUE(logger->HasPrefix("I [server ")) << "no wrapper line";
    // The wrapper reports its own directory and whether it saw a setting. It must still be in the
    // test's directory with none, even in the round where the server runs elsewhere.
    for (const auto& line : logger->Lines()) {
        if (line.find("] wrapper in ") != std::string::npos) {
            EXPECT_NE(line.find("wrapper in " + here + " with no setting"), std::string::npos)
                << line;
        }
    }
}

TEST_F(Launcher, CarriedDirectoryThatCannotBeEnteredFailsTheStart) {
    CApiClientInvoker::Options options;
    options.launcher = ostrim::PrefixLauncher({kWrapper});
    options.workingDirectory = "/nonexistent/ostrim-launch";
    // Bounds the test should the start neither succeed nor fail by itself.
    options.timeout = std::chrono::seconds(20);
    // std::invalid_argument is a logic_error, not a runtime_error, so a refusal before the start
    // would not satisfy this check.
    EXPECT_THROW(Start(options, {}), std::runtime_error);
}

TEST_F(Launcher, BadLaunchersAndTargetsAreRefused) {
    CApiClientInvoker::Options options;
    // An empty command has no program to run.
    options.launcher = [](const std::string&, const std::vector<std::string>&) {
        return std::vector<std::string>();
    };
    EXPECT_THROW(Start(options, {}), std::invalid_argument);
    // The body only throws, so without the written return type the lambda would return void and
    // not fit a Launcher. The exception must come out of Start as a logic_error.
    options.launcher = [](const std::string&,
                          const std::vector<std::string>&) -> std::vector<std::string> {
        throw std::logic_error("no host free");
    };
    EXPECT_THROW(Start(options, {}), std::logic_error);
    options.launcher = ostrim::PrefixLauncher({kWrapper});
    // Written as an assignment this would be A=B=c, which reads back as the variable A with the
    // value B=c.
    options.environment = {{"A=B", "c"}};
    EXPECT_THROW(Start(options, {}), std::invalid_argument);

    ostrim::SshTarget target;
    EXPECT_THROW(ostrim::SshLauncher(target), std::invalid_argument);  // no host
    target.host = "h";
    // Pointers to members let one loop cover the four numeric fields. Each round spoils a fresh
    // copy of a valid target, so the field under test is the only possible reason for the refusal.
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
    // The leading dash would make ssh read the host as an option if it did not follow "--".
    target.host = "-odd host";
    target.user = "u";
    target.port = 2222;
    target.identityFile = "/k";
    target.configFile = "/c";
    target.keepAlive = 2;
    target.keepAliveCount = 4;
    // BatchMode=no lands behind the library's BatchMode=yes and so has no effect in ssh, while
    // Compression=yes is not set earlier and counts. The connect timeout is left alone and shows
    // up as its default, 10.
    target.options = {"BatchMode=no", "Compression=yes"};
    const auto command = ostrim::SshLauncher(target)("/srv/x", {"a b", ""});
    // clang-format off
    const std::vector<std::string> expected = {
        "ssh", "-T", "-e", "none", "-o", "BatchMode=yes", "-o", "LogLevel=INFO", "-o",
        "ServerAliveInterval=2", "-o", "ServerAliveCountMax=4", "-o", "ConnectTimeout=10", "-F", "/c", "-l", "u", "-p", "2222",
        "-i", "/k", "-o", "BatchMode=no", "-o", "Compression=yes", "--", "-odd host",
        "'/srv/x' 'a b' ''"};
    // clang-format on
    EXPECT_EQ(command, expected);
    // A level of the target's own replaces the library's.
    target.options = {"loglevel DEBUG"};
    // The option is in lower case and uses a space instead of an equals sign, both of which ssh
    // accepts, so the library has to recognise this form too before it leaves out its own level.
    const auto debug = ostrim::SshLauncher(target)("/srv/x", {});
    EXPECT_EQ(std::find(debug.begin(), debug.end(), "LogLevel=INFO"), debug.end());
}

TEST_F(Launcher, PrivateControlDirectoryLivesAsLongAsTheLauncher) {
    ostrim::SshTarget target;
    target.host = "h";
    target.shareConnection = true;
    std::string directory;
    {
        // Two copies share the directory, and the block ends both of them before the test checks
        // that it is gone.
        const ostrim::Launcher launcher = ostrim::SshLauncher(target);
        const ostrim::Launcher copy = launcher;
        const auto command = copy("/srv/x", {});
        const auto path = std::find_if(command.begin(), command.end(), [](const std::string& s) {
            return s.rfind("ControlPath=", 0) == 0;
        });
        ASSERT_NE(path, command.end());
        // Cuts off the 12 characters of "ControlPath=" and the 3 of "/%C". For
        // ControlPath=/tmp/d/%C, 21 characters long, that leaves 6 from position 12: /tmp/d.
        directory = path->substr(12, path->size() - 12 - 3);
        EXPECT_EQ(path->substr(path->size() - 3), "/%C");
        EXPECT_EQ(launcher("/srv/y", {}), copy("/srv/y", {})) << "copies share one directory";
        // The word struct is needed because stat is also the name of a function.
        struct stat info {};
        ASSERT_EQ(::stat(directory.c_str(), &info), 0) << directory;
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        // The mask drops the file type bits; what remains must give access to the owner alone.
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        EXPECT_NE(std::find(command.begin(), command.end(), "ControlMaster=auto"), command.end());
    }
    EXPECT_FALSE(std::filesystem::exists(directory)) << directory;

    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char mine[] = "/tmp/ostrim-mine-XXXXXX";
    ASSERT_NE(::mkdtemp(mine), nullptr);
    // A directory named by the target is used as it stands, with the same "/%C" ending as the
    // private one.
    target.controlDirectory = mine;
    const auto command = ostrim::SshLauncher(target)("/srv/x", {});
    EXPECT_NE(std::find(command.begin(), command.end(), std::string("ControlPath=") + mine + "/%C"),
              command.end());
    std::filesystem::remove(mine);
}

// A socket that another local user could plant would be taken for the
// master: the directory must be one only this user can write to.
TEST_F(Launcher, UnsafeControlDirectoryIsRefused) {
    // The process id keeps test runs at the same time out of each other's directories.
    const std::filesystem::path base =
        std::filesystem::temp_directory_path() / ("ostrim-control-" + std::to_string(::getpid()));
    std::filesystem::create_directory(base);
    ::chmod(base.c_str(), 0700);
    // The mode is set by a separate chmod because the umask applies at creation: with umask 022, a
    // directory asked for as 0777 would come out as 0755 and the "open" case would test nothing.
    const auto made = [&base](const std::string& name, mode_t mode) {
        const auto path = base / name;
        std::filesystem::create_directory(path);
        ::chmod(path.c_str(), mode);
        return path.string();
    };
    const std::string good = made("good", 0700);
    std::filesystem::create_directory_symlink(good, base / "link");
    std::ofstream((base / "file").string()) << "x";
    // A null text means that the directory is accepted. The link is tried with a trailing slash
    // too, because the system then resolves it to its target, and the good directory behind it
    // would pass.
    const struct {
        std::string directory;
        const char* says;
    } cases[] = {
        {good, nullptr},
        {good + "/", nullptr},
        {made("open", 0777), "writable by its group or others (mode 0777)"},
        {made("group", 0770), "writable by its group or others (mode 0770)"},
        {(base / "link").string(), "is a symbolic link"},
        {(base / "link").string() + "/", "is a symbolic link"},
        {(base / "file").string(), "is not a directory"},
        {(base / "none").string(), "cannot be used: No such file or directory"},
    };
    ostrim::SshTarget target;
    target.host = "h";
    target.shareConnection = true;
    for (const auto& c : cases) {
        target.controlDirectory = c.directory;
        // Making the launcher must succeed even for a bad directory; the refusal is expected when
        // it is called, which is why only the call is inside MessageOf.
        const auto launcher = ostrim::SshLauncher(target);
        const std::string message =
            ostrim_test::MessageOf<std::invalid_argument>([&launcher] { launcher("/srv/x", {}); });
        if (c.says == nullptr) {
            EXPECT_EQ(message, "<no exception>") << c.directory;
        } else {
            // The directory has to appear in the message as the caller wrote it, trailing slash
            // included.
            EXPECT_NE(message.find("controlDirectory " + c.directory), std::string::npos)
                << message;
            EXPECT_NE(message.find(c.says), std::string::npos) << message;
        }
    }
    // Only root can give a directory away. Its mode is 0700, so the owner is the sole reason left
    // for a refusal.
    if (::geteuid() == 0) {
        const std::string theirs = made("theirs", 0700);
        ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
        target.controlDirectory = theirs;
        const auto launcher = ostrim::SshLauncher(target);
        EXPECT_NE(ostrim_test::MessageOf<std::invalid_argument>([&launcher] {
                      launcher("/srv/x", {});
                  }).find("is owned by uid 65534, not by this user (uid 0)"),
                  std::string::npos);
    }
    // This removes the symbolic link itself and does not follow it.
    std::filesystem::remove_all(base);
}

// ssh carries the remote command as one argument, which exec limits.
TEST_F(Launcher, OverlongRemoteCommandIsRefusedWithWhatToDo) {
    ostrim::SshTarget target;
    target.host = "h";
    const auto launcher = ostrim::SshLauncher(target);
    // Quoted and spaced, the path and the argument take 7 bytes more:
    // '/x' 'aaa...'.
    const std::size_t longest = 128 * 1024 - 1 - 7;
    // The largest command allowed is 131064 + 7 = 131071 bytes; with its terminating NUL it fills
    // the 131072 bytes that Linux grants a single argument.
    EXPECT_EQ(launcher("/x", {std::string(longest, 'a')}).back().size(), longest + 7);
    // One more byte makes the command 131072 long, without the NUL, and that is the size the
    // message reports.
    const std::string message = ostrim_test::MessageOf<std::length_error>(
        [&] { launcher("/x", {std::string(longest + 1, 'a')}); });
    EXPECT_NE(message.find("the remote command is 131072 bytes"), std::string::npos) << message;
    EXPECT_NE(message.find("pass large data in calls or in a file"), std::string::npos) << message;
}

// exec would cut a string at its NUL, a remote shell would get a broken
// command: refused before the start on every path, saying where it was.
TEST_F(Launcher, NulBytesAreRefusedBeforeTheStart) {
    ostrim::SshTarget target;
    target.host = "ostrim-never-contacted";
    // A null launcher means a plain local start, so the same three refusals are checked with and
    // without a command being built.
    const std::vector<std::pair<const char*, ostrim::Launcher>> paths = {
        {"local", nullptr},
        {"prefix", ostrim::PrefixLauncher({kWrapper})},
        {"ssh", ostrim::SshLauncher(target)}};
    // The length is given because construction from the literal alone would stop at the NUL and
    // yield just "a".
    const std::string nul("a\0b", 3);
    for (const auto& [name, launcher] : paths) {
        CApiClientInvoker::Options options;
        options.launcher = launcher;
        options.timeout = std::chrono::seconds(20);
        // Arguments are counted from 1 in the message: "fine" is the first, the bad one the
        // second.
        EXPECT_NE(ostrim_test::MessageOf<std::invalid_argument>([&] {
                      Start(options, {"fine", nul});
                  }).find("argument 2 holds a NUL byte"),
                  std::string::npos)
            << name;
        options.environment = {{"OSTRIM_NUL", nul}};
        EXPECT_NE(ostrim_test::MessageOf<std::invalid_argument>([&] {
                      Start(options, {});
                  }).find("environment variable [OSTRIM_NUL] holds a NUL byte"),
                  std::string::npos)
            << name;
        // Each check leaves one bad setting only, so the environment is emptied before the
        // directory is spoiled.
        options.environment.clear();
        options.workingDirectory = "/tmp" + nul;
        EXPECT_NE(ostrim_test::MessageOf<std::invalid_argument>([&] {
                      Start(options, {});
                  }).find("working directory holds a NUL byte"),
                  std::string::npos)
            << name;
    }
}

// A name that a POSIX shell cannot carry would be set on a local start and
// lost on the way through a launcher's env and sh: refused, by name.
TEST_F(Launcher, EnvironmentNamesAShellCannotCarryAreRefusedWithALauncher) {
    CApiClientInvoker::Options options;
    options.launcher = ostrim::PrefixLauncher({kWrapper});
    // A portable name has ASCII letters, digits and underscores and does not start with a digit.
    // Each name here breaks that in its own way: a dash, a leading digit, a dot, a UTF-8 letter, a
    // space.
    for (const std::string name : {"A-B", "1X", "a.b", "\xc3\xbc", "A B"}) {
        // The valid name beside it shows that the message picks out the offending one.
        options.environment = {{"GOOD_1", "x"}, {name, "v"}};
        EXPECT_NE(ostrim_test::MessageOf<std::invalid_argument>([&] {
                      Start(options, {});
                  }).find("environment variable name [" + name + "]"),
                  std::string::npos)
            << name;
    }
    // Locally the same name reaches the server.
    options.launcher = nullptr;
    // This replaces the whole map, so no name from the loop is left over.
    options.environment = {{"A-B", "v"}};
    auto invoker = Start(options, {});
    EXPECT_EQ(Call(*invoker, "env", {{"name", "A-B"}})->GetAttr("result"), "v");
}

// The carried cd must neither print (the client would take the bytes for
// the handshake) nor go anywhere a local chdir would not: a relative name
// found through CDPATH, or "-" taken for $OLDPWD.
TEST_F(Launcher, CarriedDirectoryIsEnteredAsALocalStartEntersIt) {
    const std::filesystem::path base =
        std::filesystem::temp_directory_path() / ("ostrim-cd-" + std::to_string(::getpid()));
    // The wrong destinations exist as well. A cd that went astray would therefore succeed, and the
    // cwd answer would reveal it.
    for (const char* dir : {"here/sub", "here/-", "elsewhere/sub", "elsewhere/-"})
        std::filesystem::create_directories(base / dir);
    const std::string here = (base / "here").string();
    const std::string elsewhere = (base / "elsewhere").string();
    const std::filesystem::path before = std::filesystem::current_path();
    // Relative names are resolved against the directory the child inherits, so the test has to
    // move itself. This affects the whole process and is undone at the end.
    std::filesystem::current_path(here);
    // For a shell, "cd sub" with CDPATH set may enter elsewhere/sub and print the path, and "cd -"
    // goes to OLDPWD. A local chdir to the same names stays below here, and that is the result
    // expected in all cases.
    const struct {
        std::string directory;
        std::map<std::string, std::string> environment;
    } cases[] = {
        {"sub", {{"CDPATH", elsewhere}}},
        {"-", {{"OLDPWD", elsewhere + "/-"}}},
        {"-", {{"CDPATH", elsewhere}, {"OLDPWD", elsewhere}}},
    };
    for (const auto& c : cases) {
        for (const bool launched : {false, true}) {
            CApiClientInvoker::Options options;
            options.timeout = std::chrono::seconds(20);
            options.environment = c.environment;
            options.workingDirectory = c.directory;
            // An empty prefix adds no tool, so the two rounds differ only in how the directory and
            // the environment reach the server.
            if (launched) options.launcher = ostrim::PrefixLauncher({});
            auto invoker = Start(options, {"first"});
            // That the server answers at all shows that the cd printed nothing ahead of the
            // handshake.
            EXPECT_EQ(EchoedArgs(*invoker), std::vector<std::string>{"first"})
                << c.directory << (launched ? " launched" : " local");
            EXPECT_EQ(Call(*invoker, "cwd")->GetAttr("result"), here + "/" + c.directory)
                << (launched ? "launched" : "local");
        }
    }
    // The test leaves the tree before deleting it, as its current directory lies inside.
    std::filesystem::current_path(before);
    std::filesystem::remove_all(base);
}

// What the child did is what a failed start reports: its own exit when its
// output ended first, the library's giving up (with the limit) when it
// answered nothing in time, never just the kill.
TEST_F(Launcher, FailedStartSaysWhatTheChildDid) {
    for (const bool launched : {false, true}) {
        CApiClientInvoker::Options options;
        options.timeout = std::chrono::seconds(20);
        if (launched) options.launcher = ostrim::PrefixLauncher({kWrapper});
        // No exception generator is passed, as neither start gets as far as a call. The long limit
        // lets the child end by itself, so its exit code 2 is reported and not a timeout.
        const std::string ended = ostrim_test::NestedMessageOf(
            [&] { CApiClientInvoker::CreateByProcess(kClosesOutput, {}, nullptr, options); });
        EXPECT_EQ(ended.rfind("Process exit with code: 2.", 0), 0u) << ended;
        EXPECT_NE(ended.find("closing up: no configuration"), std::string::npos) << ended;

        // This child never answers, so the full limit is spent in each round and is kept short.
        options.timeout = std::chrono::seconds(1);
        const std::string gaveUp = ostrim_test::NestedMessageOf(
            [&] { CApiClientInvoker::CreateByProcess(kSilent, {}, nullptr, options); });
        EXPECT_EQ(gaveUp.rfind("No handshake within 1 s: the start was given up", 0), 0u) << gaveUp;
        EXPECT_NE(gaveUp.find("thinking"), std::string::npos) << gaveUp;
    }
}

// A killed ssh takes the server's input and its standard error with it: the
// server must still return from ServeOnStdio and run its clean-up, rather
// than die of SIGPIPE while it reports why it stops.
TEST_F(Launcher, ServerWhoseClientVanishedRunsItsCleanUp) {
    const std::string marker =
        std::filesystem::temp_directory_path() / ("ostrim-vanished-" + std::to_string(::getpid()));
    // The file stands for whatever the server has to clean up: it unlinks it only after
    // ServeOnStdio has returned, so its absence proves that this point was reached.
    std::ofstream(marker) << "remove me\n";
    int input[2], output[2], error[2];
    // Close-on-exec keeps the original descriptors out of the server; the dup2 copies do not have
    // the flag. If the server kept the write end of its own input, it would never see the end of
    // it.
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(error, O_CLOEXEC), 0);
    const char* argv[] = {kServer.c_str(), "--remove-after", marker.c_str(), nullptr};
    // The child restores the default SIGPIPE action because an ignored signal stays ignored across
    // exec, and the server would then survive without any effort of its own.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::signal(SIGPIPE, SIG_DFL);
        ::dup2(input[0], 0);
        ::dup2(output[1], 1);
        ::dup2(error[1], 2);
        ::execv(argv[0], const_cast<char**>(argv));
        // Reached only if exec failed. Unlike exit, it does not run the test program's exit
        // handlers or flush its buffers a second time.
        _exit(127);
    }
    // Closing these ends plays the vanished client: input is at its end at once and stderr has no
    // reader. The read end of output stays open until the server is collected, so its stdout does
    // not break as well.
    for (int fd : {input[0], input[1], output[1], error[0], error[1]}) ::close(fd);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(output[0]);
    // WTERMSIG means something only when a signal ended the process, which is the case in which
    // the message is shown.
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    // The server's main hands on what ServeOnStdio returned, so 1 is the status of serving and not
    // of the clean-up.
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_FALSE(std::filesystem::exists(marker));
    // Does nothing when the server has removed the file, and tidies up when it has not.
    std::filesystem::remove(marker);
}

}  // namespace
