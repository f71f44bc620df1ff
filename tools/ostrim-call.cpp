// ostrim-call: starts a server executable built on libOstrimLib, sends it one
// request (or the same request N times) and prints the response document.
//
// Exit status: 0 the response holds no error entry; 1 it holds
// "__api_internal_err" or "__exception_obj"; 2 usage error (bad option,
// malformed --attr, unreadable or non-XML request); 3 the server could not
// be started, did not hand shake, timed out or died; 4 the call failed
// otherwise: the server, still running, answered with something that is not
// a readable document or broke the connection; 5 the tool itself failed
// (out of memory, say), not the server. Every status but 0 comes with a
// one-line reason on stderr: for a failure, the library's exception and
// every cause nested in it (ostrim::DescribeException).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <tinyxml2.h>

#include "ostrim/ApiClientInvoker.h"
#include "ostrim/ApiException.h"
#include "ostrim/FunctionLogger.h"
#include "ostrim/Launcher.h"
#include "ostrim/StreamLogger.h"
#include "ostrim/TimeoutException.h"
#include "ostrim/XmlData.h"
#include "ostrim/version.h"

namespace {

enum ExitStatus {
    kOk = 0,
    kErrorEntry = 1,
    kUsage = 2,
    kServerFailed = 3,
    kBadAnswer = 4,
    kToolFailed = 5
};

const char kUsageText[] =
    "Usage: ostrim-call [options] -- SERVER [ARGS...]\n"
    "Starts SERVER (a server executable built on libOstrimLib), sends it one\n"
    "request and prints the response document on stdout.\n"
    "\n"
    "Options:\n"
    "  --method NAME        the method to call (\"__method\")\n"
    "  --handle N           the object to call (\"__handle\"); default: the root\n"
    "                       handle from the server's handshake\n"
    "  --attr NAME=VALUE    an argument; repeatable\n"
    "  --request FILE|-     a whole request document (XML) instead, from FILE or\n"
    "                       stdin; its \"__handle\" may be omitted for the root;\n"
    "                       --method and --attr are applied on top\n"
    "  --timeout SECONDS    the limit for the handshake and each message\n"
    "                       (default 30; 0 sets no limit)\n"
    "  --repeat N           send the request N times; prints the last response\n"
    "                       and a summary of round-trip times on stderr\n"
    "  --verbose            the library's log lines and the server's stderr lines\n"
    "                       on stderr\n"
    "  --env NAME=VALUE     set in the server's environment; repeatable\n"
    "  --cwd DIR            the server's working directory\n"
    "  --ssh HOST           start SERVER on HOST through ssh (SERVER is a path\n"
    "                       there); --env and --cwd then apply on HOST\n"
    "  --ssh-config FILE    the only ssh configuration read (ssh -F)\n"
    "  --ssh-option OPT     an ssh -o setting, e.g. Port=2222; repeatable\n"
    "  --share              share one ssh connection per host (ControlMaster)\n"
    "  --help               this text\n"
    "  --version            the library's version\n"
    "\n"
    "Exit status: 0 a response without error entries; 1 a response holding\n"
    "\"__api_internal_err\" or \"__exception_obj\"; 2 a usage error; 3 the server\n"
    "could not be started, did not hand shake, timed out or died; 4 the call\n"
    "failed otherwise: the server, still running, answered with something that\n"
    "is not a readable document or broke the connection; 5 the tool itself\n"
    "failed (out of memory, say).\n";

// A failure with an exit status and a one-line reason.
struct Failure {
    // Failure does not derive from std::exception, so a handler for that type cannot catch it and
    // it reaches its own handler in main, which returns the status.
    ExitStatus status;
    std::string reason;
};

struct Options {
    std::string method;
    std::string handle;  // empty: the root handle
    std::vector<std::pair<std::string, std::string>> attrs;
    std::string requestFile;  // empty: none
    std::chrono::seconds timeout{30};
    unsigned long repeat = 1;
    bool verbose = false;
    std::map<std::string, std::string> environment;
    std::string workingDirectory;
    std::string sshHost;  // empty: a local start
    std::string sshConfig;
    std::vector<std::string> sshOptions;
    bool share = false;
    bool help = false;
    bool version = false;
    std::string server;
    std::vector<std::string> args;
};

// Makes a message fit on one line: line ends at the end are dropped, inner line feeds become " | "
// and other carriage returns vanish, so "a\r\nb\n" gives "a | b".
std::string OneLine(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    std::string line;
    for (char c : text) {
        if (c == '\n') {
            line += " | ";
        } else if (c != '\r') {
            line += c;
        }
    }
    return line;
}

// Being marked as never returning lets callers such as ReadRequest end in this call without a
// return value.
[[noreturn]] void Usage(const std::string& reason) { throw Failure{kUsage, reason}; }

unsigned long ParseNumber(const std::string& option, const std::string& text, unsigned long max) {
    // Only digits pass, because strtoull by itself skips leading blanks and accepts a sign,
    // turning "-1" into a huge number.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        Usage(option + " needs a non-negative whole number, not '" + text + "'");
    }
    // strtoull sets errno on overflow but does not clear it on success, so an older ERANGE would
    // look like an overflow here.
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
    // The test of errno is needed when `max` is the largest 64-bit value: for 18446744073709551616
    // strtoull returns 18446744073709551615, which is not above the limit.
    if (errno == ERANGE || value > max) Usage(option + " value '" + text + "' is too large");
    return static_cast<unsigned long>(value);
}

