// The whole of a server executable's main in one call: serves `root` with a
// CApiService over standard input and output until the client sends its stop
// message. The protocol runs on a private duplicate of the original standard
// output: before serving, stdout (and std::cout) is flushed and descriptor 1
// is pointed at standard error, so that stray prints of the stubs or of any
// library they use land in the server's error output (which the client logs)
// instead of corrupting a frame; stdout is made line-buffered, so each printed
// line gets there at once (also when the server crashes later) and stays so
// afterwards. When it returns, what was printed is flushed to standard error
// and descriptor 1 is the original standard output again.
// Signal dispositions are left as the program set them. Its own writes to
// standard error (the reason for a failure, the flush of stdout) hold SIGPIPE
// back meanwhile, so that a client that has gone with both pipes (a killed
// ssh, for a server on another host) leaves the server to return and run its
// clean-up.
#ifndef OSTRIM_STDIOSERVER_H
#define OSTRIM_STDIOSERVER_H

#include <cstdint>

#include "ostrim/IApiExceptionSerializer.h"
#include "ostrim/IStub.h"
#include "ostrim/IoDev.h"
#include "ostrim/export.h"

namespace ostrim {

// What ServeOnStdio can set, each with its default. A plain value.
struct ServeOptions {
    // The longest request accepted (CApiService::SetMaxMessageBytes); 0 sets
    // no limit.
    std::uint64_t maxMessageBytes = kDefaultMaxMessageBytes;
};

// Returns the exit status for main: 0 after the stop message; 1 when Listen
// failed, after writing the reason and a line break to standard error, where
// the client's process object collects it.
OSTRIM_API int ServeOnStdio(const StubPtr& root, const SerializerPtr& serializer);
OSTRIM_API int ServeOnStdio(const StubPtr& root, const SerializerPtr& serializer,
                            const ServeOptions& options);

}  // namespace ostrim

#endif
