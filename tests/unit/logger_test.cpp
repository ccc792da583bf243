/*
 * Checks what becomes of a message on its way to the log: the line layout and timestamp, the level
 * threshold, the escaping of control characters and the masking of secrets in JSON. Tests that
 * write install a sink that gathers lines in a vector, and read it as soon as the logging call
 * returns. The sink, the on/off switch and the threshold are shared by the whole process, so
 * whatever a test changes has to be put back, by the fixture's TearDown or by the test itself. The
 * formatter, the redactors and the escaping function are also called directly, with no sink.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "core/LogThreshold.h"
#include "core/Redact.h"
#include "core/VemLogManager.h"
#include "platform/SystemLog.h"

namespace zelqa {
namespace {

class CapturedLog : public ::testing::Test {
protected:
    // The sink gets a view, so each line is copied into a string of its own. The lambda holds this
    // fixture's address and must be removed before the fixture goes away.
    void SetUp() override {
        SystemLog::setSinkForTesting([this](std::string_view l) { lines.emplace_back(l); });
    }
    // Runs even when an ASSERT has ended the test early. Without it a later log call would write
    // into a destroyed vector, and a test that turned logging off would silence the tests after
    // it.
    void TearDown() override {
        SystemLog::setSinkForTesting({});
        VemLogManager::isEnabled = true;
    }
    std::vector<std::string> lines;
};

// The layout is time, file:function:[line], [level] and message. The file loses its directories
// and its last extension only.
TEST(LoggerFormat, LinesFollowTheFixedLayout) {
    struct Case {
        std::string_view message, file, function;
        int line;
        VemLogLevel level;
        std::string_view expected;
    };
    // The rows cover the edges: "x.tar.gz" becomes "x.tar", "Makefile" has no extension to lose,
    // an empty message leaves the space after the level at the line's end, and percent signs pass
    // through unread.
    const Case cases[] = {
        {"version:0,fragment:0", "/src/NIO/TunnelServerNIOSession.swift", "analysisPacket(buffer:)", 869,
         VemLogLevel::INFO,
         "2023-05-04 09:12:30 TunnelServerNIOSession:analysisPacket(buffer:):[869] [INFO] "
         "version:0,fragment:0"},
        {"", "a/b/c.cpp", "f", 1, VemLogLevel::DEBUG, "2023-05-04 09:12:30 c:f:[1] [DEBUG] "},
        {"100% %s %n", "x.tar.gz", "g", 2, VemLogLevel::FATAL,
         "2023-05-04 09:12:30 x.tar:g:[2] [FATAL] 100% %s %n"},
        {"m", "/p/Makefile", "h", 3, VemLogLevel::WARN, "2023-05-04 09:12:30 Makefile:h:[3] [WARN] m"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(
            VemLogManager::formatLine("2023-05-04 09:12:30", c.message, c.level, c.file, c.function, c.line),
            c.expected);
}

TEST(LoggerFormat, TimestampIsTheLocalTimeWithTheFixedWidth) {
    // Works out the expected text independently with the C library; the pattern gives 10 + 1 + 8 =
    // 19 characters, the width asserted below.
    const auto localText = [](std::time_t t) {
        std::tm local{};
        localtime_r(&t, &local);
        char buf[32];
        std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
        return std::string(buf);
    };
    // Twice: the second comes from the per-second cache.
    for (int i = 0; i < 2; ++i) {
        // The second may change while the call runs, so the clock is read on both sides and either
        // reading is accepted.
        const std::time_t before = std::time(nullptr);
        const std::string ts = VemLogManager::timestampNow();
        const std::time_t after = std::time(nullptr);
        ASSERT_EQ(ts.size(), 19u);
        EXPECT_TRUE(ts == localText(before) || ts == localText(after)) << ts;
    }
}

// Matching is case-sensitive, and unknown or empty text gives no level instead of a default one.
TEST(LoggerFormat, LevelsFromTextAreExact) {
    EXPECT_EQ(vemLogLevelFromString("ERROR"), VemLogLevel::ERROR);
    EXPECT_EQ(vemLogLevelFromString("error"), std::nullopt);
    EXPECT_EQ(vemLogLevelFromString(""), std::nullopt);
    EXPECT_EQ(toString(VemLogLevel::FATAL), "FATAL");
}

// The message holds %d with no argument to fill it, so it would come out changed if it were ever
// used as a format string.
TEST_F(CapturedLog, WritesOneVerbatimLinePerCall) {
    ZLOG(ERROR, "50% done %d");
    ASSERT_EQ(lines.size(), 1u);
    // TestBody is the method GoogleTest puts a test's body in. The line number is left unchecked,
    // so edits above don't break the test.
    EXPECT_NE(lines[0].find("logger_test:TestBody:["), std::string::npos) << lines[0];
    EXPECT_TRUE(lines[0].ends_with("] [ERROR] 50% done %d")) << lines[0];
}

// Both ways in, the macro and the direct call, must obey the switch, even at the highest level.
TEST_F(CapturedLog, SwitchOffWritesNothing) {
    VemLogManager::isEnabled = false;
    ZLOG(FATAL, "never");
    VemLogManager::log("never", VemLogLevel::FATAL, "f", "g", 1);
    EXPECT_TRUE(lines.empty());
}

// An empty optional is written as nil, a filled one as its value, and JSON as compact text.
TEST_F(CapturedLog, NonTextValuesAreDescribed) {
    ZLOG(DEBUG, std::optional<int>{});
    ZLOG(DEBUG, std::optional<std::string>{"x"});
    // The extra parentheses are needed: the preprocessor doesn't treat braces as grouping and
    // would split the argument at the comma.
    ZLOG(DEBUG, (nlohmann::json{{"a", 1}}));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0].ends_with("] nil"));
    EXPECT_TRUE(lines[1].ends_with("] x"));
    EXPECT_TRUE(lines[2].ends_with(R"(] {"a":1})"));
}

// The routine trace is left out of a user's log unless asked for; a test's capture sees it all.
TEST(LogThreshold, LevelsBelowTheThresholdAreLeftOut) {
    // This test doesn't use the fixture, so it keeps the old threshold and has to restore it
    // itself.
    const VemLogLevel before = logThreshold();
    struct Case {
        VemLogLevel threshold, level;
        bool written;
    };
    // A level equal to the threshold is written; only those below it are left out.
    const Case cases[] = {
        {VemLogLevel::INFO, VemLogLevel::DEBUG, false}, {VemLogLevel::INFO, VemLogLevel::INFO, true},
        {VemLogLevel::INFO, VemLogLevel::WARN, true},   {VemLogLevel::DEBUG, VemLogLevel::DEBUG, true},
        {VemLogLevel::ERROR, VemLogLevel::WARN, false}, {VemLogLevel::ERROR, VemLogLevel::FATAL, true},
    };
    for (const auto& c : cases) {
        setLogThreshold(c.threshold);
        EXPECT_EQ(logWrites(c.level), c.written) << toString(c.level) << " under " << toString(c.threshold);
    }
    // Under INFO the check above says DEBUG is not written, yet the line below must still reach
    // the capturing sink.
    setLogThreshold(VemLogLevel::INFO);
    std::vector<std::string> lines;
    SystemLog::setSinkForTesting([&](std::string_view l) { lines.emplace_back(l); });
    ZLOG(DEBUG, "trace");
    // The sink is removed and the threshold restored before the ASSERT, which returns on failure
    // and would otherwise leave a sink pointing at a dead local vector.
    SystemLog::setSinkForTesting({});
    setLogThreshold(before);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("[DEBUG] trace")) << lines[0];
}

// What another program printed (gsettings' warning from dconf, a blank line before and a line end
// after) is one line, without an escaped line end at its end.
TEST_F(CapturedLog, LineEndsAroundAMessageAreDropped) {
    ZLOG(INFO, "\n(gsettings:4711): dconf-WARNING **: 10:00:00.000: failed to commit changes\r\n\n");
    // Only the line end after "second" is dropped; the one in the middle belongs to the message
    // and is written as a backslash and an n.
    ZLOG(INFO, "first\nsecond\n");
    // With nothing but line ends the message becomes empty, but the call still yields its line,
    // hence three in all.
    ZLOG(INFO, "\n\n");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0].ends_with(
        "] [INFO] (gsettings:4711): dconf-WARNING **: 10:00:00.000: failed to commit changes"))
        << lines[0];
    EXPECT_TRUE(lines[1].ends_with("] [INFO] first\\nsecond")) << lines[1];
    EXPECT_TRUE(lines[2].ends_with("] [INFO] ")) << lines[2];
}

// A line without a level carries the time and its origin as every other line does, and never the
// path of the machine the program was built on.
TEST_F(CapturedLog, PlainLinesCarryTheTimeAndTheSourceFileName) {
    // Holds the number of the line right after it, so the macro call must stay directly below.
    const int line = __LINE__ + 1;
    ZLOG_PLAIN(" 开启utun provider 52764 会话成功");
    SystemLog::writePlain("[WARN] 该路由不合规: 10.0.0.0/33", "/home/builder/src/core/RouteLists.cpp", 25);
    ASSERT_EQ(lines.size(), 2u);
    const std::regex stamped(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [A-Za-z_]+:\[\d+\] .+)");
    for (const auto& l : lines) {
        EXPECT_TRUE(std::regex_match(l, stamped)) << l;
        // The stamp and its space fill positions 0 to 19, so the search starts at the file name.
        // In the second line the first slash must be the one in "/33"; the first line has none,
        // and both searches give npos.
        EXPECT_EQ(l.find('/', 20), l.find("/33")) << "no source path: " << l;
    }
    EXPECT_TRUE(
        lines[0].ends_with(" logger_test:[" + std::to_string(line) + "] 开启utun provider 52764 会话成功"))
        << lines[0];
    EXPECT_TRUE(lines[1].ends_with(" RouteLists:[25] [WARN] 该路由不合规: 10.0.0.0/33")) << lines[1];
}

// Key names match in any letter case, and the value is replaced whole whatever its kind: text, the
// number under "code" or the boolean under "multiauth".
TEST(Redaction, SecretValuesAreReplacedAtAnyDepth) {
    const auto in = nlohmann::json::parse(R"({
        "result": 100, "command": "obtain",
        "content": {"accesskey": "A1", "RefreshKey": "R1", "user": "alice",
                    "list": [{"token": "t", "name": "n"}, {"sharedkey": {"deep": 1}}],
                    "password": "p", "code": 12345678, "multiauth": true, "crt": "PEM", "key": "PEM"}})");
    const auto out = redactSecrets(in);
    const auto& c = out["content"];
    for (const char* k : {"accesskey", "RefreshKey", "password", "code", "multiauth", "crt", "key"})
        EXPECT_EQ(c[k], "***") << k;
    EXPECT_EQ(c["list"][0]["token"], "***");
    EXPECT_EQ(c["list"][0]["name"], "n");
    // The value here is an object, and it is masked as a unit instead of being searched for secret
    // keys inside.
    EXPECT_EQ(c["list"][1]["sharedkey"], "***");
    EXPECT_EQ(c["user"], "alice");
    EXPECT_EQ(out["result"], 100);
    EXPECT_EQ(out["command"], "obtain");
}

TEST_F(CapturedLog, OutsideTextCannotForgeOrCutALine) {
    // A SOCKS5 domain name as a hostile client sends it: a line end and a forged line, then a NUL.
    static constexpr char kDomain[] =
        "evil.example\n2026-01-01 00:00:00 x:y:[1] [INFO] forged\0tail\r\t\x1b\x7f";
    // The length comes from the array, less the closing NUL. Built from the pointer alone, the
    // string would stop at the NUL in the middle and lose the tail.
    const std::string domain(kDomain, sizeof kDomain - 1);
    ZLOG(INFO, "socks5 connect " + domain);
    // Writes without the macro, to show that the escaping also covers text handed straight to the
    // sink's entry point.
    SystemLog::write(std::string("raw ") + domain);
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& l : lines) {
        // The explicit length of 6 keeps the NUL among the characters searched for; without it the
        // set would end after the carriage return.
        EXPECT_EQ(l.find_first_of(std::string("\n\r\0\t\x1b\x7f", 6)), std::string::npos) << l;
        EXPECT_TRUE(
            l.ends_with("evil.example\\n2026-01-01 00:00:00 x:y:[1] [INFO] forged\\0tail\\r\\t\\x1b\\x7f"))
            << l;
    }
    // A backslash already in the text is not doubled and UTF-8 text stays as it is. In the next
    // check the byte 0xff stays too, while 0x01 and 0x1f are escaped.
    EXPECT_EQ(escapeControlCharacters("plain 中文 \\n stays"), "plain 中文 \\n stays");
    EXPECT_EQ(escapeControlCharacters(std::string("\x01\x1f\xff", 3)), "\\x01\\x1f\xff");
}

TEST(Redaction, GatewaySessionIdsAreSecret) {
    const auto reply = nlohmann::json::parse(
        R"({"result":100,"comment":"ok","command":"online","content":{"sessionid":"gs-123","SessionId":"x"}})");
    const std::string line = redactSecrets(reply).dump();
    // Searches the whole dumped text for the value itself, so it would be found under any key.
    EXPECT_EQ(line.find("gs-123"), std::string::npos) << line;
    EXPECT_EQ(redactSecrets(reply)["content"]["SessionId"], "***");
    EXPECT_EQ(redactSecrets(reply)["command"], "online");
}

// Text that can't be parsed is replaced by its length: "password=hunter2" is 8 + 1 + 7 = 16 bytes.
// Parsed text comes back with its keys sorted, as nlohmann::json keeps them, so "a" precedes
// "password". The key test compares whole names, which is why "keyboard" is not secret.
TEST(Redaction, TextThatIsNotJsonIsNeverEchoed) {
    EXPECT_EQ(redactSecretsText("password=hunter2"), "<16 bytes, not JSON>");
    EXPECT_EQ(redactSecretsText(R"({"password":"hunter2","a":"b"})"), R"({"a":"b","password":"***"})");
    EXPECT_FALSE(isSecretKey("keyboard"));
    EXPECT_TRUE(isSecretKey("KEY"));
}

}  // namespace
}  // namespace zelqa