// An attribute name the XML printer and parser carry: an XML name in ASCII,
// any byte from 0x80 up allowed.
bool IsXmlName(const std::string& name) {
    // Takes an unsigned char because isalpha is undefined for negative values, which plain char
    // can give for bytes from 0x80 up.
    auto nameStart = [](unsigned char c) {
        return std::isalpha(c) || c == '_' || c == ':' || c >= 0x80;
    };
    if (name.empty() || !nameStart(static_cast<unsigned char>(name[0]))) return false;
    // Digits, '-' and '.' are allowed here but not at the start: "a.b-9" passes, "9a" does not.
    for (unsigned char c : name) {
        if (!nameStart(c) && !std::isdigit(c) && c != '-' && c != '.') return false;
    }
    return true;
}

void ApplyOption(Options& options, const std::string& name, const std::string& value) {
    if (name == "--method") {
        if (value.empty()) Usage("--method needs a name");
        options.method = value;
    } else if (name == "--handle") {
        options.handle = std::to_string(ParseNumber(name, value, UINT64_MAX));
    } else if (name == "--attr") {
        const auto equals = value.find('=');
        if (equals == std::string::npos || equals == 0) {
            Usage("--attr needs NAME=VALUE, not '" + value + "'");
        }
        if (!IsXmlName(value.substr(0, equals))) {
            Usage("--attr name '" + value.substr(0, equals) + "' is not an XML name");
        }
        options.attrs.emplace_back(value.substr(0, equals), value.substr(equals + 1));
    } else if (name == "--request") {
        if (value.empty()) Usage("--request needs a file name or -");
        options.requestFile = value;
    } else if (name == "--timeout") {
        options.timeout = std::chrono::seconds(ParseNumber(name, value, 1000000000UL));
    } else if (name == "--repeat") {
        options.repeat = ParseNumber(name, value, 100000000UL);
        if (options.repeat == 0) Usage("--repeat needs at least 1");
    } else if (name == "--env") {
        const auto equals = value.find('=');
        if (equals == std::string::npos || equals == 0) {
            Usage("--env needs NAME=VALUE, not '" + value + "'");
        }
        options.environment[value.substr(0, equals)] = value.substr(equals + 1);
    } else if (name == "--cwd") {
        if (value.empty()) Usage("--cwd needs a directory");
        options.workingDirectory = value;
    } else if (name == "--ssh") {
        if (value.empty()) Usage("--ssh needs a host");
        options.sshHost = value;
    } else if (name == "--ssh-config") {
        if (value.empty()) Usage("--ssh-config needs a file");
        options.sshConfig = value;
    } else if (name == "--ssh-option") {
        if (value.empty()) Usage("--ssh-option needs a setting");
        options.sshOptions.push_back(value);
    } else {
        Usage("unknown option '" + name + "'");
    }
}

