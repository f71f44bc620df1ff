// The C++ client and the example's proxies against the Python peer's server
// (python/calculator_server.py over python/ostrim_wire.py): the same calls
// as against examples/calculator_server, and the same answers.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "calculator/CalculatorApi.h"
#include "ostrim/ostrim.h"

namespace {

std::shared_ptr<CApiClientInvoker> StartPythonServer() {
    return CApiClientInvoker::CreateByProcess(
        PYTHON3_PATH, {"-B", PYTHON_CALCULATOR_SERVER},
        std::make_shared<calculator::CalculatorGenerator>(), std::chrono::seconds(30), nullptr);
}

TEST(PythonPeer, ProxiesCallEveryMethodAndSeeItsErrors) {
    auto invoker = StartPythonServer();
    calculator::CalculatorProxy calc(invoker, invoker->GetRootHandle());
    EXPECT_EQ(calc.Add(2, 3), 5);
    EXPECT_EQ(calc.Divide(-7, 2), -3);
    try {
        calc.Divide(1, 0);
        FAIL() << "no error entry";
    } catch (const calculator::CalculatorError& e) {
        EXPECT_STREQ(e.what(), "Division by zero");
    }
    std::uint64_t released = 0;
    {
        auto counter = calc.CreateCounter();
        EXPECT_EQ(counter->Increment(2), 2);
        EXPECT_EQ(counter->Increment(3), 5);
        released = counter->Handle();
    }  // "__dtr"
    calculator::CounterProxy gone(invoker, released);
    try {
        gone.Increment(1);
        FAIL() << "a released object answered";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Handle refers to a non-existing object");
    }
}

// What the C++ side prints, Python's reader reads exactly, and the other way
// round: each value goes out from here and comes back from there.
TEST(PythonPeer, ValuesCrossExactlyBothWays) {
    auto invoker = StartPythonServer();
    calculator::CalculatorProxy calc(invoker, invoker->GetRootHandle());
    std::string large;
    while (large.size() < (1u << 20)) large += "a\tb\nc\rd<>&\"'\xc3\xa9\xe2\x82\xac ";
    const std::string values[] = {
        "",
        "a\tb",
        "line\nbreak",
        "cr\rcrlf\r\nend\r",
        "<>&\"'",
        "&amp; &#9; is text, not a reference",
        "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80 \xd0\xba\xd0\xbb",
        "  blanks around  ",
        large,
    };
    for (const std::string& value : values) {
        SCOPED_TRACE(value.substr(0, 40));
        EXPECT_TRUE(calc.Echo(value) == value);
    }
}

// The Python loop answers an unreadable request as the library's does, and
// ends on the stop message with status 0.
TEST(PythonPeer, AnUnreadableRequestIsAnsweredAndTheStopMessageEndsTheServer) {
    CProcess process(PYTHON3_PATH, {"-B", PYTHON_CALCULATOR_SERVER}, {}, nullptr);
    ostrim::CStdioIoDev wire(process.GetIoDev()->GetReadFd(), process.GetIoDev()->GetWriteFd());
    std::uint64_t handle = 0;
    ASSERT_EQ(wire.Read(reinterpret_cast<unsigned char*>(&handle), 8), 8u);
    wire.WriteString("not a document");
    auto answer = ostrim::CXmlData::Unserialize(wire.ReadString());
    ASSERT_TRUE(answer->HasSubObj("__api_internal_err"));
    EXPECT_EQ(answer->GetSingleSubObj("__api_internal_err")->GetAttr("msg").rfind(
                  "Invalid XML document", 0),
              0u);
    auto request = ostrim::CXmlData::CreateNew();
    request->SetAttr("__handle", std::to_string(handle));
    request->SetAttr("__method", "Add");
    request->SetAttr("a", "20");
    request->SetAttr("b", "22");
    wire.WriteString(request->Serialize());
    EXPECT_EQ(ostrim::CXmlData::Unserialize(wire.ReadString())->GetAttr("result"), "42");
    wire.WriteString("");
    bool eof = false;
    EXPECT_EQ(wire.ReadRawText(0, eof), "");  // no answer to the stop message
    EXPECT_TRUE(eof);
    EXPECT_TRUE(process.GetExitCode()) << "exit status 0";
}

}  // namespace
