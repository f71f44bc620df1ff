// A proxy and a stub written by hand, without a code generator, for one
// small interface, a phone book:
//
//     Set(name, number)
//     Lookup(name) -> number, or the interface's error NotFound(name)
//     Entries() -> a list of (name, number)
//
// and a generic stub that answers any request with a copy of it. The same
// proxy runs over an in-process invoker and over a child process: this
// program again, started with --serve.
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ostrim/ostrim.h"

namespace phonebook {

// The interface's own error; it crosses as an "__exception_obj" entry.
class NotFound : public std::runtime_error {
public:
    explicit NotFound(const std::string& name)
        : std::runtime_error("no number for " + name), name_(name) {}
    const std::string& Name() const { return name_; }

private:
    std::string name_;
};

struct Entry {
    std::string name;
    std::string number;
};

// --- server side -----------------------------------------------------------

class PhonebookStub : public ostrim::IStub {
public:
    void Call(const std::string& method, const ostrim::DataPtr& request,
              const ostrim::DataPtr& response, ostrim::InvokeDispatcher*) override {
        // In process, calls from several threads reach one object at once.
        std::lock_guard<std::mutex> hold(lock_);
        if (method == "Set") {
            numbers_[request->GetAttr("name")] = request->GetAttr("number");
        } else if (method == "Lookup") {
            const auto found = numbers_.find(request->GetAttr("name"));
            if (found == numbers_.end()) throw NotFound(request->GetAttr("name"));
            response->SetAttr("number", found->second);
        } else if (method == "Entries") {
            for (const auto& [name, number] : numbers_) {
                ostrim::DataPtr entry = response->AddSubObj("entry");
                entry->SetAttr("name", name);
                entry->SetAttr("number", number);
            }
        } else {
            // Not an error of the interface but of the call: "__api_internal_err".
            throw ostrim::ApiInternalError("Unknown method " + method);
        }
    }

private:
    std::mutex lock_;
    std::map<std::string, std::string> numbers_;
};

// Describes what a stub threw, in the "__exception_obj" entry.
class PhonebookSerializer : public ostrim::IApiExceptionSerializer {
public:
    void SerializeException(const std::exception& e, const ostrim::DataPtr& entry) override {
        if (const auto* notFound = dynamic_cast<const NotFound*>(&e)) {
            entry->SetAttr("type", "NotFound");
            entry->SetAttr("name", notFound->Name());
        } else {
            entry->SetAttr("type", "error");
        }
        entry->SetAttr("message", e.what());
    }
};

// --- client side -----------------------------------------------------------

// Throws again what the serializer described.
class PhonebookGenerator : public ostrim::IApiExceptionGenerator {
public:
    void Generate(const ostrim::DataPtr& entry) const override {
        if (entry->GetAttr("type") == "NotFound") throw NotFound(entry->GetAttr("name"));
        throw std::runtime_error(entry->GetAttr("message"));
    }
};

// Names one phone book on the server by its handle.
class PhonebookProxy {
public:
    PhonebookProxy(ostrim::InvokerPtr invoker, std::uint64_t handle)
        : invoker_(std::move(invoker)), handle_(handle) {}

    void Set(const std::string& name, const std::string& number) {
        ostrim::DataPtr request = NewRequest("Set");
        request->SetAttr("name", name);
        request->SetAttr("number", number);
        Call(request);
    }

    std::string Lookup(const std::string& name) {
        ostrim::DataPtr request = NewRequest("Lookup");
        request->SetAttr("name", name);
        return Call(request)->GetAttr("number");
    }

    std::vector<Entry> Entries() {
        std::vector<Entry> entries;
        for (const ostrim::DataPtr& entry : Call(NewRequest("Entries"))->GetSubObjs("entry")) {
            entries.push_back({entry->GetAttr("name"), entry->GetAttr("number")});
        }
        return entries;
    }

private:
    // The invoker makes the tree its transport carries; the request names
    // the object (its handle in decimal) and the method.
    ostrim::DataPtr NewRequest(const std::string& method) const {
        ostrim::DataPtr request = invoker_->CreateContainer();
        request->SetAttr("__handle", std::to_string(handle_));
        request->SetAttr("__method", method);
        return request;
    }

    // The response holds the results, or an error entry to throw again.
    ostrim::DataPtr Call(const ostrim::DataPtr& request) const {
        ostrim::DataPtr response = invoker_->Invoke(request);
        ostrim::ThrowOnErrorEntries(*response, *invoker_->GetExceptionGenerator());
        return response;
    }

    ostrim::InvokerPtr invoker_;
    std::uint64_t handle_;
};

}  // namespace phonebook

