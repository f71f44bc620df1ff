// An invoker that carries each request as XML text over a message stream and
// reads the response from it. The invoker shares the stream and the
// generator; destroying it writes nothing to the stream.
// Invoke may run on several threads at once: one lock covers exactly the
// write of a request and the read of its answer, so answers cannot be
// exchanged; serializing and parsing run outside it.
//
// A failed exchange breaks the connection. When the write or the read throws
// (time limit, short frame, broken pipe, server gone), part of a request or
// of an answer may be left on the stream, and a late answer may still come.
// So that no later call can read it as its own answer, the invoker is then
// marked broken and every later Invoke throws std::runtime_error at once,
// without writing. Nothing mends a broken invoker: destroy it and start a new
// server (for CApiClientInvoker, a new CreateByProcess).
#ifndef OSTRIM_STREAMEDXMLINVOKERIMPL_H
#define OSTRIM_STREAMEDXMLINVOKERIMPL_H

#include <memory>
#include <mutex>
#include <string>

#include "ostrim/ApiStream.h"
#include "ostrim/IApiExceptionGenerator.h"
#include "ostrim/IData.h"
#include "ostrim/IInvoker.h"
#include "ostrim/export.h"

namespace ostrim {

class OSTRIM_API StreamedXmlInvokerImpl : public IInvoker {
public:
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
    // device errors) and break the connection (see above).
    DataPtr Invoke(const DataPtr& request) override;
    GeneratorPtr GetExceptionGenerator() const override;
    ~StreamedXmlInvokerImpl() override;

    // True once an exchange has failed; it stays so.
    bool IsBroken() const;

protected:
    void SetStream(const std::shared_ptr<IApiStream>& stream);
    // Writes the empty string (a service's stop message) under the lock. A
    // broken connection gets nothing: the stream may be cut inside a frame.
    void WriteStopMessage();

private:
    std::string TakeSpare();
    void GiveBackSpare(std::string&& text) noexcept;

    std::shared_ptr<IApiStream> stream_;
    mutable std::mutex lock_;
    GeneratorPtr generator_;
    bool broken_ = false;  // guarded by lock_
    // The memory of an earlier call's message (up to 64 MiB), for the next
    // call to use again; guarded by lock_.
    std::string spare_;
};

}  // namespace ostrim

#endif