Options ParseOptions(int argc, char** argv) {
    Options options;
    int i = 1;
    for (; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (arg.rfind("--", 0) != 0) break;  // the server: options end here too
        if (arg == "--help") {
            options.help = true;
        } else if (arg == "--version") {
            options.version = true;
        } else if (arg == "--verbose") {
            options.verbose = true;
        } else if (arg == "--share") {
            options.share = true;
        } else if (const auto equals = arg.find('='); equals != std::string::npos) {
            ApplyOption(options, arg.substr(0, equals), arg.substr(equals + 1));
        } else {
            if (i + 1 >= argc) Usage(arg + " needs a value");
            ApplyOption(options, arg, argv[++i]);
        }
    }
    if (options.help || options.version) return options;
    if (i >= argc) Usage("no server given (ostrim-call [options] -- SERVER [ARGS...])");
    options.server = argv[i];
    options.args.assign(argv + i + 1, argv + argc);
    if (options.method.empty() && options.requestFile.empty()) {
        Usage("give --method NAME or --request FILE");
    }
    if (options.sshHost.empty() &&
        (!options.sshConfig.empty() || !options.sshOptions.empty() || options.share)) {
        Usage("--ssh-config, --ssh-option and --share need --ssh HOST");
    }
    return options;
}

// Closes the descriptor it holds.
class Descriptor {
public:
    // Takes ownership. The result of open can be passed in directly, since -1 stands for nothing
    // to close.
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ != -1) ::close(fd_);
    }
    // A copy would close the same descriptor a second time.
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int Get() const { return fd_; }

private:
    int fd_;
};

// All of `fd`; false with errno set when a read fails (a directory fails
// here, not at open).
bool ReadAll(int fd, std::string& text) {
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count == 0) return true;
        if (count < 0) {
            // A signal interrupted the read before it delivered anything; trying again loses no
            // data.
            if (errno == EINTR) continue;
            return false;
        }
        text.append(buffer, static_cast<std::size_t>(count));
    }
}

std::shared_ptr<ostrim::CXmlData> ReadRequest(const std::string& file) {
    std::string text;
    if (file == "-") {
        if (!ReadAll(STDIN_FILENO, text)) {
            Usage(std::string("cannot read the request from stdin: ") + std::strerror(errno));
        }
    } else {
        // The reason is put into the message while `in` is still open, so closing it cannot change
        // errno first.
        const Descriptor in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        if (in.Get() == -1 || !ReadAll(in.Get(), text)) {
            Usage("cannot read request file '" + file + "': " + std::strerror(errno));
        }
    }
    try {
        // Refuses empty input and text without an element by throwing, which is turned into a
        // usage error below.
        return ostrim::CXmlData::Unserialize(text);
    } catch (const std::exception& e) {
        Usage("the request in '" + file + "' is not an XML document (" + e.what() + ")");
    }
}

// Whether `server` names an executable, as execvp would find it.
bool IsExecutable(const std::string& server) {
    // A name with a slash is a path and is not searched for in PATH.
    if (server.find('/') != std::string::npos) return ::access(server.c_str(), X_OK) == 0;
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        // An empty entry in PATH means the current directory.
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + server;
        if (::access(candidate.c_str(), X_OK) == 0) return true;
    }
    return false;
}

// Forwards to stderr when verbose. Why a start or a call failed comes with
// the exception itself, nested in it.
class ToolLogger {
public:
    explicit ToolLogger(bool verbose) {
        if (verbose) stream_ = std::make_shared<ostrim::CStreamLogger>(STDERR_FILENO);
        logger_ = std::make_shared<ostrim::CFunctionLogger>(
            [this](const std::string& text) {
                if (stream_) stream_->Info(text);
            },
            [this](const std::string& text, const std::exception& e) {
                if (stream_) stream_->Error(text, e);
            });
    }
    const ostrim::LoggerPtr& Get() const { return logger_; }

private:
    std::shared_ptr<ostrim::CStreamLogger> stream_;
    ostrim::LoggerPtr logger_;
};

