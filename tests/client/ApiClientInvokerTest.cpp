// The process transport end to end, against the test server executable.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ClientTestSupport.h"
#include "FdCount.h"
#include "RecordingLogger.h"
#include "RecordingStub.h"
#include "TestGenerator.h"
#include "ostrim/ApiClientInvoker.h"
#include "ostrim/ApiService.h"
#include "ostrim/Process.h"
#include "ostrim/ProcessExitCode.h"
#include "ostrim/StdioIoDev.h"
#include "ostrim/StreamLogger.h"
#include "ostrim/XmlData.h"

namespace {

using ostrim_test::Request;
using ostrim_test::ServerPath;

using ostrim_test::Call;
using ostrim_test::Start;

// Turns an ending into its text by catching what GenerateException throws. A clean exit is
// expected to throw as well, with "Process exited successfully."; an empty result means that
// nothing was thrown.
std::string ExitText(const CProcessExitCode& code) {
    try {
        code.GenerateException();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// For a process that has been given its reason to end: callers have sent the stop message, closed
// its input or sent a frame it refuses before they ask.
std::string ExitText(CProcess& process) { return ExitText(process.GetExitCode()); }

// --- the server executable seen through raw bytes ---------------------------

class RawServer : public ::testing::Test {
protected:
    // Frames are written and read straight on the child's descriptors, with no invoker in between.
    // The handshake is left in the pipe, so each test has to take its 8 bytes before the first
    // ReadString.
    RawServer()
        : process_(ServerPath(), {"serve"}, {}, nullptr),
          wire_(process_.GetIoDev()->GetReadFd(), process_.GetIoDev()->GetWriteFd()) {}

    // Builds the request by hand, with the handle as decimal text. The value follows from the id:
    // id "2" goes out with value "v2".
    std::string RequestText(std::uint64_t handle, const std::string& method,
                            const std::string& id) {
        auto request = ostrim::CXmlData::CreateNew();
        request->SetAttr("__handle", std::to_string(handle));
        request->SetAttr("__method", method);
        request->SetAttr("id", id);
        request->SetAttr("value", "v" + id);
        return request->Serialize();
    }

    // Must stay declared before wire_: members are initialised in this order, and wire_ takes its
    // descriptors from this process.
    CProcess process_;
    ostrim::CStdioIoDev wire_;
};

// Four requests are in the pipe before the first answer is read, so the ids show the order of the
// answers. The failing one in third place has to fill its own slot with an exception entry, or the
// last answer would be out of step.
TEST_F(RawServer, HandshakeIsTheRootHandleAndRequestsAreAnsweredInOrder) {
    std::uint64_t handle = 0;
    // The handle comes as 8 raw bytes in host byte order, without a length in front. Left unread,
    // its first bytes would be taken for the length of the first answer.
    ASSERT_EQ(wire_.Read(reinterpret_cast<unsigned char*>(&handle), 8), 8u);
    wire_.WriteString(RequestText(handle, "root", "1"));
    wire_.WriteString(RequestText(handle, "echo", "2"));
    wire_.WriteString(RequestText(handle, "fail", "3"));
    wire_.WriteString(RequestText(handle, "echo", "4"));
    EXPECT_EQ(ostrim::CXmlData::Unserialize(wire_.ReadString())->GetAttr("result"),
              std::to_string(handle));
    EXPECT_EQ(ostrim::CXmlData::Unserialize(wire_.ReadString())->GetAttr("id"), "2");
    auto failed = ostrim::CXmlData::Unserialize(wire_.ReadString());
    ASSERT_TRUE(failed->HasSubObj("__exception_obj"));
    EXPECT_EQ(failed->GetSingleSubObj("__exception_obj")->GetAttr("what"), "stub failed");
    EXPECT_EQ(ostrim::CXmlData::Unserialize(wire_.ReadString())->GetAttr("id"), "4");
    // The empty string is the stop message: the server ends by itself with success, unlike at a
    // bare end of input, which the tests below expect to give exit code 1.
    wire_.WriteString("");
    EXPECT_EQ(ExitText(process_), "Process exited successfully.");
}

// A whole frame keeps the stream in step, whatever it holds: each gets an
// answer, and the server goes on.
TEST_F(RawServer, UnreadableRequestsGetAnInternalErrorAndTheServerGoesOn) {
    std::uint64_t handle = 0;
    ASSERT_EQ(wire_.Read(reinterpret_cast<unsigned char*>(&handle), 8), 8u);
    std::string tooDeep;
    for (std::size_t i = 0; i < ostrim::CXmlData::kMaxDepth; ++i) tooDeep += "<n>";
    for (std::size_t i = 0; i < ostrim::CXmlData::kMaxDepth; ++i) tooDeep += "</n>";
    for (const std::string& text : {std::string("plain text, no element"), tooDeep}) {
        wire_.WriteString(text);
        auto answer = ostrim::CXmlData::Unserialize(wire_.ReadString());
        ASSERT_TRUE(answer->HasSubObj("__api_internal_err"));
        EXPECT_EQ(answer->GetSingleSubObj("__api_internal_err")->GetAttr("msg"),
                  "Invalid XML document");
        // A valid request after each bad one shows that exactly the bad frame was consumed;
        // leftover or missing bytes would spoil this answer.
        wire_.WriteString(RequestText(handle, "echo", "after"));
        EXPECT_EQ(ostrim::CXmlData::Unserialize(wire_.ReadString())->GetAttr("id"), "after");
    }
    wire_.WriteString("");
    EXPECT_EQ(ExitText(process_), "Process exited successfully.");
}

// A request longer than the server's limit ends it at the request's length,
// with the reason on its standard error; one of exactly the limit is served.
TEST(RawServerLimit, ARequestOverTheLimitEndsTheServer) {
    // The request only has to have a known length. Handle 0 is answered with an exception entry,
    // which is enough to show that the frame was read and handled and not refused for its size.
    auto request = ostrim::CXmlData::CreateNew();
    request->SetAttr("__handle", "0");
    request->SetAttr("__method", "echo");
    const std::string text = request->Serialize();
    // The limit is the exact size of the serialized request, so the two frames below lie on either
    // side of it: size() bytes pass, size() + 1 do not.
    CProcess process(ServerPath(), {"serve-limit", std::to_string(text.size())}, {}, nullptr);
    ostrim::CStdioIoDev wire(process.GetIoDev()->GetReadFd(), process.GetIoDev()->GetWriteFd());
    std::uint64_t handle = 0;
    ASSERT_EQ(wire.Read(reinterpret_cast<unsigned char*>(&handle), 8), 8u);
    wire.WriteString(text);
    EXPECT_TRUE(ostrim::CXmlData::Unserialize(wire.ReadString())->HasSubObj("__exception_obj"));
    // Length and body in one write, all in the pipe before the server reads
    // the length and goes: a second write could meet a closed pipe.
    const auto length = static_cast<std::uint32_t>(text.size() + 1);
    std::string frame(reinterpret_cast<const char*>(&length), sizeof length);
    // The added space makes the body as long as the length announces. The frame is therefore
    // whole, and its size is the one thing left to refuse.
    frame += text + " ";
    wire.Write(reinterpret_cast<const unsigned char*>(frame.data()), frame.size());
    EXPECT_EQ(ExitText(process), "Process exit with code: 1. Error message: Frame length " +
                                     std::to_string(text.size() + 1) + " exceeds the limit of " +
                                     std::to_string(text.size()) + " bytes\n");
}

// A frame cut by the end of input still ends the server.
TEST_F(RawServer, AFrameCutByTheEndOfInputEndsTheServer) {
    std::uint64_t handle = 0;
    ASSERT_EQ(wire_.Read(reinterpret_cast<unsigned char*>(&handle), 8), 8u);
    // The length promises 50 bytes and 10 follow, so the input ends inside the body. That gives
    // "Failed to read string"; an end before the length gives "Failed to read string length".
    const std::uint32_t length = 50;
    wire_.Write(reinterpret_cast<const unsigned char*>(&length), sizeof length);
    wire_.Write(reinterpret_cast<const unsigned char*>("<XmlData/>"), 10);
    // Without this the server would go on waiting for the other 40 bytes, and its exit code would
    // not come.
    process_.GetIoDev()->CloseWriteEnd();
    EXPECT_EQ(ExitText(process_),
              "Process exit with code: 1. Error message: Failed to read string\n");
    bool eof = false;
    EXPECT_EQ(process_.GetIoDev()->ReadRawText(0, eof), "");  // no answer
}

TEST_F(RawServer, EndOfInputEndsTheServerWithTheFramingError) {
    std::uint64_t handle = 0;
    ASSERT_EQ(wire_.Read(reinterpret_cast<unsigned char*>(&handle), 8), 8u);
    // Input ends between two frames and without a stop message, which the server reports as a
    // failure with exit code 1.
    process_.GetIoDev()->CloseWriteEnd();
    EXPECT_EQ(ExitText(process_),
              "Process exit with code: 1. Error message: Failed to read string length\n");
}

// --- the client ------------------------------------------------------------

TEST(ApiClientInvoker, CallsComeBackAndAStubFailureLeavesTheServerRunning) {
    auto logger = std::make_shared<ostrim_test::RecordingLogger>();
    auto invoker = Start({"serve"}, std::chrono::seconds(30), logger);
    EXPECT_EQ(Call(*invoker, "root")->GetAttr("result"), std::to_string(invoker->GetRootHandle()));
    EXPECT_EQ(Call(*invoker, "echo", {{"id", "1"}, {"value", "a&<b>\"c'"}})->GetAttr("value"),
              "a&<b>\"c'");

    // A stub's failure comes back as an ordinary response, so Invoke does not throw. It becomes an
    // exception only in ThrowOnErrorEntries, built with the invoker's generator.
    ostrim::DataPtr failed = Call(*invoker, "fail");
    try {
        ostrim::ThrowOnErrorEntries(*failed, *invoker->GetExceptionGenerator());
        FAIL() << "no error entry";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "stub failed");
    }
    EXPECT_EQ(Call(*invoker, "echo", {{"id", "2"}, {"value", "x"}})->GetAttr("id"), "2");
    EXPECT_FALSE(invoker->IsBroken());
    // Destroyed before the log is read, so that lines written during the shutdown are checked too.
    invoker.reset();
    for (const auto& line : logger->Lines()) EXPECT_NE(line.rfind("E ", 0), 0u) << line;
}

TEST(ApiClientInvoker, HandsOutTheVeryGeneratorItWasGiven) {
    auto generator = std::make_shared<ostrim_test::TestGenerator>();
    auto invoker = CApiClientInvoker::CreateByProcess(ServerPath(), {"serve"}, generator,
                                                      std::chrono::seconds(30), nullptr);
    // Compares addresses: an equal copy would not do.
    EXPECT_EQ(invoker->GetExceptionGenerator().get(), generator.get());
}

TEST(ApiClientInvoker, RefusesARequestThatIsNotXmlWithoutSendingIt) {
    auto invoker = Start({"serve"});
    // The in-process invoker serves only as a source of requests whose tree is not the XML one.
    ostrim::InProcInvokerImpl inProc(std::make_shared<ostrim_test::RecordingStub>(), nullptr,
                                     nullptr);
    // The root handle is the real one, so the type of the tree is the only ground for refusing the
    // request.
    ostrim::DataPtr foreign = Request(inProc, invoker->GetRootHandle(), "echo");
    try {
        invoker->Invoke(foreign);
        FAIL() << "sent a foreign tree";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Invalid invocation request data type");
    }
    // Had anything been written, this answer would be out of step.
    EXPECT_EQ(Call(*invoker, "echo", {{"id", "9"}, {"value", ""}})->GetAttr("id"), "9");
}

// Both sides hold to the depth the reader accepts: a request deeper than
// that fails in Serialize, before anything is written, and a response deeper
// than that comes back as an internal error; the connection goes on.
TEST(ApiClientInvoker, TreesTooDeepToReadFailWhereTheyArePrinted) {
    // Tried at the limit and one past it, in both directions: "echo" carries the depth in the
    // request, "deep" in the answer.
    const int limit = static_cast<int>(ostrim::CXmlData::kMaxDepth);
    const std::string failure =
        "Cannot serialize XML document: elements nested deeper than 99 levels, the most a "
        "reader accepts";
    auto invoker = Start({"serve"});
    for (int levels : {limit, limit + 1}) {
        ostrim::DataPtr request =
            Request(*invoker, invoker->GetRootHandle(), "echo", {{"id", "d"}, {"value", ""}});
        ostrim::DataPtr node = request;
        // The request itself is level 1, so this adds levels - 1 nodes, each inside the one
        // before. With levels equal to limit the tree is exactly as deep as is accepted.
        for (int level = 1; level < levels; ++level) node = node->AddSubObj("n");
        if (levels == limit) {
            EXPECT_EQ(invoker->Invoke(request)->GetAttr("id"), "d");
        } else {
            try {
                invoker->Invoke(request);
                FAIL() << "sent a tree too deep to read";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(e.what(), failure);
            }
        }
        // Runs after the refused request as well, and so also shows that the refusal left the
        // connection usable.
        ostrim::DataPtr answer = Call(*invoker, "deep", {{"levels", std::to_string(levels)}});
        EXPECT_EQ(answer->HasSubObj("__api_internal_err"), levels > limit);
        if (levels > limit) {
            EXPECT_EQ(answer->GetSingleSubObj("__api_internal_err")->GetAttr("msg"), failure);
        }
    }
    EXPECT_FALSE(invoker->IsBroken());
    EXPECT_EQ(Call(*invoker, "echo", {{"id", "9"}, {"value", ""}})->GetAttr("id"), "9");
}

// A length the client would not accept breaks the connection at once: a
// stray line from a server not built on this library (its first 4 bytes
// read as a length), or an answer longer than the client's limit.
TEST(ApiClientInvoker, AFrameOverTheLimitBreaksTheConnectionAtOnce) {
    struct Case {
        std::uint64_t limit;
        std::string method;
        std::string message;
    };
    // "hell" in host byte order, for the stray line.
    std::uint32_t stray = 0;
    std::memcpy(&stray, "hell", 4);
    const std::string echoed = ostrim::CXmlData::Unserialize("<XmlData id=\"1\" value=\"" +
                                                             std::string(2000, 'v') + "\"/>")
                                   ->Serialize();
    const Case cases[] = {
        {ostrim::kDefaultMaxMessageBytes, "stray",
         "Frame length " + std::to_string(stray) + " exceeds the limit of 268435456 bytes"},
        {1000, "echo",
         "Frame length " + std::to_string(echoed.size()) + " exceeds the limit of 1000 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        CApiClientInvoker::Options options;
        options.maxMessageBytes = c.limit;
        auto invoker = CApiClientInvoker::CreateByProcess(
            ServerPath(), {"serve"}, std::make_shared<ostrim_test::TestGenerator>(), options);
        try {
            Call(*invoker, c.method, {{"id", "1"}, {"value", std::string(2000, 'v')}});
            FAIL() << "the answer was taken";
        } catch (const ostrim::io::event::CTimeoutException&) {
            FAIL() << "waited for the bytes the length announced";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), c.message);
        }
        EXPECT_TRUE(invoker->IsBroken());
        try {
            Call(*invoker, "echo", {{"id", "2"}, {"value", ""}});
            FAIL() << "a broken connection took a call";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(),
                         "The connection to the server is broken: an earlier exchange failed");
        }
    }
}

