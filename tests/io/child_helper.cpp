// A child for the process tests. The first argument picks the mode:
//   echo                 framed strings from stdin back to stdout, until EOF
//   stderr TEXT CODE     TEXT on stderr, then exit with CODE
//   sleep SECONDS        sleep, then exit 0
//   wait-stdin           read stdin until EOF, then exit 0
//   stdin-to-stderr      copy stdin to stderr until EOF, then exit 0
//   write-stdout N       N bytes on stdout, then exit 0
//   write-stderr N       N bytes on stderr, then exit 0
//   frame-lie LEN SENT   a frame header announcing LEN, then SENT bytes, exit 0
//   env NAME...          "NAME=value" or "NAME unset", one line each, on stdout
//   fds                  the open descriptors above 2, space separated, on stdout
//   signals              its SigBlk and SigIgn lines of /proc/self/status, on stdout
//   exit                 exit 0 at once
//   orphan-stderr        exit 0 at once, leaving a grandchild that holds
//                        stderr open until stdin ends
#include <dirent.h>
#include <unistd.h>

#include <fstream>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool WriteAll(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = write(fd, p, size);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Reads exactly `size` bytes; false at end of stream or on error.
bool ReadAll(int fd, void* data, std::size_t size) {
    char* p = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = read(fd, p, size);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

int Echo() {
    for (;;) {
        std::uint32_t length = 0;
        if (!ReadAll(0, &length, sizeof length)) return 0;
        std::string body(length, '\0');
        if (length > 0 && !ReadAll(0, &body[0], length)) return 1;
        if (!WriteAll(1, &length, sizeof length) || !WriteAll(1, body.data(), length)) return 1;
    }
}

int Copy(int from, int to) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(from, buffer, sizeof buffer);
        if (n == 0) return 0;
        if (n < 0 || (to >= 0 && !WriteAll(to, buffer, static_cast<std::size_t>(n)))) return 1;
    }
}

int WriteBytes(int fd, std::size_t count) {
    const std::string chunk(65536, 'e');
    while (count > 0) {
        const std::size_t n = count < chunk.size() ? count : chunk.size();
        if (!WriteAll(fd, chunk.data(), n)) return 1;
        count -= n;
    }
    return 0;
}

int FrameLie(std::uint32_t announced, std::size_t sent) {
    if (!WriteAll(1, &announced, sizeof announced)) return 1;
    return WriteBytes(1, sent);
}

int Env(int argc, char** argv) {
    std::string out;
    for (int i = 2; i < argc; ++i) {
        const char* value = getenv(argv[i]);
        out += std::string(argv[i]) + (value ? std::string("=") + value : std::string(" unset")) +
               "\n";
    }
    return WriteAll(1, out.data(), out.size()) ? 0 : 1;
}

int Fds() {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return 1;
    const int own = dirfd(dir);
    std::string out;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = std::atoi(entry->d_name);
        if (fd > 2 && fd != own) out += (out.empty() ? "" : " ") + std::to_string(fd);
    }
    closedir(dir);
    return WriteAll(1, out.data(), out.size()) ? 0 : 1;
}

int Signals() {
    std::ifstream status("/proc/self/status");
    std::string line, out;
    while (std::getline(status, line))
        if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigIgn:", 0) == 0) out += line + "\n";
    return WriteAll(1, out.data(), out.size()) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "echo") return Echo();
    if (mode == "stderr" && argc == 4) {
        WriteAll(2, argv[2], std::strlen(argv[2]));
        return std::atoi(argv[3]);
    }
    if (mode == "sleep" && argc == 3) {
        sleep(static_cast<unsigned>(std::atoi(argv[2])));
        return 0;
    }
    if (mode == "wait-stdin") return Copy(0, -1);
    if (mode == "stdin-to-stderr") return Copy(0, 2);
    if (mode == "write-stdout" && argc == 3)
        return WriteBytes(1, std::strtoull(argv[2], nullptr, 10));
    if (mode == "write-stderr" && argc == 3)
        return WriteBytes(2, std::strtoull(argv[2], nullptr, 10));
    if (mode == "frame-lie" && argc == 4)
        return FrameLie(static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10)),
                        std::strtoull(argv[3], nullptr, 10));
    if (mode == "env") return Env(argc, argv);
    if (mode == "fds") return Fds();
    if (mode == "signals") return Signals();
    if (mode == "exit") return 0;
    if (mode == "orphan-stderr") {
        const pid_t pid = fork();
        if (pid == -1) return 1;
        if (pid == 0) {
            close(1);
            _exit(Copy(0, -1));
        }
        return 0;
    }
    const char usage[] = "child_helper: unknown mode\n";
    WriteAll(2, usage, sizeof usage - 1);
    return 100;
}
