// The stock loggers that write somewhere: line format, whole lines under
// concurrent use, and the function bridge.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ostrim/FunctionLogger.h"
#include "ostrim/StreamLogger.h"

namespace {

// Groups 1 to 6 are the date and time, 7 is the level and 8 the message; the milliseconds and the
// number in brackets are checked but not captured. The dot does not match a line break, so a raw
// \r left in a message makes the line malformed.
const std::regex kLine(
    R"((\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.\d{3}Z (INFO|ERROR) \[\d+\] (.*))");

// An unfinished last line counts as a line too, and empty text gives no lines.
std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Strips the parts that vary from run to run. A line of the wrong shape comes back marked, so the
// caller's comparison fails and shows it.
std::string LevelAndText(const std::string& line) {
    std::smatch m;
    if (!std::regex_match(line, m, kLine)) return "<malformed: " + line + ">";
    return m[7].str() + " " + m[8].str();
}

// A scratch file that the fd-backed logger writes to; removed at the end.
class TempFile {
public:
    // tmpfile opens a file that has no lasting name and disappears when it is closed, so the
    // destructor is all the cleanup there is.
    TempFile() : file_(std::tmpfile()) {}
    ~TempFile() { std::fclose(file_); }
    int Fd() const { return fileno(file_); }
    // Reads from the start with pread, which takes its own offset and leaves the file position
    // alone. With read or a seek, later writes through the same descriptor could land in the wrong
    // place.
    std::string Contents() const {
        std::string text;
        char buffer[4096];
        for (off_t at = 0;;) {
            const ssize_t n = ::pread(Fd(), buffer, sizeof buffer, at);
            // Ends at the end of the file (0) and also on a read error (-1), returning what was
            // collected so far.
            if (n <= 0) return text;
            text.append(buffer, static_cast<std::size_t>(n));
            at += n;
        }
    }

private:
    std::FILE* file_;
};

TEST(StreamLogger, WritesOneLinePerMessageWithLevelAndWhat) {
    std::ostringstream out;
    ostrim::CStreamLogger logger(out);
    logger.Info("Process started.");
    logger.Error("Destroying CApiClientInvoker occurred with errors.",
                 std::runtime_error("Failed to write string"));
    // Line breaks inside a message are written as escapes. Raw ones would split this message in
    // two and break the count of three lines.
    logger.Info("two\nlines\r");
    const auto lines = SplitLines(out.str());
    ASSERT_EQ(lines.size(), 3u) << out.str();
    EXPECT_EQ(LevelAndText(lines[0]), "INFO Process started.");
    EXPECT_EQ(LevelAndText(lines[1]),
              "ERROR Destroying CApiClientInvoker occurred with errors.: Failed to write string");
    EXPECT_EQ(LevelAndText(lines[2]), "INFO two\\nlines\\r");
}

// A server's standard error reaches the log through this logger: nothing in
// it may drive the terminal or leave the log in another encoding.
TEST(StreamLogger, EscapesControlCharactersAndBytesThatAreNotUtf8) {
    using namespace std::string_literals;
    struct Case {
        std::string text;
        std::string written;
    };
    // The s suffix on the NUL row keeps all 8 characters; without it the text would end at "nul".
    // The two rows starting with \xc2 mark a border: U+009B is valid UTF-8 but a control character
    // and gets escaped, while U+00A0 is written as it is.
    const Case cases[] = {
        {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
        {"\x1b]0;title\x07", "\\x1b]0;title\\x07"},
        {"nul\0byte"s, "nul\\x00byte"},
        {"del\x7f", "del\\x7f"},
        {"tab\tstays", "tab\tstays"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"\xc2\xa0no-break", "\xc2\xa0no-break"},
        {"csi\xc2\x9b", "csi\\xc2\\x9b"},              // a C1 control
        {"\xff\xfe", "\\xff\\xfe"},                    // never UTF-8
        {"cut\xc3", "cut\\xc3"},                       // a sequence cut short
        {"\xc3(", "\\xc3("},                           // a lead without its tail
        {"\x80", "\\x80"},                             // a tail without its lead
        {"\xc0\xaf", "\\xc0\\xaf"},                    // overlong
        {"\xe0\x80\xaf", "\\xe0\\x80\\xaf"},           // overlong
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},           // a surrogate
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // past U+10FFFF
        // Doubled, so that a literal "\x1b" in a message is not read as ESC.
        {"back\\slash", "back\\\\slash"},
        {"\\x1b", "\\\\x1b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        std::ostringstream out;
        ostrim::CStreamLogger logger(out);
        logger.Info(c.text);
        // The same text goes through the exception as well, so the escaping is checked for both
        // parts of an error line.
        logger.Error("context", std::runtime_error(c.text));
        const auto lines = SplitLines(out.str());
        ASSERT_EQ(lines.size(), 2u) << out.str();
        EXPECT_EQ(LevelAndText(lines[0]), "INFO " + c.written);
        // what() is a C string: it ends at the first NUL.
        const bool whole = c.text.find('\0') == std::string::npos;
        EXPECT_EQ(LevelAndText(lines[1]), "ERROR context: " + (whole ? c.written : "nul"));
    }
}

TEST(StreamLogger, WritesToADescriptor) {
    // Declared before the logger, so the descriptor is closed after the logger is gone.
    TempFile file;
    ostrim::CStreamLogger logger(file.Fd());
    logger.Info("hello");
    logger.Error("context", std::logic_error("why"));
    const auto lines = SplitLines(file.Contents());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(LevelAndText(lines[0]), "INFO hello");
    EXPECT_EQ(LevelAndText(lines[1]), "ERROR context: why");
}

TEST(StreamLogger, StampsUtcWhateverTheLocalZone) {
    const char* old = std::getenv("TZ");
    // Copied because setenv may invalidate the pointer from getenv. Afterwards the pointer serves
    // only to tell whether the variable was set at all.
    const std::string saved = old ? old : "";
    ::setenv("TZ", "XYZ-05:45", 1);  // 5 h 45 min east of UTC, no zone files needed
    ::tzset();
    std::ostringstream out;
    ostrim::CStreamLogger logger(out);
    // The same clock as the logger's: time() may read a coarser one.
    const std::time_t before =
        std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    logger.Info("now");
    const std::time_t after =
        std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    // The zone is restored before the first assertion, since a failing ASSERT leaves the test at
    // once and would pass the changed zone on to later tests. A variable that was not set is
    // removed again, not set to empty.
    old ? ::setenv("TZ", saved.c_str(), 1) : ::unsetenv("TZ");
    ::tzset();

    std::smatch m;
    const std::string line = SplitLines(out.str()).at(0);
    ASSERT_TRUE(std::regex_match(line, m, kLine)) << line;
    std::tm stamp{};
    // std::tm counts years from 1900 and months from 0.
    stamp.tm_year = std::stoi(m[1]) - 1900;
    stamp.tm_mon = std::stoi(m[2]) - 1;
    stamp.tm_mday = std::stoi(m[3]);
    stamp.tm_hour = std::stoi(m[4]);
    stamp.tm_min = std::stoi(m[5]);
    stamp.tm_sec = std::stoi(m[6]);
    // timegm reads the fields as UTC, where mktime would apply the local zone. If the logger had
    // stamped local time, the result would be 20700 seconds ahead, far beyond the upper bound.
    const std::time_t logged = ::timegm(&stamp);
    // The stamp is compared in whole seconds, without its milliseconds, so both bounds include
    // equality.
    EXPECT_GE(logged, before);
    EXPECT_LE(logged, after);
}

// Many threads logging long texts at once: every line arrives whole.
TEST(StreamLogger, LinesNeverInterleaveAcrossThreads) {
    constexpr int kThreads = 8;
    constexpr int kMessages = 200;
    std::ostringstream out;
    TempFile file;
    ostrim::CStreamLogger toStream(out);
    ostrim::CStreamLogger toFd(file.Fd());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Each thread writes 300 copies of a letter of its own, 'a' to 'h', so a piece of
            // another thread's line shows up as a foreign letter.
            const std::string text(300, static_cast<char>('a' + t));
            for (int i = 0; i < kMessages; ++i) {
                toStream.Info(text);
                toFd.Error(text, std::runtime_error(text));
            }
        });
    }
    // The outputs are read only after all threads have ended; reading the string stream during the
    // writes would be a data race.
    for (auto& thread : threads) thread.join();

    for (const std::string& contents : {out.str(), file.Contents()}) {
        const auto lines = SplitLines(contents);
        // 8 threads with 200 messages each make 1600 lines per output. A lost or doubled line
        // changes this count even if the rest are intact.
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kMessages));
        for (const auto& line : lines) {
            const std::string body = LevelAndText(line);
            // The last letter tells which thread wrote the line, and the whole body is then
            // rebuilt from it. Error lines hold the text twice, as message and as what().
            const char c = body.back();
            const std::string text(300, c);
            ASSERT_TRUE(body == "INFO " + text || body == "ERROR " + text + ": " + text) << line;
        }
    }
}