TEST(ApiClientInvoker, A16MiBRequestAndResponseCrossIntact) {
    auto invoker = Start({"serve"});
    std::string big(16u << 20, '\0');
    // Gives the characters from 'A' to 'z', none of which needs escaping in XML. As 31 and 58 have
    // no common factor, the pattern repeats only after 58 bytes, and a piece lost or moved by any
    // other distance shows.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('A' + (i * 31) % 58);
    const std::string got = Call(*invoker, "echo", {{"id", "1"}, {"value", big}})->GetAttr("value");
    EXPECT_EQ(got.size(), big.size());
    // Compared as a bool because EXPECT_EQ would print both 16 MiB strings on a mismatch.
    EXPECT_TRUE(got == big);
}

TEST(ApiClientInvoker, ConcurrentCallsEachGetTheirOwnAnswer) {
    auto invoker = Start({"serve"});
    constexpr int kThreads = 16, kCalls = 500;
    std::atomic<int> mismatches{0}, failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                // Ids do not repeat across threads: thread 2, call 3 gives 2 * 500 + 3 = 1003, and
                // the whole range is 0 to 7999.
                const std::string id = std::to_string(t * kCalls + i);
                // The letter tells the thread, 'a' to 'p', and the length runs from 0 to 96, so
                // empty values are sent too. An answer handed to the wrong thread differs in id
                // and, unless empty, in value.
                const std::string value(static_cast<std::size_t>(i % 97),
                                        static_cast<char>('a' + t));
                // An exception that left the thread's function would end the whole test program,
                // so it is counted here and checked after the join.
                try {
                    auto response = Call(*invoker, "echo", {{"id", id}, {"value", value}});
                    if (response->GetAttr("id") != id || response->GetAttr("value") != value)
                        ++mismatches;
                } catch (const std::exception&) {
                    ++failures;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_EQ(failures.load(), 0);
}

// The server keeps a copy of its input beyond its own death, so the bytes
// of the stop message can be seen even though the client kills it at once.
TEST(ApiClientInvoker, DestructionSendsOneEmptyStringAndLogsNothingWrong) {
    // A plain pipe has no close-on-exec flag, so its descriptors stay open in the server under the
    // same numbers; the write end's number goes to it as an argument.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);  // inherited by the server on purpose
    CPipe copy(fds[0], fds[1], nullptr);
    auto logger = std::make_shared<ostrim_test::RecordingLogger>();
    auto invoker =
        Start({"record", std::to_string(copy.GetWriteFd())}, std::chrono::seconds(30), logger);
    // Has to come after the start, which hands the descriptor on, and before the read: while the
    // client still holds a write end, the pipe has no end to read up to.
    copy.CloseWriteEnd();
    invoker.reset();
    bool eof = false;
    const std::string input = copy.ReadRawText(0, eof);
    // An empty string is sent as its 4-byte length, zero, and no body. Exactly four zero bytes
    // mean one stop message and nothing else.
    EXPECT_EQ(input, std::string(4, '\0'));
    for (const auto& line : logger->Lines()) EXPECT_NE(line.rfind("E ", 0), 0u) << line;
    EXPECT_TRUE(logger->HasPrefix("I Sending sigkill to process with pid "));
}

// One way for a start to fail. The last entry of lines is the error line, which also has to match
// the nested cause of the exception.
struct FailedStart {
    const char* name;
    std::string path;
    std::vector<std::string> args;
    // In seconds; 0 sets no time limit, so these cases rely on the child's end of output to finish
    // the handshake.
    int timeout;
    std::vector<std::string> lines;  // in this order, among others
};

TEST(ApiClientInvoker, AFailedHandshakeEndsTheChildAndThrows) {
    const std::string short4 = "I 4 bytes received from stdout, but 8 was expected.";
    const std::string none = "I 0 bytes received from stdout, but 8 was expected.";
    const std::string error = "E Reading a root handler leaded to an exception. | ";
    // A missing executable is noticed only in the child, when exec fails. It therefore looks like
    // the other cases: 0 bytes of handshake, then an exit code and a reason on standard error.
    const FailedStart cases[] = {
        {"writes nothing and exits",
         ServerPath(),
         {"nothing"},
         0,
         {none, error + "Process exit with code: 3. Error message: no handshake"}},
        {"writes nothing and exits, bounded",
         ServerPath(),
         {"nothing"},
         30,
         {none, error + "Process exit with code: 3. Error message: no handshake"}},
        {"writes 4 bytes and exits",
         ServerPath(),
         {"short4-exit"},
         0,
         {short4, error + "Process exit with code: 4. Error message: short handshake"}},
        {"writes 4 bytes and exits, bounded",
         ServerPath(),
         {"short4-exit"},
         30,
         {short4, error + "Process exit with code: 4. Error message: short handshake"}},
        {"no such executable",
         "/nonexistent/ostrim-server",
         {},
         30,
         {none, error + "Process exit with code: 2. Error message: Failed to call exec for file "
                        "/nonexistent/ostrim-server: No such file or directory\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto logger = std::make_shared<ostrim_test::RecordingLogger>();
        try {
            CApiClientInvoker::CreateByProcess(c.path, c.args,
                                               std::make_shared<ostrim_test::TestGenerator>(),
                                               std::chrono::seconds(c.timeout), logger);
            FAIL() << "handshake accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Failed to read root handler");
            // How the child ended rides along, nested.
            try {
                std::rethrow_if_nested(e);
                ADD_FAILURE() << "no nested cause";
            } catch (const std::runtime_error& cause) {
                // The log line is the fixed prefix plus the text of the cause, so the caller
                // learns the same ending as the log.
                EXPECT_EQ(error + cause.what(), c.lines.back());
            }
        }
        const auto lines = logger->Lines();
        auto at = lines.begin();
        for (const auto& expected : c.lines) {
            // Each search starts where the last one ended, which enforces the order while allowing
            // other lines in between. Once a line is missing, at stays at the end and the later
            // ones are reported too.
            at = std::find(at, lines.end(), expected);
            EXPECT_NE(at, lines.end()) << "missing or out of order: " << expected;
        }
        // The caller got no invoker that could clean up later, so the child must already be reaped
        // when the exception arrives.
        EXPECT_FALSE(ostrim_test::HasUnreapedChild());
    }
}

// One way to die, named by the stub method that brings it about, with what the caller sees and
// what is recorded about the server.
struct DyingServer {
    const char* method;
    std::string message;
    std::string ending;  // the text of the ending, as CProcessExitCode gives it
};

// A server that dies in the middle of a call: the client gets an exception,
// not a hang and not SIGPIPE, and never talks to that connection again. How
// the server ended is logged and can be asked for.
TEST(ApiClientInvoker, AServerDyingMidCallMakesInvokeThrowAndBreaksTheConnection) {
    // With the signal ignored, a write to a pipe that has no reader fails with an error the client
    // can throw, instead of ending the test program.
    ostrim_test::IgnoreSigpipe ignore;
    // "exit" and "crash" end before the length of an answer, "short" after it, hence the different
    // message. "short" also exits with success: the cut answer breaks the connection, whatever the
    // exit code.
    const DyingServer cases[] = {
        {"exit", "Failed to read string length",
         "Process exit with code: 7. Error message: exiting mid-call"},
        {"crash", "Failed to read string length", "Process killed by signal: 9."},
        {"short", "Failed to read string", "Process exited successfully."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        auto logger = std::make_shared<ostrim_test::RecordingLogger>();
        auto invoker = Start({"serve"}, std::chrono::seconds(30), logger);
        // Empty while the server runs, so the value found after the call stems from this death.
        EXPECT_FALSE(invoker->GetServerExit());
        try {
            Call(*invoker, c.method);
            FAIL() << "the call came back";
        } catch (const std::exception& e) {
            EXPECT_EQ(e.what(), c.message);
        }
        EXPECT_TRUE(invoker->IsBroken());
        // Asserted, not just expected, because the next line dereferences it.
        ASSERT_TRUE(invoker->GetServerExit());
        EXPECT_EQ(ExitText(*invoker->GetServerExit()), c.ending);
        EXPECT_TRUE(logger->Has("E The server process has ended. | " + c.ending));
        EXPECT_THROW(Call(*invoker, "echo", {{"id", "1"}, {"value", ""}}), std::runtime_error);
        invoker.reset();
        EXPECT_FALSE(ostrim_test::HasUnreapedChild());
        // No stop message is tried on a broken connection, so nothing else
        // fails.
        const auto lines = logger->Lines();
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& line) { return line.rfind("E ", 0) == 0; }),
                  1);
    }
}

