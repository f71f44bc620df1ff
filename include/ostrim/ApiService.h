// The server side of the process transport. A server executable builds one
// CApiService around its root stub and calls Listen on a device over its
// standard input and output (ostrim::CStdioIoDev, or ostrim::ServeOnStdio for
// the whole thing in one call). Listen announces the root handle as 8 raw
// bytes in host byte order, then answers framed XML requests one at a time
// until it reads an empty string. A request that arrives whole but does not
// read as a document gets an answer all the same, so the client is never
// left waiting and the loop goes on.
// The service owns its dispatcher and through it every registered stub.
// Listen runs on the calling thread; two Listen calls on one service may run
// at once on different devices (the dispatcher locks its table).
#ifndef OSTRIM_APISERVICE_H
#define OSTRIM_APISERVICE_H

#include <atomic>
#include <cstdint>
#include <memory>

#include "ostrim/IApiExceptionSerializer.h"
#include "ostrim/IStub.h"
#include "ostrim/InvokeDispatcher.h"
#include "ostrim/IoDev.h"
#include "ostrim/export.h"

class OSTRIM_API CApiService {
public:
    // Registers `root` as the root object; `serializer` turns failures of
    // stubs into error entries and must not be empty.
    CApiService(const ostrim::StubPtr& root, const ostrim::SerializerPtr& serializer);
    ~CApiService();
    CApiService(const CApiService&) = delete;
    CApiService& operator=(const CApiService&) = delete;

    // Returns when the client sends an empty string. A request frame that
    // arrived whole but does not read as a document (not XML, too many
    // attributes, nested too deep) is answered with an "__api_internal_err"
    // entry whose "msg" is the reader's message, and so is a request whose
    // response cannot be printed (nested too deep); the loop goes on, since
    // the stream is still in step. What ends Listen, with no answer for the
    // request in hand: a device failure, a short write of the root handle
    // ("Failed to write root handle"), the end of input, also inside a frame
    // ("Failed to read string length", "Failed to read string"), a frame
    // announcing more than GetMaxMessageBytes ("Frame length <n> exceeds the
    // limit of <max> bytes": the stream is out of step), and what Dispatch
    // lets through. Failures of the stubs travel back as error entries.
    // The device must deliver whole counts from Read (CPipe does not).
    void Listen(const std::shared_ptr<IIoDev>& device);

    std::uint64_t GetRootHandle() const;

    // The longest request accepted, ostrim::kDefaultMaxMessageBytes unless
    // set; 0 sets no limit. Any thread; a frame under way keeps the bound
    // it started with.
    void SetMaxMessageBytes(std::uint64_t maxBytes);
    std::uint64_t GetMaxMessageBytes() const;

private:
    ostrim::InvokeDispatcher dispatcher_;
    std::atomic<std::uint64_t> maxMessageBytes_{ostrim::kDefaultMaxMessageBytes};
};

#endif
