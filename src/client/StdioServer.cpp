#include "ostrim/StdioServer.h"

#include <unistd.h>

#include <exception>
#include <memory>
#include <string>

#include "ostrim/ApiService.h"
#include "ostrim/StdioIoDev.h"

namespace ostrim {

namespace {

void WriteToStderr(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t count = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
        if (count <= 0) return;  // nowhere left to report
        done += static_cast<std::size_t>(count);
    }
}

}  // namespace

int ServeOnStdio(const StubPtr& root, const SerializerPtr& serializer) {
    try {
        CApiService service(root, serializer);
        service.Listen(std::make_shared<CStdioIoDev>(STDIN_FILENO, STDOUT_FILENO));
        return 0;
    } catch (const std::exception& e) {
        WriteToStderr(std::string(e.what()) + "\n");
        return 1;
    }
}

}  // namespace ostrim