TEST(ApiClientInvoker, AServerGoneBeforeTheRequestMakesInvokeThrow) {
    ostrim_test::IgnoreSigpipe ignore;
    auto invoker = Start({"handshake-exit"});
    // Whether the write or the read fails depends on how soon the server is gone, so no particular
    // message is asked for.
    EXPECT_THROW(Call(*invoker, "echo", {{"id", "1"}, {"value", ""}}), std::exception);
    EXPECT_TRUE(invoker->IsBroken());
}

// Holds the last owner of an invoker and lets go of it from the error
// drain's thread, on the server's last "log" line, once the test allows.
class DroppingLogger : public ostrim::ILogger {
public:
    void Info(const std::string& text) override {
        if (text.find("call 1 line 63") == std::string::npos) return;
        // Holds the drain until the test has given up its own pointer. A future can be taken from
        // a promise only once, which is enough as the line comes once.
        allowed_.get_future().wait();
        std::shared_ptr<CApiClientInvoker> last;
        {
            // The pointer is only moved out under the lock; the destructor, which may take a while
            // and may log, runs after the lock is released.
            std::lock_guard<std::mutex> guard(lock_);
            last = std::move(held_);
        }
        last.reset();  // destroys the invoker here
        // Set after the destructor has returned, so a ready future means that the invoker is gone
        // and not merely on its way.
        dropped_.set_value();
    }
    void Error(const std::string&, const std::exception&) override {}
    void Hold(std::shared_ptr<CApiClientInvoker> invoker) {
        std::lock_guard<std::mutex> guard(lock_);
        held_ = std::move(invoker);
    }
    // May be called once: a second set_value on the same promise throws. The same goes for Dropped
    // and its future.
    void Allow() { allowed_.set_value(); }
    std::future<void> Dropped() { return dropped_.get_future(); }

private:
    // Guards held_, which the test's thread fills and the drain's thread empties.
    std::mutex lock_;
    std::shared_ptr<CApiClientInvoker> held_;
    std::promise<void> allowed_;
    std::promise<void> dropped_;
};