// The exception and every cause nested in it, on one line.
std::string Describe(const std::exception& e) { return OneLine(ostrim::DescribeException(e)); }

std::shared_ptr<CApiClientInvoker> StartServer(const Options& options, const ToolLogger& logger) {
    const bool remote = !options.sshHost.empty();
    // A remote path can only be checked there; ssh's reason will say. A
    // relative one with a slash is found from the server's directory.
    std::string local = options.server;
    if (!options.workingDirectory.empty() && local.find('/') != std::string::npos &&
        local.front() != '/')
        local = options.workingDirectory + "/" + local;
    if (!remote && !IsExecutable(local)) {
        throw Failure{kServerFailed,
                      "cannot start '" + options.server + "': no such executable file"};
    }
    CApiClientInvoker::Options start;
    start.timeout = options.timeout;
    start.logger = logger.Get();
    start.environment = options.environment;
    start.workingDirectory = options.workingDirectory;
    const std::string where = remote ? " on " + options.sshHost : std::string();
    try {
        if (remote) {
            ostrim::SshTarget target;
            target.host = options.sshHost;
            target.configFile = options.sshConfig;
            target.options = options.sshOptions;
            target.shareConnection = options.share;
            // As a launcher of its own (not wrapped), so that the server's
            // log lines name the host.
            start.launcher = ostrim::SshLauncher(target);
        }
    } catch (const std::exception& e) {
        Usage(OneLine(e.what()));
    }
    try {
        return CApiClientInvoker::CreateByProcess(options.server, options.args, nullptr, start);
    } catch (const std::logic_error& e) {
        // Refused before anything ran: a name, a value or a command line that
        // cannot be carried.
        Usage(OneLine(e.what()));
    } catch (const std::exception& e) {
        throw Failure{kServerFailed, "'" + options.server + "'" + where +
                                         " did not start or hand shake: " + Describe(e)};
    }
}

// Applies the sources from weakest to strongest: file, then --handle, --method and --attr. An
// --attr naming "__handle" or "__method" therefore wins over the option of its own. With a request
// file, the tree read from it is changed in place.
ostrim::DataPtr BuildRequest(const Options& options,
                             const std::shared_ptr<ostrim::CXmlData>& fromFile,
                             const CApiClientInvoker& invoker) {
    ostrim::DataPtr request = fromFile ? fromFile : ostrim::CXmlData::CreateNew();
    if (!options.handle.empty()) {
        request->SetAttr("__handle", options.handle);
    } else if (!request->HasAttr("__handle")) {
        // The root handle is known only after the handshake, which is why the request is completed
        // once the server runs. A handle already in the file is left alone.
        request->SetAttr("__handle", std::to_string(invoker.GetRootHandle()));
    }
    if (!options.method.empty()) request->SetAttr("__method", options.method);
    for (const auto& [name, value] : options.attrs) request->SetAttr(name, value);
    return request;
}

using Clock = std::chrono::steady_clock;

ostrim::DataPtr Call(CApiClientInvoker& invoker, const ostrim::DataPtr& request,
                     const Options& options) {
    try {
        return invoker.Invoke(request);
    } catch (const ostrim::io::event::CTimeoutException&) {
        throw Failure{kServerFailed, "no answer from '" + options.server + "' within " +
                                         std::to_string(options.timeout.count()) + " s"};
    } catch (const std::exception& e) {
        // The invoker has waited a moment for a server whose connection
        // broke to end, and knows how it ended if it did.
        if (invoker.GetServerExit())
            throw Failure{kServerFailed, "the call failed, the server has gone: " + Describe(e)};
        // Whole but unreadable, the answer left the connection in step.
        const std::string what =
            invoker.IsBroken()
                ? "the connection to '" + options.server + "' broke ("
                : "the answer of '" + options.server + "' is not a readable document (";
        throw Failure{kBadAnswer, what + Describe(e) + "); the server is still running"};
    }
}

