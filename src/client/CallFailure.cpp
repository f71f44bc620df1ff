#include "client/CallFailure.h"

#include <exception>
#include <typeinfo>

#include "ostrim/ApiException.h"
#include "ostrim/CancelException.h"
#include "ostrim/TimeoutException.h"

namespace ostrim {
namespace client {

namespace {

template <typename T>
[[noreturn]] void Nest(const std::exception& e, const std::string& cause) {
    const T copy = static_cast<const T&>(e);
    try {
        throw std::runtime_error(cause);
    } catch (...) {
        std::throw_with_nested(copy);
    }
}

// Exact types only: copying a more derived exception as its base would
// lose what makes it that type.
template <typename... T>
void NestIfExactly(const std::exception& e, const std::string& cause) {
    ((typeid(e) == typeid(T) ? Nest<T>(e, cause) : void()), ...);
}

}  // namespace

void RethrowWithCause(const std::string& cause) {
    try {
        throw;
    } catch (const std::nested_exception&) {
        throw;
    } catch (const std::exception& e) {
        NestIfExactly<NotWrittenError, NotWrittenSystemError, io::event::CTimeoutException,
                      io::event::CCancelException, ApiInternalError, ApiException,
                      std::system_error, std::runtime_error, std::logic_error>(e, cause);
        throw;
    }
}

}  // namespace client
}  // namespace ostrim
