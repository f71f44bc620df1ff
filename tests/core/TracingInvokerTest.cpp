// The call tracer: what it reports for each outcome, and that the wrapped
// invoker's results reach the caller unchanged.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "RecordingSerializer.h"
#include "RecordingStub.h"
#include "TestGenerator.h"
#include "ostrim/ApiException.h"
#include "ostrim/InProcInvokerImpl.h"
#include "ostrim/TracingInvoker.h"
#include "ostrim/XmlData.h"

namespace {

using Outcome = ostrim::CallTrace::Outcome;

// An invoker whose Invoke runs a given function and remembers how long it
// took by its own clock.
class FakeInvoker : public ostrim::IInvoker {
public:
    // One generator is made up front and handed out each time, so a test can compare pointers to
    // see whether the tracer forwards it.
    explicit FakeInvoker(std::function<ostrim::DataPtr(const ostrim::DataPtr&)> answer)
        : answer_(std::move(answer)), generator_(std::make_shared<ostrim_test::TestGenerator>()) {}
    ostrim::DataPtr CreateContainer() override { return ostrim::CXmlData::CreateNew(); }
    ostrim::DataPtr Invoke(const ostrim::DataPtr& request) override {
        const auto start = std::chrono::steady_clock::now();
        // Stored before the answer runs, so it is known even when the answer throws; inside then
        // keeps the value of the previous call.
        seen = request;
        ostrim::DataPtr response = answer_(request);
        inside = std::chrono::steady_clock::now() - start;
        return response;
    }
    ostrim::GeneratorPtr GetExceptionGenerator() const override { return generator_; }

