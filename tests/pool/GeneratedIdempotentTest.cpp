// The generated proxy of an @idempotent method marks its request while the
// invoker carries it, and only then; a method without the annotation is not
// marked, so the pool keeps its rule for it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lookup.h"
#include "ostrim/IdempotentCall.h"
#include "ostrim/SimpleMapData.h"

namespace {

// Answers every call at once and notes whether its request was marked.
class MarkRecorder : public ostrim::IInvoker {
public:
    ostrim::DataPtr CreateContainer() override { return std::make_shared<ostrim::SimpleMapData>(); }
    ostrim::DataPtr Invoke(const ostrim::DataPtr& request) override {
        marks.push_back(request->GetAttr("__method") + "=" +
                        (ostrim::CIdempotentCall::IsMarked(request) ? "marked" : "plain"));
        auto response = CreateContainer();
        response->SetAttr("result", "v");
        return response;
    }
    ostrim::GeneratorPtr GetExceptionGenerator() const override { return nullptr; }

    std::vector<std::string> marks;
};

TEST(GeneratedIdempotent, OnlyTheAnnotatedMethodMarksItsRequest) {
    auto recorder = std::make_shared<MarkRecorder>();
    pooltest::LookupProxy lookup(recorder, 1);
    EXPECT_EQ(lookup.Get("k"), "v");
    lookup.Put("k", "v");
    EXPECT_EQ(lookup.Get("k"), "v");
    EXPECT_EQ(recorder->marks, (std::vector<std::string>{"Get=marked", "Put=plain", "Get=marked"}));
}

}  // namespace