// The drain cannot join its own thread; the invoker, its process and the
// drain end there all the same, and the program goes on.
TEST(ApiClientInvoker, ALoggerMayDropTheLastOwnerFromTheDrainThread) {
    auto logger = std::make_shared<DroppingLogger>();
    // Taken up front, so that the test can wait for the drop without touching the promise while
    // the drain's thread sets it.
    auto dropped = logger->Dropped();
    auto invoker = Start({"serve"}, std::chrono::seconds(30), logger);
    invoker->SetStopGracePeriod(std::chrono::milliseconds(200));
    // From here there are two owners, this test and the logger.
    logger->Hold(invoker);
    // The answer travels on standard output, so it comes back even while the drain is held at the
    // last line of standard error.
    EXPECT_EQ(Call(*invoker, "log", {{"id", "1"}})->GetAttr("id"), "1");
    // Must come before Allow. In the other order the logger might let go first, and the invoker
    // would be destroyed on this thread, which is not the case under test.
    invoker.reset();
    logger->Allow();
    // The wait is bounded so that a drain stuck on itself shows as a failed assertion here.
    ASSERT_EQ(dropped.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_FALSE(ostrim_test::HasUnreapedChild());
}

// A proxy's copy of the invoker no longer keeps the server alive: Stop ends
// it now, later calls fail with the stop as their reason, and the
// destructor adds nothing.
TEST(ApiClientInvoker, StopEndsTheServerWhateverOwnsTheInvoker) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int exitCode;  // or the signal, when killed
        int signal;
    };
    const Case cases[] = {
        {"ends on the stop message", {"serve"}, 0, 0},
        {"never reads it: killed after the grace", {"deaf"}, 0, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto logger = std::make_shared<ostrim_test::RecordingLogger>();
        auto invoker = Start(c.args, std::chrono::seconds(30), logger);
        invoker->SetStopGracePeriod(std::chrono::milliseconds(300));
        std::shared_ptr<CApiClientInvoker> proxyCopy = invoker;
        EXPECT_FALSE(invoker->IsStopped());
        invoker->Stop();
        EXPECT_TRUE(invoker->IsStopped());
        EXPECT_FALSE(ostrim_test::HasUnreapedChild());
        ASSERT_TRUE(invoker->GetServerExit());
        EXPECT_EQ(invoker->GetServerExit()->GetExitCode(), c.exitCode);
        EXPECT_EQ(invoker->GetServerExit()->GetSignal(), c.signal);
        try {
            Call(*proxyCopy, "echo", {{"id", "1"}, {"value", ""}});
            ADD_FAILURE() << "a call after Stop came back";
        } catch (const ostrim::CRequestNotWritten& e) {
            EXPECT_STREQ(dynamic_cast<const std::runtime_error&>(e).what(),
                         "The server has been stopped (CApiClientInvoker::Stop)");
        }
        invoker->Stop();  // a second one does nothing
        const auto lines = logger->Lines().size();
        invoker.reset();
        EXPECT_EQ(proxyCopy.use_count(), 1);
        proxyCopy.reset();
        EXPECT_EQ(logger->Lines().size(), lines) << "the destructor did more after Stop";
    }
}

