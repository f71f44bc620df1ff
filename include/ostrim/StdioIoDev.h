// A byte device for server executables: reads one descriptor (standard input
// by default) and writes another (standard output by default), and repeats
// each transfer until it is whole, so that a framed message arriving in pieces
// is read as one. It does not own its descriptors and never closes them.
// Blocking; one thread at a time.
#ifndef OSTRIM_STDIOIODEV_H
#define OSTRIM_STDIOIODEV_H

#include <string>

#include "ostrim/IoDev.h"
#include "ostrim/export.h"

namespace ostrim {

class OSTRIM_API CStdioIoDev : public IIoDev {
public:
    explicit CStdioIoDev(int readFd = 0, int writeFd = 1);
    ~CStdioIoDev() override;

    // Reads until `size` bytes have arrived or the stream ends; a smaller
    // count means the end came first. Interrupted calls are repeated.
    std::uint64_t Read(unsigned char* buffer, std::uint64_t size) override;
    // Writes all `size` bytes or throws.
    std::uint64_t Write(const unsigned char* data, std::uint64_t size) override;
    // The same bytes as WriteString, but length and body leave in one
    // system call where the pipe takes them, so the reader wakes once per
    // message. The service loop uses it for this device's answers.
    void WriteFrame(const std::string& text);

    int GetReadFd() const;
    int GetWriteFd() const;

private:
    int readFd_;
    int writeFd_;
};

}  // namespace ostrim

#endif
