// The Calculator generated from its description against the one written by
// hand before: both servers, started as child processes, get the requests
// of calculator_transcript.txt as raw frames, and each must answer exactly
// the bytes recorded there from the hand-written server. In the transcript
// "$root" stands for the root handle of the handshake and "$counter" for
// the handle the first CreateCounter returns (digits, bound on first sight).
// The generated proxy, in turn, must send what the hand-written one sends.
// To record the transcript again from the hand-written server:
//   OSTRIM_RECORD_TRANSCRIPT=1 ./gen_calculator_wire_tests
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "SignalDisposition.h"
#include "calculator.h"
#include "calculator/CalculatorApi.h"
#include "ostrim/InProcInvokerImpl.h"
#include "ostrim/Pipe.h"
#include "ostrim/Process.h"
#include "ostrim/XmlData.h"

namespace {

const std::string kGenerated = GENERATED_SERVER_PATH;
const std::string kByHand = BY_HAND_SERVER_PATH;
const std::string kTranscript = CALCULATOR_TRANSCRIPT;

// The pipe's reads and writes made whole, for the framing on top.
class WholeIo : public IIoDev {
public:
    explicit WholeIo(std::shared_ptr<CPipe> pipe) : pipe_(std::move(pipe)) {}
    std::uint64_t Read(unsigned char* buffer, std::uint64_t size) override {
        std::uint64_t done = 0;
        while (done < size) {
            const std::uint64_t n = pipe_->Read(buffer + done, size - done);
            if (n == 0) break;
            done += n;
        }
        return done;
    }
    std::uint64_t Write(const unsigned char* data, std::uint64_t size) override {
        std::uint64_t done = 0;
        while (done < size) done += pipe_->Write(data + done, size - done);
        return done;
    }

private:
    std::shared_ptr<CPipe> pipe_;
};

// A server executable spoken to in raw frames.
class RawServer {
public:
    explicit RawServer(const std::string& path)
        : process_(path, {}, {}, nullptr), io_(process_.GetIoDev()) {
        unsigned char handshake[8];
        if (io_.Read(handshake, sizeof handshake) != sizeof handshake)
            throw std::runtime_error("no handshake from " + path);
        std::memcpy(&root_, handshake, sizeof root_);
    }
    ~RawServer() {
        try {
            io_.WriteString("");  // the stop message
            process_.WaitForExit(std::chrono::seconds(30));
        } catch (const std::exception&) {
            // The process object kills what is left.
        }
    }
    std::uint64_t Root() const { return root_; }
    std::string Exchange(const std::string& request) {
        io_.WriteString(request);
        return io_.ReadString();
    }

private:
    CProcess process_;
    WholeIo io_;
    std::uint64_t root_ = 0;
};

struct Exchange {
    int line;
    std::string request;
    std::string response;
};

// "request:" starts an exchange, its document on the next line;
// "response:" is followed by the answer's lines, up to the next request.
std::vector<Exchange> ReadTranscript() {
    std::ifstream in(kTranscript);
    std::vector<Exchange> exchanges;
    std::string line;
    int number = 0;
    bool inResponse = false;
    while (std::getline(in, line)) {
        ++number;
        if (line.rfind("#", 0) == 0 && !inResponse) continue;
        if (line == "request:") {
            exchanges.push_back({number + 1, "", ""});
            std::getline(in, exchanges.back().request);
            ++number;
            inResponse = false;
        } else if (line == "response:") {
            inResponse = true;
        } else if (inResponse) {
            exchanges.back().response += line + "\n";
        }
    }
    return exchanges;
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Whether `actual` is `expected` with its placeholders filled in; binds an
// unbound one to the digits found in its place.
bool Matches(const std::string& expected, const std::string& actual,
             std::map<std::string, std::string>& vars) {
    std::size_t e = 0, a = 0;
    while (e < expected.size()) {
        if (expected[e] == '$') {
            std::size_t end = e + 1;
            while (end < expected.size() && std::isalpha(static_cast<unsigned char>(expected[end])))
                ++end;
            const std::string name = expected.substr(e, end - e);
            std::string& value = vars[name];
            if (value.empty()) {
                std::size_t digits = a;
                while (digits < actual.size() &&
                       std::isdigit(static_cast<unsigned char>(actual[digits])))
                    ++digits;
                value = actual.substr(a, digits - a);
                if (value.empty()) return false;
            }
            if (actual.compare(a, value.size(), value) != 0) return false;
            a += value.size();
            e = end;
        } else {
            if (a >= actual.size() || actual[a] != expected[e]) return false;
            ++e;
            ++a;
        }
    }
    return a == actual.size();
}

std::string Fill(std::string text, const std::map<std::string, std::string>& vars) {
    for (const auto& [name, value] : vars) text = Replace(text, name, value);
    return text;
}

void Record(const std::vector<Exchange>& exchanges) {
    RawServer server(kByHand);
    std::map<std::string, std::string> vars{{"$root", std::to_string(server.Root())}};
    std::ostringstream out;
    out << "# What the hand-written Calculator server answers, recorded from it.\n";
    for (const Exchange& x : exchanges) {
        std::string response = server.Exchange(Fill(x.request, vars));
        if (x.request.find("CreateCounter") != std::string::npos && !vars.count("$counter")) {
            const std::size_t at = response.find("result=\"") + 8;
            vars["$counter"] = response.substr(at, response.find('"', at) - at);
        }
        for (const auto& [name, value] : vars)
            if (name != "$root") response = Replace(response, value, name);
        out << "request:\n" << x.request << "\nresponse:\n" << response;
    }
    std::ofstream(kTranscript) << out.str();
}

class CalculatorWire : public testing::TestWithParam<const char*> {};

TEST_P(CalculatorWire, AnswersByteForByteAsRecorded) {
    ostrim_test::IgnoreSigpipe ignore;
    if (std::getenv("OSTRIM_RECORD_TRANSCRIPT") && GetParam() == kByHand) Record(ReadTranscript());
    const std::vector<Exchange> exchanges = ReadTranscript();
    ASSERT_GT(exchanges.size(), 10u) << kTranscript;
    RawServer server(GetParam());
    std::map<std::string, std::string> vars{{"$root", std::to_string(server.Root())}};
    for (const Exchange& x : exchanges) {
        const std::string response = server.Exchange(Fill(x.request, vars));
        EXPECT_TRUE(Matches(x.response, response, vars))
            << kTranscript << ":" << x.line << ": " << x.request << "\nexpected:\n"
            << x.response << "got:\n"
            << response;
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, CalculatorWire,
                         testing::Values(kByHand.c_str(), kGenerated.c_str()),
                         [](const testing::TestParamInfo<const char*>& info) {
                             return std::string(info.index == 0 ? "ByHand" : "Generated");
                         });

// Prints each request as the process transport would send it, then serves
// it in process.
class PrintingInvoker : public ostrim::IInvoker {
public:
    PrintingInvoker()
        : server_(std::make_shared<ostrim::InProcInvokerImpl>(
              std::make_shared<calculator::CalculatorStub>(),
              std::make_shared<calculator::CalculatorSerializer>(), nullptr)) {}
    ostrim::DataPtr CreateContainer() override { return ostrim::CXmlData::CreateNew(); }
    ostrim::DataPtr Invoke(const ostrim::DataPtr& request) override {
        printed_ += std::static_pointer_cast<ostrim::CXmlData>(request)->Serialize();
        return server_->Invoke(request);
    }
    ostrim::GeneratorPtr GetExceptionGenerator() const override {
        return std::make_shared<calculator::CalculatorGenerator>();
    }
    std::uint64_t Root() { return server_->GetRootHandle(); }
    // Every handle numbered by its first appearance, as servers differ there.
    std::string Printed() const {
        std::map<std::string, std::string> names;
        std::string text;
        const std::regex handle("__handle=\"([0-9]+)\"");
        auto last = printed_.cbegin();
        for (std::sregex_iterator i(printed_.begin(), printed_.end(), handle), end; i != end; ++i) {
            auto& name = names[(*i)[1].str()];
            if (name.empty()) name = "$" + std::to_string(names.size());
            text.append(last, (*i)[0].first).append("__handle=\"" + name + "\"");
            last = (*i)[0].second;
        }
        return text.append(last, printed_.cend());
    }

private:
    std::shared_ptr<ostrim::InProcInvokerImpl> server_;
    std::string printed_;
};

// The requests of one session through a proxy of type `Proxy`.
template <class Proxy>
std::string Session() {
    auto wire = std::make_shared<PrintingInvoker>();
    {
        Proxy calc(wire, wire->Root());
        calc.Add(-2, 3);
        calc.Divide(7, 2);
        EXPECT_THROW(calc.Divide(1, 0), std::exception);
        calc.Echo("");
        calc.Echo("a<b&c>\"' \t\n\r \xC3\xA9");
        auto counter = calc.CreateCounter();
        counter->Increment(5);
    }  // releases the counter
    return wire->Printed();
}

TEST(CalculatorWireClient, GeneratedProxySendsWhatTheHandWrittenOneSends) {
    const std::string byHand = Session<calculator::CalculatorProxy>();
    EXPECT_NE(byHand.find("__method=\"__dtr\""), std::string::npos) << byHand;
    EXPECT_EQ(Session<calc::CalculatorProxy>(), byHand);
}

// Where the two differ on purpose: the hand-written stub answers a missing,
// unparsable or unknown part with a std::exception entry, the generated one
// with an internal error that names what was wrong.
TEST(CalculatorWireMalformed, GeneratedServerNamesWhatIsWrong) {
    ostrim_test::IgnoreSigpipe ignore;
    RawServer server(kGenerated);
    const std::string root = std::to_string(server.Root());
    const struct {
        std::string attrs;
        std::vector<std::string> parts;
    } cases[] = {
        {"__method=\"Add\" a=\"1\"", {"Calculator", "Add", "b"}},
        {"__method=\"Add\" a=\"1\" b=\"2x\"", {"Calculator", "Add", "b"}},
        {"__method=\"Divide\" a=\"\" b=\"1\"", {"Calculator", "Divide", "a"}},
        {"__method=\"Subtract\" a=\"1\" b=\"1\"", {"Calculator", "Subtract"}},
    };
    for (const auto& c : cases) {
        const std::string response =
            server.Exchange("<XmlData __handle=\"" + root + "\" " + c.attrs + "/>");
        EXPECT_NE(response.find("<__api_internal_err msg=\""), std::string::npos) << response;
        for (const std::string& part : c.parts)
            EXPECT_NE(response.find(part), std::string::npos) << part << " in " << response;
    }
}

}  // namespace