namespace {

// Copies every attribute and every list of `from` into `to`, all the way
// down, through nothing but IData and the listing of names.
void CopyTree(ostrim::IData& from, ostrim::IData& to) {
    for (const std::string& name : ostrim::ListAttrNames(from)) {
        to.SetAttr(name, from.GetAttr(name));
    }
    for (const std::string& name : ostrim::ListSubObjNames(from)) {
        for (const ostrim::DataPtr& child : from.GetSubObjs(name)) {
            CopyTree(*child, *to.AddSubObj(name));
        }
    }
}

// Answers every method with a copy of its request, "__handle" and
// "__method" included. The request is a SimpleMapData in process and a
// CXmlData from a client process; ListAttrNames lists both.
class EchoStub : public ostrim::IStub {
public:
    void Call(const std::string&, const ostrim::DataPtr& request,
              const ostrim::DataPtr& response, ostrim::InvokeDispatcher*) override {
        CopyTree(*request, *response);
    }
};

// One line: the attributes, then each child in parentheses.
std::string Describe(ostrim::IData& node) {
    std::string text;
    const auto add = [&text](const std::string& part) { text += (text.empty() ? "" : " ") + part; };
    for (const std::string& name : ostrim::ListAttrNames(node)) {
        if (name.rfind("__", 0) == 0) continue;  // the handle differs per transport
        add(name + "=" + node.GetAttr(name));
    }
    for (const std::string& name : ostrim::ListSubObjNames(node)) {
        for (const ostrim::DataPtr& child : node.GetSubObjs(name)) {
            add(name + "(" + Describe(*child) + ")");
        }
    }
    return text;
}

void UsePhonebook(const std::string& where, phonebook::PhonebookProxy& book) {
    book.Set("bob", "555-0199");
    book.Set("alice", "555-0100");
    std::cout << where << ": alice is " << book.Lookup("alice") << "\n";
    for (const phonebook::Entry& entry : book.Entries()) {
        std::cout << where << ": entry " << entry.name << " " << entry.number << "\n";
    }
    try {
        book.Lookup("carol");
    } catch (const phonebook::NotFound& e) {
        std::cout << where << ": NotFound for " << e.Name() << "\n";
    }
}

void UseEcho(const std::string& where, const ostrim::InvokerPtr& invoker, std::uint64_t root) {
    ostrim::DataPtr request = invoker->CreateContainer();
    request->SetAttr("__handle", std::to_string(root));
    request->SetAttr("__method", "Anything");
    request->SetAttr("text", "a<b & c");
    request->AddSubObj("row")->SetAttr("n", "1");
    request->AddSubObj("row")->AddSubObj("cell")->SetAttr("v", "x");
    ostrim::DataPtr response = invoker->Invoke(request);
    std::cout << where << ": echo " << Describe(*response) << "\n";
}

// The server side of this program: the phone book or the echo stub.
int Serve(const std::string& what) {
    ostrim::StubPtr root = std::make_shared<phonebook::PhonebookStub>();
    if (what == "echo") root = std::make_shared<EchoStub>();
    return ostrim::ServeOnStdio(root, std::make_shared<phonebook::PhonebookSerializer>());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2 && std::string(argv[1]) == "--serve") return Serve(argv[2]);
    // After the server's branch: a server's standard output carries its answers.
    std::cout << "by hand: a proxy and a stub written without a code generator, for a small phone "
                 "book, called in process and in a child process"
              << std::endl;
    signal(SIGPIPE, SIG_IGN);
    const auto generator = std::make_shared<phonebook::PhonebookGenerator>();
    const auto serializer = std::make_shared<phonebook::PhonebookSerializer>();

    auto local = std::make_shared<ostrim::InProcInvokerImpl>(
        std::make_shared<phonebook::PhonebookStub>(), serializer, generator);
    phonebook::PhonebookProxy localBook(local, local->GetRootHandle());
    UsePhonebook("in-process", localBook);

    auto server = CApiClientInvoker::CreateByProcess(argv[0], {"--serve", "phonebook"}, generator,
                                                     std::chrono::seconds(10), nullptr);
    phonebook::PhonebookProxy remoteBook(server, server->GetRootHandle());
    UsePhonebook("process", remoteBook);

    // A method the stub does not know, sent without the proxy.
    ostrim::DataPtr request = server->CreateContainer();
    request->SetAttr("__handle", std::to_string(server->GetRootHandle()));
    request->SetAttr("__method", "Remove");
    ostrim::DataPtr response = server->Invoke(request);
    std::cout << "process: __api_internal_err msg="
              << response->GetSingleSubObj("__api_internal_err")->GetAttr("msg") << "\n";
    try {
        ostrim::ThrowOnErrorEntries(*response, *server->GetExceptionGenerator());
    } catch (const ostrim::ApiInternalError& e) {
        std::cout << "process: rethrown as ApiInternalError: " << e.what() << "\n";
    }

    auto localEcho = std::make_shared<ostrim::InProcInvokerImpl>(std::make_shared<EchoStub>(),
                                                                 serializer, generator);
    UseEcho("in-process", localEcho, localEcho->GetRootHandle());
    auto remoteEcho = CApiClientInvoker::CreateByProcess(argv[0], {"--serve", "echo"}, generator,
                                                         std::chrono::seconds(10), nullptr);
    UseEcho("process", remoteEcho, remoteEcho->GetRootHandle());
    return 0;
}
