// Server executable for the launcher tests, local and remote:
//   launch_test_server [ARG...]                    serves LaunchStub
//   launch_test_server --remove-after PATH [ARG...] the same; removes PATH
//                                                 once ServeOnStdio returned
// The ARGs are kept for the "args" method, exactly as they arrived.
// LaunchStub's methods:
//   args    one "arg" child per ARG, its "value" the argument
//   env     "result": the variable named by "name", or "<unset>"
//   cwd     "result": the working directory
//   log     writes "text" and a newline to stderr, then answers
//   exit    exits with code "code" before answering
//   sleep   writes "sleep started" to stderr, answers "slept" after "ms"
//           milliseconds
//   echo    "result": "value"
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ostrim/StdioServer.h"
#include "ostrim/ostrim.h"

namespace {

class LaunchStub : public ostrim::IStub {
public:
    explicit LaunchStub(std::vector<std::string> args) : args_(std::move(args)) {}

    void Call(const std::string& method, const ostrim::DataPtr& request,
              const ostrim::DataPtr& response, ostrim::InvokeDispatcher*) override {
        if (method == "args") {
            for (const auto& arg : args_) response->AddSubObj("arg")->SetAttr("value", arg);
        } else if (method == "env") {
            const char* value = std::getenv(request->GetAttr("name").c_str());
            response->SetAttr("result", value ? value : "<unset>");
        } else if (method == "cwd") {
            char buffer[4096];
            response->SetAttr("result", ::getcwd(buffer, sizeof buffer) ? buffer : "<error>");
        } else if (method == "log") {
            std::fprintf(stderr, "%s\n", request->GetAttr("text").c_str());
            std::fflush(stderr);
        } else if (method == "exit") {
            std::fflush(nullptr);
            std::_Exit(std::stoi(request->GetAttr("code")));
        } else if (method == "sleep") {
            std::fputs("sleep started\n", stderr);
            std::fflush(stderr);
            std::this_thread::sleep_for(
                std::chrono::milliseconds(std::stol(request->GetAttr("ms"))));
            response->SetAttr("result", "slept");
        } else if (method == "echo") {
            response->SetAttr("result", request->GetAttr("value"));
        } else {
            throw std::runtime_error("Unknown method " + method);
        }
    }

private:
    const std::vector<std::string> args_;
};

class WhatSerializer : public ostrim::IApiExceptionSerializer {
public:
    void SerializeException(const std::exception& e, const ostrim::DataPtr& node) override {
        node->SetAttr("what", e.what());
    }
};

}  // namespace

int main(int argc, char** argv) {
    int first = 1;
    std::string removeAfter;
    if (argc > 2 && std::string(argv[1]) == "--remove-after") {
        removeAfter = argv[2];
        first = 3;
    }
    const std::vector<std::string> args(argv + first, argv + argc);
    const int status = ostrim::ServeOnStdio(std::make_shared<LaunchStub>(args),
                                            std::make_shared<WhatSerializer>());
    if (!removeAfter.empty()) ::unlink(removeAfter.c_str());
    return status;
}
