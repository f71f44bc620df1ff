// Server executable for the client-options tests:
//   options_test_server                  serves OptionsStub with ServeOnStdio
//   options_test_server cleanup FILE MS  the same; after the stop message it
//                                        takes MS milliseconds, then writes FILE
// OptionsStub's methods:
//   cwd     "result": the working directory
//   env     "result": the variable named by "name", or "<unset>"
//   noise   writes "bytes" times 'x', then "\nEND\n" to stderr, exits with 5
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "ostrim/StdioServer.h"
#include "ostrim/ostrim.h"

namespace {

class OptionsStub : public ostrim::IStub {
public:
    void Call(const std::string& method, const ostrim::DataPtr& request,
              const ostrim::DataPtr& response, ostrim::InvokeDispatcher*) override {
        if (method == "cwd") {
            char buffer[4096];
            response->SetAttr("result", ::getcwd(buffer, sizeof buffer) ? buffer : "<error>");
        } else if (method == "env") {
            const char* value = std::getenv(request->GetAttr("name").c_str());
            response->SetAttr("result", value ? value : "<unset>");
        } else if (method == "noise") {
            const std::string text(std::stoul(request->GetAttr("bytes")), 'x');
            std::fputs(text.c_str(), stderr);
            std::fputs("\nEND\n", stderr);
            std::fflush(stderr);
            std::_Exit(5);
        } else {
            throw std::runtime_error("Unknown method " + method);
        }
    }
};

class WhatSerializer : public ostrim::IApiExceptionSerializer {
public:
    void SerializeException(const std::exception& e, const ostrim::DataPtr& node) override {
        node->SetAttr("what", e.what());
    }
};

}  // namespace

int main(int argc, char** argv) {
    const int status =
        ostrim::ServeOnStdio(std::make_shared<OptionsStub>(), std::make_shared<WhatSerializer>());
    if (argc > 3 && std::string(argv[1]) == "cleanup") {
        // Clean-up that takes a while: only a long enough grace period lets
        // it finish before the client kills the server.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(argv[3])));
        std::ofstream(argv[2]) << "cleaned up\n";
    }
    return status;
}
