// The tests' implementation of the generated Store and Item: echoes, fails
// as asked, and counts the Items alive so that tests see releases.
#ifndef OSTRIM_TESTS_GEN_STOREIMPL_H
#define OSTRIM_TESTS_GEN_STOREIMPL_H

#include <atomic>
#include <chrono>
#include <optional>

#include "types.h"

namespace gen_test {

class ItemImpl : public gen::test::Item {
public:
    ItemImpl(std::string name, std::atomic<int>& alive);
    ~ItemImpl() override;
    std::string Name() override;
    void Rename(const std::string& name) override;

private:
    std::string name_;
    std::atomic<int>& alive_;
};

class StoreImpl : public gen::test::Store {
public:
    gen::test::Everything Echo(const gen::test::Everything& value) override { return value; }
    gen::test::Scalars EchoScalars(const gen::test::Scalars& value) override { return value; }
    gen::test::Defaults Defaults_(const gen::test::Defaults& value) override { return value; }
    std::int64_t Add(std::int64_t a, std::int64_t b) override { return a + b; }
    std::shared_ptr<gen::test::Item> Make(const std::string& name) override;
    std::string NameOf(const std::shared_ptr<gen::test::Item>& item) override {
        return item->Name();
    }
    std::optional<std::shared_ptr<gen::test::Item>> Maybe(
        const std::optional<std::shared_ptr<gen::test::Item>>& item) override {
        return item;
    }
    void Fail(std::int32_t code, const std::optional<std::string>& detail,
              const std::optional<std::uint64_t>& left) override;
    void Crash(const std::string& message) override;
    bool Bounded() override;
    std::int32_t Ping(std::int32_t number) override { return number; }

    std::atomic<int> itemsAlive{0};
    // The deadline that Bounded saw on its thread, if any.
    std::optional<std::chrono::steady_clock::time_point> boundedDeadline;
};

}  // namespace gen_test

#endif
