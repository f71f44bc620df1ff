// The Calculator server executable: serves the hand-written stub over its
// standard input and output until its client sends the stop message.
#include "calculator/CalculatorApi.h"
#include "ostrim/StdioServer.h"

int main() {
    return ostrim::ServeOnStdio(std::make_shared<calculator::CalculatorStub>(),
                                std::make_shared<calculator::CalculatorSerializer>());
}
