// The exception types a failed call throws on the process transport, and
// how a cause is attached to one without changing what callers match.
#ifndef OSTRIM_CLIENT_CALLFAILURE_H
#define OSTRIM_CLIENT_CALLFAILURE_H

#include <stdexcept>
#include <string>
#include <system_error>

#include "ostrim/StreamedXmlInvokerImpl.h"

namespace ostrim {
namespace client {

// The two types a failed connection throws, with the mark added.
class NotWrittenError : public std::runtime_error, public CRequestNotWritten {
public:
    using std::runtime_error::runtime_error;
    explicit NotWrittenError(const std::runtime_error& e) : std::runtime_error(e) {}
};

class NotWrittenSystemError : public std::system_error, public CRequestNotWritten {
public:
    explicit NotWrittenSystemError(const std::system_error& e) : std::system_error(e) {}
};

// Rethrows the exception in flight with std::runtime_error(`cause`) nested
// in it (std::throw_with_nested), when its type is exactly one of the
// library's own (so type and what() stay what they were); any other
// exception, and one that carries a cause already, goes on unchanged.
[[noreturn]] void RethrowWithCause(const std::string& cause);

}  // namespace client
}  // namespace ostrim

#endif
