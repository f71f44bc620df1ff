// The server side of the process transport. A server executable builds one
// CApiService around its root stub and calls Listen on a device over its
// standard input and output (ostrim::CStdioIoDev, or ostrim::ServeOnStdio for
// the whole thing in one call). Listen announces the root handle as 8 raw
// bytes in host byte order, then answers framed XML requests one at a time
// until it reads an empty string.
// The service owns its dispatcher and through it every registered stub.
// Listen runs on the calling thread; two Listen calls on one service may run
// at once on different devices (the dispatcher locks its table).
#ifndef OSTRIM_APISERVICE_H
#define OSTRIM_APISERVICE_H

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

    // Returns when the client sends an empty string. Catches nothing: a
    // device failure, a short write of the root handle ("Failed to write
    // root handle"), the end of input ("Failed to read string length"), a
    // request that is not XML ("Invalid XML document") leave Listen as they
    // are, and no answer is written for the request in hand. Failures of the
    // stubs themselves travel back as error entries and the loop goes on.
    // The device must deliver whole counts from Read (CPipe does not).
    void Listen(const std::shared_ptr<IIoDev>& device);

    std::uint64_t GetRootHandle() const;

private:
    ostrim::InvokeDispatcher dispatcher_;
};

#endif
