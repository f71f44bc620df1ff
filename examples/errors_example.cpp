// The error model seen from the client: a failed call comes back as an
// error entry in the response, and ThrowOnErrorEntries turns it back into
// an exception with the generator that generated code supplies.
#include <iostream>

#include "calculator/CalculatorApi.h"

int main() {
    std::cout << "errors: a server's failures coming back as error entries of the response, and "
                 "turned back into exceptions"
              << std::endl;
    auto invoker = std::make_shared<ostrim::InProcInvokerImpl>(
        std::make_shared<calculator::CalculatorStub>(),
        std::make_shared<calculator::CalculatorSerializer>(),
        std::make_shared<calculator::CalculatorGenerator>());

    ostrim::DataPtr request = invoker->CreateContainer();
    request->SetAttr("__handle", std::to_string(invoker->GetRootHandle()));
    request->SetAttr("__method", "Divide");
    request->SetAttr("a", "1");
    request->SetAttr("b", "0");
    ostrim::DataPtr response = invoker->Invoke(request);  // does not throw

    // The stub threw CalculatorError; the server's serializer described it.
    ostrim::DataPtr entry = response->GetSingleSubObj("__exception_obj");
    std::cout << "errors: entry type=" << entry->GetAttr("type")
              << " message=" << entry->GetAttr("message") << "\n";

    try {
        ostrim::ThrowOnErrorEntries(*response, *invoker->GetExceptionGenerator());
    } catch (const calculator::CalculatorError& e) {
        std::cout << "errors: rethrown as CalculatorError: " << e.what() << "\n";
    }

    // An unknown handle is a standard runtime error of the dispatcher: it
    // travels as "__exception_obj" too, described by the same serializer.
    request->SetAttr("__handle", "1");
    try {
        ostrim::ThrowOnErrorEntries(*invoker->Invoke(request), *invoker->GetExceptionGenerator());
    } catch (const std::exception& e) {
        std::cout << "errors: unknown handle: " << e.what() << "\n";
    }
    return 0;
}
