// A user's program built against the installed package only.
#include <cstring>
#include <iostream>
#include <stdexcept>

#include <ostrim/ostrim.h>

namespace {

// Numbers travel as text attributes, so the call parses both operands with std::stol, which throws
// on text that holds no number, and writes the sum back as text.
struct AddStub : ostrim::IStub {
    void Call(const std::string& method, const ostrim::DataPtr& request,
              const ostrim::DataPtr& response, ostrim::InvokeDispatcher*) override {
        if (method != "Add") throw std::runtime_error("unknown method");
        response->SetAttr("sum", std::to_string(std::stol(request->GetAttr("a")) +
                                                std::stol(request->GetAttr("b"))));
    }
};

struct Serializer : ostrim::IApiExceptionSerializer {
    void SerializeException(const std::exception& e, const ostrim::DataPtr& node) override {
        node->SetAttr("what", e.what());
    }
};

}  // namespace

int main() {
    // Compares the characters, not the pointers; a mismatch ends the program with status 1 before
    // any invoker is built.
    if (std::strcmp(ostrim::Version(), OSTRIM_VERSION_STRING) != 0) {
        std::cerr << "consumer: headers " << OSTRIM_VERSION_STRING << ", library "
                  << ostrim::Version() << "\n";
        return 1;
    }
    ostrim::InProcInvokerImpl invoker(std::make_shared<AddStub>(), std::make_shared<Serializer>(),
                                      nullptr);
    ostrim::DataPtr request = invoker.CreateContainer();
    // The call's target travels in the same container as its arguments: the root handle, then the
    // method name that AddStub compares. With "40" and "2" the sum comes back as "42".
    request->SetAttr("__handle", std::to_string(invoker.GetRootHandle()));
    request->SetAttr("__method", "Add");
    request->SetAttr("a", "40");
    request->SetAttr("b", "2");
    std::cout << "consumer: 40 + 2 = " << invoker.Invoke(request)->GetAttr("sum") << "\n";
    return 0;
}