    ostrim::DataPtr seen;
    std::chrono::steady_clock::duration inside{};

private:
    std::function<ostrim::DataPtr(const ostrim::DataPtr&)> answer_;
    ostrim::GeneratorPtr generator_;
};

// The callback captures this, so the recorder must stay in place for as long as a tracer may call
// it. It stores copies of the traces.
struct Recorder {
    std::vector<ostrim::CallTrace> calls;
    ostrim::CTracingInvoker::Callback Callback() {
        return [this](const ostrim::CallTrace& call) { calls.push_back(call); };
    }
};

// Takes the container from the invoker itself, so the request has the tree type that this invoker
// works with.
ostrim::DataPtr Request(ostrim::IInvoker& invoker, const std::string& handle,
                        const std::string& method) {
    ostrim::DataPtr request = invoker.CreateContainer();
    request->SetAttr("__handle", handle);
    request->SetAttr("__method", method);
    return request;
}

// Each outcome of a call through the dispatcher, one row per case.
TEST(TracingInvoker, ReportsEachOutcome) {
    struct Case {
        const char* method;
        Outcome outcome;
        const char* error;
    };
    // The error text is the name of the response entry, a colon and the message. A stub's
    // exception never reaches the tracer as a throw here: the dispatcher has already turned it
    // into an entry, so the tracer has to look inside the response to tell the outcomes apart.
    const Case cases[] = {
        {"Fine", Outcome::Answered, ""},
        {"Internal", Outcome::AnsweredWithError, "__api_internal_err: broken framework"},
        {"Raise", Outcome::AnsweredWithError, "__exception_obj: user error"},
    };
    auto stub = std::make_shared<ostrim_test::RecordingStub>([](const ostrim_test::StubCall& c) {
        if (c.method == "Internal") throw ostrim::ApiInternalError("broken framework");
        if (c.method == "Raise") throw std::runtime_error("user error");
        c.response->SetAttr("r", "1");
    });
    auto inproc = std::make_shared<ostrim::InProcInvokerImpl>(
        stub, std::make_shared<ostrim_test::RecordingSerializer>(), nullptr);
    Recorder recorder;
    ostrim::CTracingInvoker tracer(inproc, recorder.Callback(),
                                   ostrim::CTracingInvoker::Sizes::Measure);
    const std::string root = std::to_string(inproc->GetRootHandle());
    for (const Case& c : cases) {
        tracer.Invoke(Request(tracer, root, c.method));
        ASSERT_FALSE(recorder.calls.empty());
        // Taken anew in each round, because the next Invoke appends to the vector and may move its
        // elements.
        const ostrim::CallTrace& call = recorder.calls.back();
        EXPECT_EQ(call.handle, root) << c.method;
        EXPECT_EQ(call.method, c.method);
        EXPECT_EQ(call.outcome, c.outcome) << c.method;
        EXPECT_EQ(call.error, c.error) << c.method;
        // In-memory trees have no text to measure.
        EXPECT_FALSE(call.requestBytes.has_value());
        EXPECT_FALSE(call.responseBytes.has_value());
    }
    EXPECT_EQ(recorder.calls.size(), 3u);
}

TEST(TracingInvoker, PassesRequestsResponsesAndExceptionsThroughUnchanged) {
    auto answer = ostrim::CXmlData::CreateNew();
    answer->SetAttr("sum", "5");
    auto inner = std::make_shared<FakeInvoker>([&](const ostrim::DataPtr& request) {
        // HasAttr comes first because the last request of this test carries no "__method".
        if (request->HasAttr("__method") && request->GetAttr("__method") == "Fail")
            throw ostrim::ApiInternalError("Timeout exceeded.");
        return answer;
    });
    Recorder recorder;
    ostrim::CTracingInvoker tracer(inner, recorder.Callback());
    EXPECT_EQ(tracer.GetExceptionGenerator(), inner->GetExceptionGenerator());
    EXPECT_EQ(tracer.GetInner(), inner);

    const ostrim::DataPtr request = Request(tracer, "7", "Add");
    // Compares pointers, so the caller must get the inner invoker's own tree and not a copy of it.
    EXPECT_EQ(tracer.Invoke(request), answer);
    EXPECT_EQ(inner->seen, request);
    // The inner invoker times itself from within the traced call, so the reported duration cannot
    // be the shorter of the two.
    EXPECT_GE(recorder.calls.at(0).duration, inner->inside);

    // The very exception type goes on to the caller, and is reported.
    EXPECT_THROW(tracer.Invoke(Request(tracer, "7", "Fail")), ostrim::ApiInternalError);
    ASSERT_EQ(recorder.calls.size(), 2u);
    EXPECT_EQ(recorder.calls[1].outcome, Outcome::Threw);
    EXPECT_EQ(recorder.calls[1].error, "Timeout exceeded.");
    EXPECT_EQ(recorder.calls[1].method, "Fail");

    // A request without the reserved names still reaches the inner invoker.
    tracer.Invoke(tracer.CreateContainer());
    // Names absent from the request are reported as empty strings, and looking for them must not
    // make the call fail.
    EXPECT_EQ(recorder.calls.at(2).handle, "");
    EXPECT_EQ(recorder.calls.at(2).method, "");
    // Without Measure nothing is printed to count.
    EXPECT_FALSE(recorder.calls[0].requestBytes.has_value());
}

TEST(TracingInvoker, MeasuresXmlSizesWhenAsked) {
    auto answer = ostrim::CXmlData::CreateNew();
    answer->SetAttr("sum", "5");
    auto inner = std::make_shared<FakeInvoker>([&](const ostrim::DataPtr&) { return answer; });
    Recorder recorder;
    ostrim::CTracingInvoker tracer(inner, recorder.Callback(),
                                   ostrim::CTracingInvoker::Sizes::Measure);
    const ostrim::DataPtr request = Request(tracer, "7", "Add");
    request->SetAttr("a", std::string(1000, 'x'));
    tracer.Invoke(request);
    const ostrim::CallTrace& call = recorder.calls.at(0);
    // An empty optional never equals a number, so this also checks that a size was reported. The
    // cast relies on FakeInvoker creating CXmlData containers.
    EXPECT_EQ(call.requestBytes,
              std::static_pointer_cast<ostrim::CXmlData>(request)->Serialize().size());
    EXPECT_EQ(call.responseBytes, answer->Serialize().size());
    // The 1000 characters of "a" are only part of the text; names and markup come on top.
    EXPECT_GT(*call.requestBytes, 1000u);
}

TEST(TracingInvoker, AThrowingCallbackChangesNoOutcome) {
    auto answer = ostrim::CXmlData::CreateNew();
    auto inner = std::make_shared<FakeInvoker>([&](const ostrim::DataPtr& request) {
        if (request->HasAttr("fail")) throw std::runtime_error("inner");
        return answer;
    });
    // Throws an int, so the tracer has to hold back more than std::exception. This matters on both
    // paths: after an answer the response would be lost, and after a failure the caller would see
    // the int in place of the inner runtime_error.
    ostrim::CTracingInvoker tracer(inner, [](const ostrim::CallTrace&) { throw 1; });
    EXPECT_EQ(tracer.Invoke(Request(tracer, "1", "M")), answer);
    auto failing = Request(tracer, "1", "M");
    failing->SetAttr("fail", "");
    EXPECT_THROW(tracer.Invoke(failing), std::runtime_error);
    EXPECT_THROW(ostrim::CTracingInvoker(nullptr, nullptr), std::invalid_argument);
}

}  // namespace
