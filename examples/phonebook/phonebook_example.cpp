// A phone book from its description (phonebook.oidl): the server is one
// class implementing the generated interface, and the same client code
// calls it in process and in a child process (this program, started again
// with --serve).
#include <csignal>
#include <iostream>
#include <map>
#include <mutex>

#include "ostrim/ApiClientInvoker.h"
#include "ostrim/InProcInvokerImpl.h"
#include "ostrim/StdioServer.h"
#include "phonebook.h"

namespace {

using acme::phone::Entry;
using acme::phone::Kind;
using acme::phone::NotFound;
using acme::phone::Phonebook;

class Book : public Phonebook {
public:
    void Add(const Entry& entry) override {
        std::lock_guard<std::mutex> hold(lock_);
        entries_[entry.name] = entry;
    }
    Entry Find(const std::string& name) override {
        std::lock_guard<std::mutex> hold(lock_);
        auto found = entries_.find(name);
        if (found == entries_.end()) throw NotFound("no entry for " + name, name);
        return found->second;
    }
    std::vector<std::string> List(const std::string& prefix) override {
        std::lock_guard<std::mutex> hold(lock_);
        std::vector<std::string> names;
        for (auto i = entries_.lower_bound(prefix);
             i != entries_.end() && i->first.compare(0, prefix.size(), prefix) == 0; ++i)
            names.push_back(i->first);
        return names;
    }
    void Remove(const std::string& name) override {
        std::lock_guard<std::mutex> hold(lock_);
        if (entries_.erase(name) == 0) throw NotFound("no entry for " + name, name);
    }

private:
    std::mutex lock_;
    std::map<std::string, Entry> entries_;
};

// Works on any Phonebook: the proxy of a server near or far, or a Book.
void Use(Phonebook& book, const std::string& where) {
    book.Add({"Ada", "+44 20 7946 0018", Kind::work});
    book.Add({"Alan", "+44 161 496 0000"});
    std::cout << where << ": Ada -> " << book.Find("Ada").number << "\n";
    for (const std::string& name : book.List("A")) std::cout << where << ": lists " << name << "\n";
    book.Remove("Alan");
    try {
        book.Find("Alan");
    } catch (const NotFound& e) {
        std::cout << where << ": " << e.what() << " (NotFound, name " << e.name << ")\n";
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--serve") {
        return ostrim::ServeOnStdio(acme::phone::MakePhonebookStub(std::make_shared<Book>()),
                                    Phonebook::ExceptionSerializer());
    }
    std::signal(SIGPIPE, SIG_IGN);  // a server that dies surfaces as an exception
    std::cout << "phone book: one server class from phonebook.oidl, called through its generated "
                 "proxy in process and as a child process, with typed results and errors\n";

    auto local = std::make_shared<ostrim::InProcInvokerImpl>(
        acme::phone::MakePhonebookStub(std::make_shared<Book>()), Phonebook::ExceptionSerializer(),
        Phonebook::ExceptionGenerator());
    acme::phone::PhonebookProxy nearBook(local, local->GetRootHandle());
    Use(nearBook, "in process");

    auto child = CApiClientInvoker::CreateByProcess(
        argv[0], {"--serve"}, Phonebook::ExceptionGenerator(), std::chrono::seconds(10), nullptr);
    acme::phone::PhonebookProxy farBook(child, child->GetRootHandle());
    Use(farBook, "child process");
    return 0;
}
