/*
 * Implements a test server whose calls each exercise one kind of traffic: values echoed back,
 * errors thrown, deadlines read, objects passed by reference. Most calls are stateless. The
 * exception is the live-cell counter, which the server object shares with every cell it creates:
 * construction raises it, destruction lowers it, and LiveCells reads it.
 */
#include "AllFeaturesImpl.h"

#include <stdexcept>
#include <thread>

#include "ostrim/CallScope.h"

namespace gentest_impl {

namespace {

namespace all = gentest::all;

class CellImpl : public all::Cell {
public:
    // Holding its own share of the counter lets a cell outlive the server object and still
    // decrement validly.
    CellImpl(std::int64_t start, std::shared_ptr<std::atomic<std::int64_t>> live)
        : value_(start), live_(std::move(live)) {
        ++*live_;
    }
    ~CellImpl() override { --*live_; }
    // The atomic += yields the value this very addition produced, even when other threads add at
    // once.
    std::int64_t Add(std::int64_t by) override { return value_ += by; }
    std::int64_t Get() override { return value_; }

private:
    std::atomic<std::int64_t> value_;
    std::shared_ptr<std::atomic<std::int64_t>> live_;
};

}  // namespace

all::Sample AllFeaturesImpl::Mirror(const all::Sample& sample) { return sample; }

// Greet("Al", 2) gives "hello Al;hello Al;"; zero or negative times gives an empty string.
std::string AllFeaturesImpl::Greet(const std::string& name, std::int32_t times) {
    std::string text;
    for (std::int32_t i = 0; i < times; ++i) text += "hello " + name + ";";
    return text;
}

std::string AllFeaturesImpl::Describe(const all::Note& note) {
    const char* urgency = note.urgency == all::Urgency::low      ? "low"
                          : note.urgency == all::Urgency::normal ? "normal"
                                                                 : "high";
    return note.title + ":" + urgency;
}

bool AllFeaturesImpl::delete_(const std::string& class_) { return class_ == "yes"; }

// The order of checks decides the error: code -1 with a key is the undeclared one, 5 with a key is
// Missing, 5 without is StoreError, and only 0 without a key returns.
std::int32_t AllFeaturesImpl::Fail(std::int32_t code, const std::optional<std::string>& key) {
    if (code < 0) throw std::runtime_error("not a declared error");
    if (key) throw all::Missing("no such key", code, *key);
    if (code > 0) throw all::StoreError("store failed", code);
    return code;
}

void AllFeaturesImpl::Forget(const std::string& key) {
    if (key.empty()) throw std::invalid_argument("nothing to forget");
}

std::int64_t AllFeaturesImpl::Remaining() {
    const ostrim::CCallScope* scope = ostrim::CCallScope::Current();
    // -1 means the call runs under no scope.
    if (!scope) return -1;
    return std::chrono::duration_cast<std::chrono::milliseconds>(scope->GetDeadline() -
                                                                 ostrim::CCallScope::Clock::now())
        .count();
}

void AllFeaturesImpl::Stall(std::int64_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));  // a hung server, on purpose
}

std::shared_ptr<all::Cell> AllFeaturesImpl::NewCell(std::int64_t start) {
    return std::make_shared<CellImpl>(start, live_);
}

// Both pointers must be non-null; passing one cell twice counts its value twice.
std::int64_t AllFeaturesImpl::Total(const std::shared_ptr<all::Cell>& first,
                                    const std::shared_ptr<all::Cell>& second) {
    return first->Get() + second->Get();
}

std::int64_t AllFeaturesImpl::LiveCells() { return *live_; }

// Each call builds a new server object, so each root's cell count starts at zero.
ostrim::StubPtr MakeRoot() { return all::MakeAllFeaturesStub(std::make_shared<AllFeaturesImpl>()); }

ostrim::SerializerPtr Serializer() { return all::AllFeatures::ExceptionSerializer(); }

}  // namespace gentest_impl