// A call in flight when Stop begins finishes within the grace period.
TEST(ApiClientInvoker, StopLetsACallInFlightFinish) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    CPipe started(fds[0], fds[1], nullptr);
    auto invoker = Start({"serve", std::to_string(started.GetWriteFd())});
    started.CloseWriteEnd();
    invoker->SetStopGracePeriod(std::chrono::seconds(30));
    auto call = std::async(std::launch::async, [&] {
        return Call(*invoker, "sleep", {{"delay_ms", "200"}})->GetAttr("result");
    });
    unsigned char byte = 0;
    ASSERT_EQ(started.Read(&byte, 1), 1u);  // the call has reached the stub
    invoker->Stop();
    EXPECT_EQ(call.get(), "awake");
    ASSERT_TRUE(invoker->GetServerExit());
    EXPECT_TRUE(static_cast<bool>(*invoker->GetServerExit()));
}

// The logger is called with no lock held: one that asks for the server's
// exit from another thread while it reports the end gets the answer.
TEST(ApiClientInvoker, GetServerExitAnswersWhileTheEndIsBeingLogged) {
    class AskingLogger : public ostrim::ILogger {
    public:
        void Info(const std::string&) override {}
        void Error(const std::string& text, const std::exception&) override {
            if (text != "The server process has ended.") return;
            // Detached, so that a lock held across this call shows as a
            // failure rather than a hang.
            auto answer = std::make_shared<std::promise<bool>>();
            auto asked = answer->get_future();
            std::thread([answer, server = invoker.lock()] {
                answer->set_value(server->GetServerExit().has_value());
            }).detach();
            // Generous: only a lock held across this call keeps it waiting.
            if (asked.wait_for(std::chrono::seconds(20)) == std::future_status::ready)
                answered = asked.get();
            else
                blocked = true;
        }
        std::weak_ptr<CApiClientInvoker> invoker;
        std::atomic<bool> answered{false};
        std::atomic<bool> blocked{false};
    };
    auto logger = std::make_shared<AskingLogger>();
    auto invoker = Start({"serve"}, std::chrono::seconds(30), logger);
    logger->invoker = invoker;
    EXPECT_THROW(Call(*invoker, "exit"), std::runtime_error);
    EXPECT_FALSE(logger->blocked.load()) << "GetServerExit waited for the logger";
    EXPECT_TRUE(logger->answered.load());
}

