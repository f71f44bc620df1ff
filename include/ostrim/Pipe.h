// A byte device over two pipe descriptors (not necessarily of one system
// pipe). The CPipe owns the descriptors it holds and closes them when closed
// or destroyed, unless it gave them away with Detach. Read and Write are one
// system call each (made again when a signal handler interrupts it). One
// thread at a time.
#ifndef OSTRIM_PIPE_H
#define OSTRIM_PIPE_H

#include "ostrim/ILogger.h"
#include "ostrim/IoDev.h"
#include "ostrim/export.h"

class OSTRIM_API CPipe : public IIoDev {
public:
    // Takes the descriptors as they are (either may be -1). An empty logger
    // is replaced by a CApiEmptyLogger.
    CPipe(int readFd, int writeFd, const ostrim::LoggerPtr& logger);
    explicit CPipe(const ostrim::LoggerPtr& logger);
    // A new system pipe, both ends close-on-exec so that children started
    // later do not inherit them, and both above descriptor 2 (in a program
    // that closed its standard descriptors an end would land there, where a
    // child's start would mistake it for its own). With an empty logger the
    // "Creating new pipe" line is not logged.
    static CPipe Create(const ostrim::LoggerPtr& logger);

    // Takes both descriptors and shares the source's logger; the source is
    // left holding -1 and -1.
    CPipe(CPipe&& other) noexcept;
    // Exchanges the descriptors; each pipe keeps its logger. The source thus
    // closes the target's former descriptors when it goes.
    CPipe& operator=(CPipe&& other) noexcept;
    // A descriptor has exactly one owner.
    CPipe(const CPipe&) = delete;
    CPipe& operator=(const CPipe&) = delete;
    // Closes the read end, then the write end; logs failures, never throws.
    ~CPipe() override;

    std::uint64_t Read(unsigned char* buffer, std::uint64_t size) override;
    std::uint64_t Write(const unsigned char* data, std::uint64_t size) override;

    int GetReadFd() const;
    int GetWriteFd() const;
    // dup2 onto descriptors 0, 1 and 2; the pipe keeps its own descriptors.
    void AttachToStdin();
    void AttachToStdout();
    void AttachToStderr();
    // Safe to repeat: an end already at -1 is left alone.
    void CloseReadEnd();
    void CloseWriteEnd();
    void Close();
    // Forgets both descriptors without closing them.
    void Detach();

private:
    int readFd_;
    int writeFd_;
    ostrim::LoggerPtr logger_;
};

#endif
