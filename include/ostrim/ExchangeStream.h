// A message stream that carries exchanges (one request written, its answer
// read) and stays aligned with its peer when an exchange ends early. An
// exchange may be bounded by a deadline of its own and stopped from another
// thread. Write and Read of IApiStream keep their plain meaning and take no
// part in the bookkeeping below, apart from Cancel, which stops them too.
//
// The late-answer rule: when an exchange ends by a time limit, a deadline
// or a cancel after its request was written whole, its answer is owed. The
// next Exchange first reads and discards it (the whole frame, or the rest
// of one partly read, its length included), within that exchange's own
// limit and before it writes anything; then it goes on as usual. If that
// drain fails as well, the exchange throws, writes nothing and the same
// answer stays owed: at most one answer is ever owed. Any other failure (a
// request cut inside its frame, so that the peer would read garbage, the
// end of the peer's output, a device error) breaks the stream for good.
// An answer is therefore never returned by an exchange it does not belong
// to.
//
// Exchange, IsBroken and IsAnswerOwed: one thread at a time. Cancel and
// ClearCancel: any thread. StreamedXmlInvokerImpl::Cancel calls Cancel
// without a lock and is async-signal-safe only when Cancel is (the
// library's CTimedIoStream's is). A stream may honour the calling thread's
// CCallScope during Exchange (CTimedIoStream does); the deadline passed in
// is then the call's own.
#ifndef OSTRIM_EXCHANGESTREAM_H
#define OSTRIM_EXCHANGESTREAM_H

#include <chrono>
#include <optional>
#include <string>

#include "ostrim/ApiStream.h"
#include "ostrim/export.h"

namespace ostrim {

class OSTRIM_API IExchangeStream : public IApiStream {
public:
    using Clock = std::chrono::steady_clock;

    // Drains an owed answer, writes `request` as one message and returns the
    // answer. With a deadline, the whole exchange (drain, write, read) must
    // end before it, in place of the stream's own limit; without one, each
    // of the three gets the stream's own limit. A passed deadline throws
    // CTimeoutException "Timeout exceeded.", a cancel CCancelException.
    virtual std::string Exchange(std::string request,
                                 std::optional<Clock::time_point> deadline) = 0;
    // Makes the Exchange, Write or Read in progress, and every later one
    // until ClearCancel, end with CCancelException within milliseconds.
    virtual void Cancel() = 0;
    virtual void ClearCancel() = 0;
    // True once the stream is out of step with its peer for good (see
    // above); it stays so.
    virtual bool IsBroken() const = 0;
    // True while the answer of an earlier exchange is still to be drained.
    virtual bool IsAnswerOwed() const = 0;

    ~IExchangeStream() override;
};

}  // namespace ostrim

#endif