// A real server's lines through CStreamLogger: a backslash it writes is
// doubled, so its literal "\x1b" cannot pass for an escaped ESC; at the
// Error level the library's and the server's Info lines stay out and the
// Error lines come unchanged.
TEST(ApiClientInvoker, AStreamLoggersLevelAndEscapesHoldForAServersLines) {
    ostrim_test::IgnoreSigpipe ignore;
    {
        std::ostringstream out;
        auto logger = std::make_shared<ostrim::CStreamLogger>(out);
        auto invoker = Start({"serve"}, std::chrono::seconds(30), logger);
        EXPECT_THROW(Call(*invoker, "die", {{"noise", "0"}, {"id", "lit\\x1b"}}),
                     std::runtime_error);
        invoker.reset();
        EXPECT_NE(out.str().find("] reason: lit\\\\x1b\n"), std::string::npos) << out.str();
    }
    {
        std::ostringstream out;
        auto logger = std::make_shared<ostrim::CStreamLogger>(out);
        logger->SetMinimumLevel(ostrim::LogLevel::Error);
        auto invoker = Start({"serve"}, std::chrono::seconds(30), logger);
        Call(*invoker, "log", {{"id", "1"}});
        EXPECT_THROW(Call(*invoker, "exit"), std::runtime_error);
        invoker.reset();
        const std::string text = out.str();
        EXPECT_EQ(text.find(" INFO "), std::string::npos) << text;
        EXPECT_NE(text.find(" ERROR ["), std::string::npos) << text;
        EXPECT_NE(text.find("] The server process has ended.: Process exit with code: 7. Error "
                            "message: "),
                  std::string::npos)
            << text;
    }
}

}  // namespace
