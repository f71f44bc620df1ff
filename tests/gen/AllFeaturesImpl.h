// The server object of the all-features interface, linked into every server
// of the transports test: this test process, the plugin and the server
// executable. Each root counts the cells it handed out that are still alive,
// so a client can see over any transport that releasing a proxy destroyed
// the object on the server. Safe from several threads.
#ifndef OSTRIM_TESTS_GEN_ALLFEATURESIMPL_H
#define OSTRIM_TESTS_GEN_ALLFEATURESIMPL_H

#include <atomic>
#include <memory>

#include "allfeatures.h"

namespace gentest_impl {

class AllFeaturesImpl : public gentest::all::AllFeatures {
public:
    gentest::all::Sample Mirror(const gentest::all::Sample& sample) override;
    std::string Greet(const std::string& name, std::int32_t times) override;
    std::string Describe(const gentest::all::Note& note) override;
    bool delete_(const std::string& class_) override;
    std::int32_t Fail(std::int32_t code, const std::optional<std::string>& key) override;
    void Forget(const std::string& key) override;
    std::int64_t Remaining() override;
    void Stall(std::int64_t ms) override;
    std::shared_ptr<gentest::all::Cell> NewCell(std::int64_t start) override;
    std::int64_t Total(const std::shared_ptr<gentest::all::Cell>& first,
                       const std::shared_ptr<gentest::all::Cell>& second) override;
    std::int64_t LiveCells() override;

private:
    std::shared_ptr<std::atomic<std::int64_t>> live_ =
        std::make_shared<std::atomic<std::int64_t>>(0);
};

// The stub and serializer a server of the interface is made of.
ostrim::StubPtr MakeRoot();
ostrim::SerializerPtr Serializer();

}  // namespace gentest_impl

#endif
