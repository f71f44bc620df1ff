// An invoker that carries each request as XML text over a message stream and
// reads the response from it. The invoker shares the stream and the
// generator; destroying it writes nothing to the stream.
// Invoke, its overload with a deadline and Cancel may run on several threads
// at once: one call at a time holds the connection for exactly the write of
// its request and the read of its answer, so answers cannot be exchanged;
// serializing and parsing run outside it.
//
// Over an IExchangeStream (such as CTimedIoStream) a call that ends early
// does not ruin the connection. When a call ends by a time limit, its
// deadline or Cancel after its request was written whole, its answer is
// owed: the next call first reads and discards it (or the rest of it),
// within its own limit and before it writes anything, then goes on as
// usual. If that drain fails too, the call throws, writes nothing and the
// same answer stays owed, so at most one answer is ever owed. What a caller
// can rely on: an answer is never handed to a call it does not belong to.
// Frames carry no request number, so a server that answers one request
// twice is caught by what is waiting before the next request goes out: the
// connection breaks instead (a second answer that comes only after that
// request was written cannot be told from its answer).
//
// Some failures do break the connection: a request cut inside its frame (the
// server would read garbage), the end of the server's output, a device
// error. The invoker is then marked broken and every later Invoke throws
// std::runtime_error at once, without writing. Nothing mends a broken
// invoker: destroy it and start a new server (for CApiClientInvoker, a new
// CreateByProcess). Over any other stream every failed exchange breaks the
// connection, since only the stream can know whether a late answer may
// follow.
//
// A call that failed on the connection before its request was written whole
// (the invoker broken already, the server gone before or while the request
// went out) throws an exception that also derives from CRequestNotWritten:
// the server cannot have acted on such a request, so it may be sent again
// elsewhere. After a call that ended by a time limit, a failure while
// draining its late answer cannot be told from one after the write, and
// counts as written.
//
// Cancel ends every call that entered Invoke before Cancel began, and no
// call that enters after Cancel has returned; a call that enters while a
// Cancel runs may be ended by it or not. With no call in flight it does
// nothing at all. A call that Cancel catches waiting for the connection
// throws within milliseconds, without writing; the call holding the
// connection ends within milliseconds (its answer is then owed, as above)
// unless its answer was complete already, in which case it returns that
// answer. Cancel takes no lock: it is an atomic count and writes to
// wake-up descriptors, so a signal handler may call it, also one that
// interrupts a thread inside Invoke (async-signal-safe, provided the
// stream's own Cancel is, as CTimedIoStream's is). Over a stream that is
// not an IExchangeStream, Cancel reaches only the calls waiting for the
// connection.
//
// A CCallScope on the calling thread bounds each call as well (see
// CallScope.h): the call takes the earlier of the scope's deadline and its
// own limit, and a cancelled token of the scope ends it with
// CCancelException, both while it waits for the connection and, over the
// library's CTimedIoStream, during the exchange (with the late-answer rule
// above). Over a stream of one's own the scope bounds the wait for the
// connection, and the deadline handed to Exchange when Invoke got one; the
// stream may read the scope itself (CCallScope::Current) to honour it
// during the exchange. A release ("__dtr" request) is never refused or ended
// by a scope: the scope is lifted for its whole call, so that a proxy
// released while unwinding from that scope's time-out or cancel still frees
// its object on the server. It stays bounded by the invoker's own limits:
// the stream's limit, Invoke's deadline, Cancel.
#ifndef OSTRIM_STREAMEDXMLINVOKERIMPL_H
#define OSTRIM_STREAMEDXMLINVOKERIMPL_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ostrim/ApiStream.h"
#include "ostrim/ExchangeStream.h"
#include "ostrim/IApiExceptionGenerator.h"
#include "ostrim/IData.h"
#include "ostrim/IInvoker.h"
#include "ostrim/export.h"

namespace ostrim {

// The mark of a failed call whose request the server cannot have received
// whole. The exception keeps the type and text it would have without the
// mark (std::runtime_error, or std::system_error with its code); catch
// `const CRequestNotWritten&` to learn that the call may be made again.
// Time limits and cancels never bear it: their call had its chance.
class OSTRIM_API CRequestNotWritten {
public:
    virtual ~CRequestNotWritten();
};

class OSTRIM_API StreamedXmlInvokerImpl : public IInvoker {
public:
    using Clock = std::chrono::steady_clock;

