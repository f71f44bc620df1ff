#include "slurm/SlurmTools.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "io/Deadline.h"
#include "ostrim/Process.h"

namespace ostrim {
namespace slurm {

ToolResult RunTool(const std::vector<std::string>& command, std::chrono::milliseconds limit) {
    const std::vector<std::string> args(command.begin() + 1, command.end());
    CProcess process(command.front(), args, std::map<std::string, std::string>(), nullptr);
    ToolResult result;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const int fd = process.GetIoDev()->GetReadFd();
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd record{fd, POLLIN, 0};
        const int ready = ::poll(&record, 1, static_cast<int>(left.count()));
        if (ready == -1 && errno == EINTR) continue;
        if (ready <= 0) break;
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got == -1 && errno == EINTR) continue;
        if (got <= 0) break;
        result.out.append(buffer, static_cast<std::size_t>(got));
    }
    const auto left = std::max(
        std::chrono::milliseconds(0),
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    const auto ending = process.WaitForExit(left);
    if (ending) {
        result.exited = true;
        result.status = ending->GetSignal() == 0 ? ending->GetExitCode() : -1;
        result.err = ending->GetErrorText();
    }
    // A tool still running is killed and reaped by the process object.
    return result;
}

std::string ToolBeside(const std::string& srun, const std::string& name) {
    const auto slash = srun.rfind('/');
    return slash == std::string::npos ? name : srun.substr(0, slash + 1) + name;
}

std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string::size_type from = 0;
    for (;;) {
        const auto at = text.find(separator, from);
        parts.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos) return parts;
        from = at + 1;
    }
}

std::string LastErrorLine(const std::string& err) {
    std::string line;
    for (const auto& candidate : Split(err, '\n'))
        if (!candidate.empty()) line = candidate;
    for (const char* lead : {"srun: error: ", "salloc: error: ", "scancel: error: ", "error: "}) {
        const auto at = line.find(lead);
        if (at != std::string::npos) return line.substr(at + std::string(lead).size());
    }
    return line;
}

std::optional<std::chrono::seconds> ParseTimeLeft(const std::string& text) {
    long days = 0;
    std::string rest = text;
    const auto dash = rest.find('-');
    try {
        if (dash != std::string::npos) {
            days = std::stol(rest.substr(0, dash));
            rest = rest.substr(dash + 1);
        }
        const auto parts = Split(rest, ':');
        if (parts.empty() || parts.size() > 3) return std::nullopt;
        long total = 0;
        for (const auto& part : parts) {
            if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos)
                return std::nullopt;
            total = total * 60 + std::stol(part);
        }
        // "days-hours" alone counts hours.
        if (dash != std::string::npos && parts.size() == 1) total *= 3600;
        return std::chrono::seconds(days * 86400 + total);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace slurm
}  // namespace ostrim
