// The Calculator server executable: serves the classes generated from
// calculator/calculator.oidl over its standard input and output until its
// client sends the stop message.
#include "calculator/CalculatorServer.h"
#include "ostrim/StdioServer.h"

int main() {
    return ostrim::ServeOnStdio(calc::MakeCalculatorStub(std::make_shared<calc::CalculatorImpl>()),
                                calc::Calculator::ExceptionSerializer());
}
