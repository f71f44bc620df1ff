#include "ostrim/StreamedXmlInvokerImpl.h"

#include <poll.h>

#include <algorithm>
#include <exception>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <typeinfo>
#include <utility>
#include <vector>

#include "client/CallFailure.h"
#include "io/Deadline.h"
#include "ostrim/CallScope.h"
#include "ostrim/CancelException.h"
#include "ostrim/TimedIoStream.h"
#include "ostrim/XmlData.h"
#include "scope/ReleaseCall.h"

namespace ostrim {

namespace {

constexpr const char* kBroken =
    "The connection to the server is broken: an earlier exchange failed";

// Past this a buffer is given back to the system after its call. A client
// may hold hundreds of invokers, each keeping its largest message's buffer,
// so keep only what makes messages of a few MiB cheap; beyond that parsing
// costs far more than fresh pages do.
constexpr std::size_t kKeptBuffer = 4u << 20;

// Bounds one poll of a waiter, so that a deadline far off needs no care
// about the range of poll's timeout.
constexpr std::chrono::milliseconds kLongestPoll{60 * 60 * 1000};

using client::NotWrittenError;
using client::NotWrittenSystemError;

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

// The calls waiting for the connection sleep in poll on the gate's
// descriptor (and on their scope's tokens), not on a condition variable,
// so that Cancel can wake them without taking a lock. The descriptor is
// made readable when the connection is freed while someone waits, and by
// each Cancel while someone waits. A waiter that wakes on it drains it
// under the lock and makes it readable again while another waiter still
// has something to see: a ticket that a Cancel has passed, or a free
// connection that the waking one leaves without taking.
class StreamedXmlInvokerImpl::Gate {
public:
    io::event::CCancelEvent wake;
    // Changed under the owner's lock; read by Cancel without it.
    std::atomic<int> waiting{0};
    // The tickets of the cancellable waiters; under the owner's lock.
    std::multiset<std::uint64_t> tickets;
};

// Holding the connection: waits until no other call holds it, then keeps it
// until destroyed. A call is known by its ticket (the count of Cancel calls
// when it entered): once the count has moved on, the call was cancelled.
class StreamedXmlInvokerImpl::Turn {
public:
    // Without a ticket the call is neither cancelled nor bounded by the
    // thread's call scope.
    Turn(StreamedXmlInvokerImpl& owner, std::optional<std::uint64_t> ticket,
         std::optional<Clock::time_point> deadline)
        : owner_(owner), scope_(ticket ? CCallScope::Current() : nullptr) {
        std::unique_lock<std::mutex> guard(owner_.lock_);
        ThrowIfEnded(ticket);
        if (owner_.busy_) Await(guard, ticket, deadline);
        owner_.busy_ = true;
        owner_.holder_ = ticket ? *ticket + 1 : 0;
        // Published before the stream's cancel is cleared and the count is
        // asked again: a Cancel that this check misses finds the holder and
        // sets the stream's cancel after the clear.
        if (IExchangeStream* exchange = owner_.exchange_.load()) exchange->ClearCancel();
        if (ticket && *ticket != owner_.cancels_.load()) {
            Release();
            throw io::event::CCancelException("Call cancelled.");
        }
    }
    ~Turn() {
        std::lock_guard<std::mutex> guard(owner_.lock_);
        Release();
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

private:
    // Counts a call among the waiters while it waits; under the lock. One
    // that leaves without the connection hands a free connection on.
    class Waiting {
    public:
        Waiting(StreamedXmlInvokerImpl& owner, Gate& gate, std::optional<std::uint64_t> ticket)
            : gate_(gate), busy_(owner.busy_) {
            if (ticket) {
                ticket_ = gate_.tickets.insert(*ticket);
                hasTicket_ = true;
            }
            gate_.waiting.fetch_add(1);
        }
        ~Waiting() {
            if (hasTicket_) gate_.tickets.erase(ticket_);
            const int others = gate_.waiting.fetch_sub(1) - 1;
            if (!busy_ && others > 0) gate_.wake.Set();
        }
        Waiting(const Waiting&) = delete;
        Waiting& operator=(const Waiting&) = delete;

    private:
        Gate& gate_;
        const bool& busy_;
        std::multiset<std::uint64_t>::iterator ticket_;
        bool hasTicket_ = false;
    };

    // Under the lock.
    void Release() noexcept {
        owner_.holder_ = 0;
        owner_.busy_ = false;
        // A Cancel that reached this call must not linger for the next one.
        if (IExchangeStream* exchange = owner_.exchange_.load()) exchange->ClearCancel();
        Gate* gate = owner_.gate_.load();
        if (gate && gate->waiting.load() > 0) gate->wake.Set();
    }

    void ThrowIfEnded(std::optional<std::uint64_t> ticket) const {
        if (ticket && *ticket != owner_.cancels_.load())
            throw io::event::CCancelException("Call cancelled.");
        if (scope_) scope_->Check();
    }

    // Returns, still under the lock, once this call has taken the
    // connection.
    void Await(std::unique_lock<std::mutex>& guard, std::optional<std::uint64_t> ticket,
               std::optional<Clock::time_point> deadline) {
        if (!owner_.gate_.load()) owner_.gate_.store(std::make_unique<Gate>().release());
        Gate& gate = *owner_.gate_.load();
        const Waiting waiting(owner_, gate, ticket);
        std::vector<pollfd> records(1);
        records[0].fd = gate.wake.GetWakeFd();
        records[0].events = POLLIN;
        if (scope_) {
            for (const auto& token : scope_->GetTokens()) {
                pollfd record{};
                record.fd = token->GetWakeFd();
                record.events = POLLIN;
                records.push_back(record);
            }
        }
        for (;;) {
            ThrowIfEnded(ticket);
            if (!owner_.busy_) {
                owner_.busy_ = true;  // so that leaving hands nothing on
                return;
            }
            int timeout = -1;
            if (deadline) {
                const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
                if (left.count() <= 0) throw io::event::CTimeoutException("Timeout exceeded.");
                timeout = static_cast<int>(std::min(left, kLongestPoll).count());
            }
            guard.unlock();
            for (auto& record : records) record.revents = 0;
            // A signal (EINTR) only makes the loop look again.
            const int ready = ::poll(records.data(), records.size(), timeout);
            guard.lock();
            if (ready > 0 && records[0].revents != 0) {
                // Settle drains what a Set overlapping the Clear may have
                // left, so that the next poll does not return at once.
                gate.wake.Clear();
                gate.wake.Settle();
                const bool passedTicket =
                    !gate.tickets.empty() && *gate.tickets.begin() != owner_.cancels_.load();
                if (passedTicket) gate.wake.Set();
            }
        }
    }

    StreamedXmlInvokerImpl& owner_;
    const CCallScope* scope_;
};

StreamedXmlInvokerImpl::StreamedXmlInvokerImpl(const std::shared_ptr<IApiStream>& stream,
                                               const GeneratorPtr& generator)
    : stream_(stream),
      exchange_(dynamic_cast<IExchangeStream*>(stream.get())),
      generator_(generator) {}

StreamedXmlInvokerImpl::~StreamedXmlInvokerImpl() { delete gate_.load(); }

DataPtr StreamedXmlInvokerImpl::CreateContainer() { return CXmlData::CreateNew(); }

DataPtr StreamedXmlInvokerImpl::Invoke(const DataPtr& request) {
    return Call(request, std::nullopt);
}

DataPtr StreamedXmlInvokerImpl::Invoke(const DataPtr& request, std::chrono::milliseconds deadline) {
    if (deadline.count() < 0) throw std::invalid_argument("Negative deadline");
    return Call(request, io::DeadlineAfter(deadline));
}

void StreamedXmlInvokerImpl::Cancel() noexcept {
    // Atomics and wake-up writes only: a signal handler may be running this
    // on a thread that holds lock_.
    const std::uint64_t count = cancels_.fetch_add(1) + 1;
    // A holder that entered after the count moved (its ticket is the new
    // count) is not this Cancel's to end.
    const std::uint64_t holder = holder_.load();
    if (holder != 0 && holder - 1 < count) {
        if (IExchangeStream* exchange = exchange_.load()) exchange->Cancel();
    }
    // A gate not made yet has no waiter; one made after this load comes
    // with a waiter that finds the count moved.
    Gate* gate = gate_.load();
    if (gate && gate->waiting.load() > 0) gate->wake.Set();
}

DataPtr StreamedXmlInvokerImpl::Call(const DataPtr& request,
                                     std::optional<Clock::time_point> deadline) {
    const std::uint64_t ticket = cancels_.load();
    const auto* xml = dynamic_cast<const CXmlData*>(request.get());
    if (!xml) throw std::runtime_error("Invalid invocation request data type");
    // One buffer carries the request and then the answer (the stream reads
    // the answer into the request's memory); it comes from the spare that an
    // earlier call gave back, so that a large message finds memory already
    // mapped instead of fresh pages.
    std::string text = TakeSpare();
    xml->SerializeInto(text);
    {
        // A release goes out whatever the scope says (the streams read the
        // scope too, so it is lifted for the whole exchange).
        const scope::CReleaseCall release(request.get());
        // The wait takes the earlier of the scope's deadline and the call's.
        // The exchange gets the call's own deadline alone: the library's
        // streams add the scope themselves, so that without a deadline of
        // the call their own limit still bounds each step.
        const Turn turn(*this, ticket, CCallScope::DeadlineFor(deadline));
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
    IExchangeStream* exchange = exchange_.load();
    bool written = false;  // over a plain stream
    try {
        if (exchange) return exchange->Exchange(std::move(text), deadline);
        stream_->Write(text);
        written = true;
        // Gone before the answer arrives, so that a large request's memory
        // can take the answer instead of fresh pages.
        std::string().swap(text);
        return stream_->Read();
    } catch (...) {
        if (exchange && !exchange->IsBroken()) throw;
        BreakConnection();
        // An exchange stream owes an answer from the moment the request is
        // out whole (or still owes an earlier one): without that, the
        // server has at most part of a frame, which it never acts on.
        if (!(exchange ? exchange->IsAnswerOwed() : written)) ThrowNotWritten();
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
    exchange_.store(dynamic_cast<IExchangeStream*>(stream.get()));
}

void StreamedXmlInvokerImpl::WriteStopMessage() {
    const Turn turn(*this, std::nullopt, std::nullopt);
    if (IsBroken() || !stream_) return;
    stream_->Write(std::string());
}

void StreamedXmlInvokerImpl::BreakConnection() noexcept {
    std::lock_guard<std::mutex> guard(lock_);
    broken_ = true;
}

bool StreamedXmlInvokerImpl::WriteStopMessage(std::optional<Clock::time_point> deadline) {
    std::optional<Turn> turn;
    try {
        turn.emplace(*this, std::nullopt, deadline);
    } catch (const io::event::CTimeoutException&) {
        return false;  // a call still holds the connection
    }
    if (IsBroken() || !stream_) return false;
    // Once the message is out nothing may follow it (the server ends), so
    // the connection is marked broken before the turn is given up.
    if (auto* timed = dynamic_cast<io::CTimedIoStream*>(stream_.get())) {
        const bool sent = timed->WriteBefore(std::string(), deadline);
        if (sent || timed->IsBroken()) BreakConnection();
        return sent;
    }
    stream_->Write(std::string());
    BreakConnection();
    return true;
}

}  // namespace ostrim
