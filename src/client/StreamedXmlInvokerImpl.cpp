#include "ostrim/StreamedXmlInvokerImpl.h"

#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>
#include <typeinfo>
#include <utility>

#include "io/Deadline.h"
#include "ostrim/CancelException.h"
#include "ostrim/XmlData.h"

namespace ostrim {

namespace {

constexpr const char* kBroken =
    "The connection to the server is broken: an earlier exchange failed";

// Past this a buffer is given back to the system after its call. A client
// may hold hundreds of invokers, each keeping its largest message's buffer,
// so keep only what makes messages of a few MiB cheap; beyond that parsing
// costs far more than fresh pages do.
constexpr std::size_t kKeptBuffer = 4u << 20;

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

// Rethrows the exception in flight marked, when it is exactly one of those
// two types (a more derived one keeps its own type and goes unmarked).
[[noreturn]] void ThrowNotWritten() {
    try {
        throw;
    } catch (const std::system_error& e) {
        if (typeid(e) == typeid(std::system_error)) throw NotWrittenSystemError(e);
        throw;
    } catch (const std::runtime_error& e) {
        if (typeid(e) == typeid(std::runtime_error)) throw NotWrittenError(e);
        throw;
    }
}

}  // namespace

CRequestNotWritten::~CRequestNotWritten() = default;

// Holding the connection: waits until no other call holds it, then keeps it
// until destroyed. A call is known by its ticket (the count of Cancel calls
// when it entered): once the count has moved on, the call was cancelled.
class StreamedXmlInvokerImpl::Turn {
public:
    // Without a ticket the wait cannot be cancelled.
    Turn(StreamedXmlInvokerImpl& owner, std::optional<std::uint64_t> ticket,
         std::optional<Clock::time_point> deadline)
        : owner_(owner) {
        std::unique_lock<std::mutex> guard(owner_.lock_);
        for (;;) {
            if (ticket && *ticket != owner_.cancels_)
                throw io::event::CCancelException("Call cancelled.");
            if (!owner_.busy_) break;
            if (!deadline) {
                owner_.connectionFree_.wait(guard);
            } else if (owner_.connectionFree_.wait_until(guard, *deadline) ==
                           std::cv_status::timeout &&
                       owner_.busy_) {
                throw io::event::CTimeoutException("Timeout exceeded.");
            }
        }
        owner_.busy_ = true;
    }
    ~Turn() {
        std::lock_guard<std::mutex> guard(owner_.lock_);
        owner_.busy_ = false;
        // A Cancel that reached this call must not reach the next one.
        if (owner_.exchange_) owner_.exchange_->ClearCancel();
        // All, not one: a woken waiter may leave cancelled or timed out.
        owner_.connectionFree_.notify_all();
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

private:
    StreamedXmlInvokerImpl& owner_;
};

StreamedXmlInvokerImpl::StreamedXmlInvokerImpl(const std::shared_ptr<IApiStream>& stream,
                                               const GeneratorPtr& generator)
    : stream_(stream),
      exchange_(dynamic_cast<IExchangeStream*>(stream.get())),
      generator_(generator) {}

StreamedXmlInvokerImpl::~StreamedXmlInvokerImpl() = default;

DataPtr StreamedXmlInvokerImpl::CreateContainer() { return CXmlData::CreateNew(); }

DataPtr StreamedXmlInvokerImpl::Invoke(const DataPtr& request) {
    return Call(request, std::nullopt);
}

DataPtr StreamedXmlInvokerImpl::Invoke(const DataPtr& request, std::chrono::milliseconds deadline) {
    if (deadline.count() < 0) throw std::invalid_argument("Negative deadline");
    return Call(request, io::DeadlineAfter(deadline));
}

void StreamedXmlInvokerImpl::Cancel() {
    std::lock_guard<std::mutex> guard(lock_);
    ++cancels_;
    if (busy_ && exchange_) exchange_->Cancel();
    connectionFree_.notify_all();
}

DataPtr StreamedXmlInvokerImpl::Call(const DataPtr& request,
                                     std::optional<Clock::time_point> deadline) {
    std::uint64_t ticket = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        ticket = cancels_;
    }
    const auto* xml = dynamic_cast<const CXmlData*>(request.get());
    if (!xml) throw std::runtime_error("Invalid invocation request data type");
    // One buffer carries the request and then the answer (the stream reads
    // the answer into the request's memory); it comes from the spare that an
    // earlier call gave back, so that a large message finds memory already
    // mapped instead of fresh pages.
    std::string text = TakeSpare();
    xml->SerializeInto(text);
    {
        const Turn turn(*this, ticket, deadline);
        if (IsBroken()) throw NotWrittenError(kBroken);
        if (!stream_) throw NotWrittenError("No stream to carry the request");
        text = Exchange(std::move(text), deadline);
    }
    DataPtr answer = CXmlData::Unserialize(text);
    GiveBackSpare(std::move(text));
    return answer;
}

std::string StreamedXmlInvokerImpl::TakeSpare() {
    std::lock_guard<std::mutex> guard(lock_);
    return std::move(spare_);
}

void StreamedXmlInvokerImpl::GiveBackSpare(std::string&& text) noexcept {
    // Keep no more than an ordinary message's worth between calls.
    if (text.capacity() > kKeptBuffer) return;
    std::lock_guard<std::mutex> guard(lock_);
    if (text.capacity() > spare_.capacity()) spare_.swap(text);
}

std::string StreamedXmlInvokerImpl::Exchange(std::string text,
                                             std::optional<Clock::time_point> deadline) {
    bool written = false;  // over a plain stream
    try {
        if (exchange_) return exchange_->Exchange(std::move(text), deadline);
        stream_->Write(text);
        written = true;
        // Gone before the answer arrives, so that a large request's memory
        // can take the answer instead of fresh pages.
        std::string().swap(text);
        return stream_->Read();
    } catch (...) {
        if (exchange_ && !exchange_->IsBroken()) throw;
        {
            std::lock_guard<std::mutex> guard(lock_);
            broken_ = true;
        }
        // An exchange stream owes an answer from the moment the request is
        // out whole (or still owes an earlier one): without that, the
        // server has at most part of a frame, which it never acts on.
        if (!(exchange_ ? exchange_->IsAnswerOwed() : written)) ThrowNotWritten();
        throw;
    }
}

GeneratorPtr StreamedXmlInvokerImpl::GetExceptionGenerator() const { return generator_; }

bool StreamedXmlInvokerImpl::IsBroken() const {
    std::lock_guard<std::mutex> guard(lock_);
    return broken_;
}

void StreamedXmlInvokerImpl::SetStream(const std::shared_ptr<IApiStream>& stream) {
    std::lock_guard<std::mutex> guard(lock_);
    stream_ = stream;
    exchange_ = dynamic_cast<IExchangeStream*>(stream.get());
}

void StreamedXmlInvokerImpl::WriteStopMessage() {
    const Turn turn(*this, std::nullopt, std::nullopt);
    if (IsBroken() || !stream_) return;
    stream_->Write(std::string());
}

}  // namespace ostrim