std::string Millis(Clock::duration d) {
    char text[32];
    // Converting to a double count keeps the fraction: 1234567 ns prints as "1.235 ms". snprintf
    // cuts the text rather than write past the buffer.
    std::snprintf(text, sizeof text, "%.3f ms",
                  std::chrono::duration<double, std::milli>(d).count());
    return text;
}

// Takes the list by value because it sorts it. It must not be empty, as front, back and the ranks
// need an element; Run calls it only for two or more calls.
void PrintSummary(std::vector<Clock::duration> times) {
    std::sort(times.begin(), times.end());
    const std::size_t n = times.size();
    // Rounds n * 99 / 100 up and subtracts 1 for the index: 200 calls give 198 and index 197, 2
    // calls give index 1, the slowest.
    const std::size_t p99 = (n * 99 + 99) / 100 - 1;  // nearest rank
    // For an even count the median is the lower of the two middle values: index 1 of 4.
    std::cerr << "ostrim-call: " << n << " calls: min " << Millis(times.front()) << ", median "
              << Millis(times[(n - 1) / 2]) << ", p99 " << Millis(times[p99]) << ", max "
              << Millis(times.back()) << "\n";
}

// The attributes of the response's error entry, one line on stderr; false
// when it has none.
bool ReportErrorEntries(const std::string& text) {
    tinyxml2::XMLDocument document;
    if (document.Parse(text.c_str()) != tinyxml2::XML_SUCCESS || !document.RootElement()) {
        return false;
    }
    bool found = false;
    // Both names are looked up even when the first is found, so a response holding both gets two
    // lines.
    for (const char* name : {"__api_internal_err", "__exception_obj"}) {
        // Looks at direct children of the root only, and at the first one of each name.
        const tinyxml2::XMLElement* entry = document.RootElement()->FirstChildElement(name);
        if (!entry) continue;
        found = true;
        std::string line = std::string("ostrim-call: ") + name + ":";
        for (const auto* a = entry->FirstAttribute(); a; a = a->Next()) {
            // Values can span several lines; each is flattened so that the entry stays on one.
            line += std::string(" ") + a->Name() + "=\"" + OneLine(a->Value()) + "\"";
        }
        std::cerr << line << "\n";
    }
    return found;
}

int Run(const Options& options) {
    std::shared_ptr<ostrim::CXmlData> fromFile;
    if (!options.requestFile.empty()) fromFile = ReadRequest(options.requestFile);
    ToolLogger logger(options.verbose);
    auto invoker = StartServer(options, logger);
    const ostrim::DataPtr request = BuildRequest(options, fromFile, *invoker);
    std::vector<Clock::duration> times;
    ostrim::DataPtr response;
    for (unsigned long i = 0; i < options.repeat; ++i) {
        const auto start = Clock::now();
        response = Call(*invoker, request, options);
        times.push_back(Clock::now() - start);
    }
    const std::string text = std::static_pointer_cast<ostrim::CXmlData>(response)->Serialize();
    std::cout << text;
    if (!text.empty() && text.back() != '\n') std::cout << '\n';
    std::cout.flush();
    if (options.repeat > 1) PrintSummary(times);
    return ReportErrorEntries(text) ? kErrorEntry : kOk;
}

}  // namespace

int main(int argc, char** argv) {
    // A server that dies must surface as a failed call, not end this program.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        const Options options = ParseOptions(argc, argv);
        if (options.help) {
            std::cout << kUsageText;
            return kOk;
        }
        if (options.version) {
            std::cout << "ostrim-call (libOstrimLib " << ostrim::Version() << ")\n";
            return kOk;
        }
        return Run(options);
    } catch (const Failure& failure) {
        std::cerr << "ostrim-call: " << failure.reason << "\n";
        if (failure.status == kUsage) std::cerr << "Try 'ostrim-call --help'.\n";
        return failure.status;
    } catch (const std::exception& e) {
        // Not the server's doing (memory, most likely), so not 3.
        std::cerr << "ostrim-call: " << Describe(e) << "\n";
        return kToolFailed;
    }
}
