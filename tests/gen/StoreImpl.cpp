/*
 * Hands out Items that share the store's live counter, throws the error that a call's arguments
 * select, and records the deadline a caller set.
 */
#include "StoreImpl.h"

#include <stdexcept>

namespace gen_test {

// The counter belongs to the StoreImpl, so that store must outlive its Items.
ItemImpl::ItemImpl(std::string name, std::atomic<int>& alive)
    : name_(std::move(name)), alive_(alive) {
    ++alive_;
}

ItemImpl::~ItemImpl() { --alive_; }

std::string ItemImpl::Name() { return name_; }

void ItemImpl::Rename(const std::string& name) {
    if (name.empty()) throw gen::test::Failure("a name cannot be empty", 22);
    name_ = name;
}

std::shared_ptr<gen::test::Item> StoreImpl::Make(const std::string& name) {
    return std::make_shared<ItemImpl>(name, itemsAlive);
}

void StoreImpl::Fail(std::int32_t code, const std::optional<std::string>& detail,
                     const std::optional<std::uint64_t>& left) {
    // A present left wins over detail, even when zero: Fail(5, "x", 0) throws Quota and drops the
    // 5.
    if (left) throw gen::test::Quota("over quota", *left);
    if (detail)
        throw gen::test::DetailedFailure("failed in detail", code, *detail, {"here", "there"});
    throw gen::test::Failure("failed", code);
}

void StoreImpl::Crash(const std::string& message) { throw std::runtime_error(message); }

bool StoreImpl::Bounded() {
    const ostrim::CCallScope* scope = ostrim::CCallScope::Current();
    // Without a scope, the deadline of an earlier call stays.
    if (scope) boundedDeadline = scope->GetDeadline();
    return scope != nullptr;
}

}  // namespace gen_test