// The level filters what is written, never how: the kept lines are the same.
TEST(StreamLogger, MinimumLevelDropsInfoAndKeepsLinesUnchanged) {
    std::ostringstream out;
    ostrim::CStreamLogger logger(out);
    EXPECT_EQ(logger.GetMinimumLevel(), ostrim::LogLevel::Info);
    logger.SetMinimumLevel(ostrim::LogLevel::Error);
    // Dropped for good: lowering the level again further down does not bring this line back.
    logger.Info("Calling fork system call.");
    logger.Error("The server process has ended.", std::runtime_error("Process exit with code: 3."));
    logger.SetMinimumLevel(ostrim::LogLevel::Info);
    logger.Info("back");
    const auto lines = SplitLines(out.str());
    ASSERT_EQ(lines.size(), 2u) << out.str();
    EXPECT_EQ(LevelAndText(lines[0]),
              "ERROR The server process has ended.: Process exit with code: 3.");
    EXPECT_EQ(LevelAndText(lines[1]), "INFO back");
}

TEST(FunctionLogger, MinimumLevelDropsBeforeTheFunctionRuns) {
    // Both functions append to one list with different prefixes, so the order across the two
    // levels is checked as well.
    std::vector<std::string> seen;
    ostrim::CFunctionLogger logger([&](const std::string& text) { seen.push_back("I " + text); },
                                   [&](const std::string& text, const std::exception& e) {
                                       seen.push_back("E " + text + "|" + e.what());
                                   });
    logger.SetMinimumLevel(ostrim::LogLevel::Error);
    EXPECT_EQ(logger.GetMinimumLevel(), ostrim::LogLevel::Error);
    logger.Info("New pipe fds: 3 4");
    logger.Error("kept", std::runtime_error("why"));
    logger.SetMinimumLevel(ostrim::LogLevel::Info);
    logger.Info("again");
    EXPECT_EQ(seen, (std::vector<std::string>{"E kept|why", "I again"}));
}

