// One call bounded by a deadline of its own, in place of the invoker's
// limit; Cancel (from any thread) ends calls in flight the same way. A call
// scope gives the same to calls that take no deadline, such as a proxy's.
#include <csignal>
#include <iostream>

#include "calculator/CalculatorApi.h"
#include "ostrim/ApiClientInvoker.h"
#include "ostrim/CallScope.h"
#include "ostrim/CancelException.h"
#include "ostrim/CancelToken.h"
#include "ostrim/TimeoutException.h"

int main() {
    std::cout << "deadline: a call bounded by a deadline of its own, a call scope around a proxy's "
                 "calls, and Cancel ending the calls in flight"
              << std::endl;
    std::signal(SIGPIPE, SIG_IGN);
    auto invoker = CApiClientInvoker::CreateByProcess(
        CALCULATOR_SERVER_PATH, {}, std::make_shared<calculator::CalculatorGenerator>(),
        std::chrono::seconds(10), nullptr);
    ostrim::DataPtr request = invoker->CreateContainer();
    request->SetAttr("__handle", std::to_string(invoker->GetRootHandle()));
    request->SetAttr("__method", "Add");
    request->SetAttr("a", "2");
    request->SetAttr("b", "3");

    try {
        auto response = invoker->Invoke(request, std::chrono::milliseconds(300));
        std::cout << "deadline: 2 + 3 = " << response->GetAttr("result") << "\n";
    } catch (const ostrim::io::event::CCancelException&) {
        // the user pressed Cancel, or a watchdog did
    } catch (const ostrim::io::event::CTimeoutException&) {
        // the deadline (or, without one, the invoker's own limit) passed
    }

    calculator::CalculatorProxy calc(invoker, invoker->GetRootHandle());
    auto token = std::make_shared<ostrim::CCancelToken>();  // Cancel() from any thread
    try {
        const ostrim::CCallScope scope(std::chrono::seconds(2), token);
        std::cout << "deadline: in a scope, 4 + 5 = " << calc.Add(4, 5) << "\n";
    } catch (const ostrim::io::event::CCancelException&) {
        // token->Cancel() ended the call
    } catch (const ostrim::io::event::CTimeoutException&) {
        // the scope's deadline passed
    }

    invoker->Cancel();  // no call in flight: nothing happens
    std::cout << "deadline: still usable after Cancel: " << (invoker->IsBroken() ? "no" : "yes")
              << "\n";
    return invoker->IsBroken() ? 1 : 0;
}
