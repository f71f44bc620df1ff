// The Calculator server as it was written by hand, before it was generated
// from its description: the reference the generated one is compared with.
#include "calculator/CalculatorApi.h"
#include "ostrim/StdioServer.h"

int main() {
    return ostrim::ServeOnStdio(std::make_shared<calculator::CalculatorStub>(),
                                std::make_shared<calculator::CalculatorSerializer>());
}
