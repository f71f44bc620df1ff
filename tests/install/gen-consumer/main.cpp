// A user's program: implements the generated Greeter and calls it in
// process through the generated proxy.
#include <iostream>

#include "greeter.h"
#include "ostrim/InProcInvokerImpl.h"

namespace {

// Joins times greetings into one text and refuses an empty name by throwing, so main can drive
// both outcomes. The refusal must arrive as hello::Refused through stub, server and proxy; if the
// call returns instead, the program exits with 1.
class Greeter : public hello::Greeter {
public:
    std::string Greet(const std::string& name, std::int32_t times) override {
        if (name.empty()) throw hello::Refused("no name", "empty");
        std::string text;
        // The space goes only between greetings, so 2 gives "Hello, world Hello, world"; 0 or less
        // gives an empty text.
        for (std::int32_t i = 0; i < times; ++i)
            text += "Hello, " + name + (i + 1 < times ? " " : "");
        return text;
    }
};

}  // namespace

int main() {
    auto server = std::make_shared<ostrim::InProcInvokerImpl>(
        hello::MakeGreeterStub(std::make_shared<Greeter>()), hello::Greeter::ExceptionSerializer(),
        hello::Greeter::ExceptionGenerator());
    hello::GreeterProxy greeter(server, server->GetRootHandle());
    try {
        greeter.Greet("");
        return 1;
    } catch (const hello::Refused& e) {
        std::cout << "greeter: refused (" << e.reason << ")\n";
    }
    std::cout << "greeter: " << greeter.Greet("world", 2) << "\n";
    return 0;
}