    // `stream` may be empty when a derived class sets it later.
    StreamedXmlInvokerImpl(const std::shared_ptr<IApiStream>& stream,
                           const GeneratorPtr& generator);
    StreamedXmlInvokerImpl(const StreamedXmlInvokerImpl&) = delete;
    StreamedXmlInvokerImpl& operator=(const StreamedXmlInvokerImpl&) = delete;

    // A new, empty CXmlData (root "XmlData").
    DataPtr CreateContainer() override;
    // The request must be a CXmlData ("Invalid invocation request data
    // type" otherwise, nothing sent). Returns the server's answer unchanged,
    // error entries included. Failures of the exchange pass through as the
    // stream threw them (CTimeoutException "Timeout exceeded.", framing and
    // device errors); a cancelled call throws CCancelException "Call
    // cancelled.". What they leave behind is described above.
    DataPtr Invoke(const DataPtr& request) override;
    // The same call, bounded as a whole by `deadline` from now, to within a
    // few milliseconds: waiting for the connection, draining an owed answer,
    // writing and reading all count against it, in place of the stream's
    // own limit. When it passes, the call throws CTimeoutException "Timeout
    // exceeded."; one that passes before the call holds the connection
    // writes nothing. A negative deadline is refused with
    // std::invalid_argument; 0 has passed at once; one past the clock's range
    // (milliseconds::max()) never passes. Over a stream that is not
    // an IExchangeStream the deadline bounds only the wait for the
    // connection.
    virtual DataPtr Invoke(const DataPtr& request, std::chrono::milliseconds deadline);
    // Any thread, at any time, also a signal handler; see above for whom it
    // reaches.
    void Cancel() noexcept;
    GeneratorPtr GetExceptionGenerator() const override;
    ~StreamedXmlInvokerImpl() override;

    // True once the connection is broken; it stays so.
    bool IsBroken() const;

protected:
    void SetStream(const std::shared_ptr<IApiStream>& stream);
    // Writes the empty string (a service's stop message) once the connection
    // is free; neither cancelled nor bounded by a deadline. A broken
    // connection gets nothing: the stream may be cut inside a frame.
    void WriteStopMessage();
    // The same, bounded by `deadline` (none: as the stream's own limit
    // bounds a message): waits for the connection no later than that and,
    // over a CTimedIoStream, writes within it. Returns whether the message
    // went out; false also on a broken connection. A message that went out
    // leaves the connection broken: a call after it would reach a server
    // on its way out.
    bool WriteStopMessage(std::optional<Clock::time_point> deadline);
    // Marks the connection broken, as a failed exchange would (the server is
    // known to be gone, say).
    void BreakConnection() noexcept;

private:
    class Turn;
    class Gate;

    DataPtr Call(const DataPtr& request, std::optional<Clock::time_point> deadline);
    std::string Exchange(std::string text, std::optional<Clock::time_point> deadline);
    std::string TakeSpare();
    void GiveBackSpare(std::string&& text) noexcept;

    std::shared_ptr<IApiStream> stream_;
    // stream_ itself, when it is one; read by Cancel without the lock.
    std::atomic<IExchangeStream*> exchange_{nullptr};
    // Guards the fields below up to spare_; held only for moments, never
    // during an exchange or a wait, so that waiting for the connection can
    // end by a deadline or a Cancel.
    mutable std::mutex lock_;
    GeneratorPtr generator_;
    bool broken_ = false;
    bool busy_ = false;  // a call holds the connection
    // The memory of an earlier call's message (up to 4 MiB), for the next
    // call to use again.
    std::string spare_;
    // How the calls waiting for the connection are woken; see the source.
    // Made by the first call that has to wait (so that calls that never
    // meet cost no descriptor), owned, read by Cancel without the lock.
    std::atomic<Gate*> gate_{nullptr};
    // Cancel calls so far: a call's ticket is the count when it entered.
    std::atomic<std::uint64_t> cancels_{0};
    // The ticket + 1 of the cancellable call holding the connection, 0
    // when none does.
    std::atomic<std::uint64_t> holder_{0};
};

}  // namespace ostrim

#endif