TEST(FunctionLogger, ForwardsEachMessageWithItsException) {
    std::vector<std::string> infos;
    std::vector<std::string> errors;
    // Remembers the address of the exception the function received; it is only compared later and
    // not dereferenced.
    const std::exception* seen = nullptr;
    ostrim::CFunctionLogger logger([&](const std::string& text) { infos.push_back(text); },
                                   [&](const std::string& text, const std::exception& e) {
                                       errors.push_back(text + "|" + e.what());
                                       seen = &e;
                                   });
    const std::runtime_error failure("Timeout exceeded.");
    logger.Info("one");
    logger.Error("two", failure);
    EXPECT_EQ(infos, std::vector<std::string>{"one"});
    EXPECT_EQ(errors, std::vector<std::string>{"two|Timeout exceeded."});
    // The same address means that the exception is passed by reference all the way, so a bridge
    // can still examine its real type.
    EXPECT_EQ(seen, &failure);
}

TEST(FunctionLogger, EmptyFunctionsDropAndThrowingOnesAreContained) {
    int errors = 0;
    // nullptr makes an empty std::function, and calling one would throw std::bad_function_call.
    // The logger has to skip it, while the other function keeps working.
    ostrim::CFunctionLogger errorsOnly(
        nullptr, [&](const std::string&, const std::exception&) { ++errors; });
    errorsOnly.Info("dropped");
    errorsOnly.Error("kept", std::runtime_error("x"));
    EXPECT_EQ(errors, 1);

    // One function throws a standard exception and the other an int, so containing just
    // std::exception would not be enough. Logging must not turn into a failure of the code that
    // logs.
    ostrim::CFunctionLogger throwing([](const std::string&) { throw std::runtime_error("sink"); },
                                     [](const std::string&, const std::exception&) { throw 42; });
    EXPECT_NO_THROW(throwing.Info("a"));
    EXPECT_NO_THROW(throwing.Error("b", std::runtime_error("c")));
}

// The functions run one at a time, so a bridge to a sink that is not
// thread-safe needs no lock of its own; a function may log again.
TEST(FunctionLogger, CallsTheFunctionsOneAtATime) {
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    // If two functions ran at the same time, increments could get lost and the total at the end
    // would fall short.
    int count = 0;  // deliberately unguarded
    // The function needs the logger it is itself passed to, so it reaches it through this pointer,
    // which is filled in before the first message.
    ostrim::CFunctionLogger* self = nullptr;
    ostrim::CFunctionLogger logger(
        [&](const std::string& text) {
            // fetch_add returns the previous value, so anything but 0 means that another call is
            // still inside.
            if (inside.fetch_add(1) != 0) overlapped = true;
            ++count;
            // Logs from within the logger's own function on the same thread, which would hang if
            // the logger guarded it with a lock that cannot be taken twice. The error function
            // leaves the inside counter alone, so nesting is not mistaken for an overlap.
            if (text == "again") self->Error("nested", std::runtime_error("n"));
            inside.fetch_sub(1);
        },
        [&](const std::string&, const std::exception&) { ++count; });
    self = &logger;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            // i = 0, 100, 200, 300 and 400 send "again", so each thread causes five nested errors.
            for (int i = 0; i < 500; ++i) logger.Info(i % 100 == 0 ? "again" : "x");
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_FALSE(overlapped);
    // Each thread contributes 500 messages and 5 nested errors, 4040 in total.
    EXPECT_EQ(count, 8 * (500 + 5));
}

}  // namespace
