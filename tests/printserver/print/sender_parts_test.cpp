// Job sender parts: the challenge answer, the controller status reply, the key store.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/property_tree/json_parser.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "print_fixture.h"
#include "printserver/jobstore/job_store_env.h"
#include "printserver/print/challenge_answer.h"
#include "printserver/print/job_sender.h"
#include "printserver/print/print_keys.h"
#include "tools/simpeers/wire.h"

namespace {

TEST(ChallengeAnswerTest, IsTheMd5OfChallengeAndKey) {
    // Known answers of MD5 over the 32 challenge bytes followed by the 22 key bytes.
    auto hex = [](const uint8_t* d) {
        // Each byte becomes two lowercase hex digits; the 3-byte buffer holds both digits and
        // snprintf's terminator.
        std::string out;
        char two[3];
        for (int i = 0; i < kChallengeAnswerSize; ++i) {
            std::snprintf(two, sizeof two, "%02x", d[i]);
            out += two;
        }
        return out;
    };
    uint8_t challenge[kChallengeSize];
    // The values wrap to 8 bits: i = 7 gives 264, stored as 8.
    for (int i = 0; i < kChallengeSize; ++i) challenge[i] = static_cast<uint8_t>(i * 37 + 5);
    const PrintKeys::Key key = PrintKeys::DefaultHandshakeKey();
    ASSERT_EQ(std::string(reinterpret_cast<const char*>(key.data()), kChallengeKeySize),
              "VarnoltHandshakeKey-22");
    uint8_t answer[kChallengeAnswerSize];
    // ChallengeAnswer writes kChallengeAnswerSize bytes into answer.
    ChallengeAnswer(challenge, key.data(), answer);
    EXPECT_EQ(hex(answer), "eea752938d1d7eafd1c1d0f4c81e8c52");
    // All-zero challenge and key: the 54 bytes are digested as they are, zeros included.
    uint8_t zeros[kChallengeSize] = {};
    const uint8_t zeroKey[kChallengeKeySize] = {};
    ChallengeAnswer(zeros, zeroKey, answer);
    EXPECT_EQ(hex(answer), "8910e6fc12f07a52b796eb55fbf3edda");
}

TEST(ControllerStatusTest, ShortRepliesLeaveMissingFieldsZero) {
    ControllerStatus st;
    // A null or empty reply is refused.
    EXPECT_FALSE(ParseControllerStatus(nullptr, 0, st));
    const uint8_t one[1] = {9};
    // A one-byte reply fills only the state and leaves every other field zero.
    ASSERT_TRUE(ParseControllerStatus(one, 1, st));
    EXPECT_EQ(st.state, 9);
    EXPECT_EQ(st.percent, 0);
    EXPECT_EQ(st.printedMm, 0u);
    std::vector<uint8_t> full(52, 0);
    full[0] = 8;
    // Byte 39 carries the percent.
    full[39] = 77;
    // Bytes 48 and 49 are read low byte first: 0x10 + 0x27 × 256 = 16 + 9984 = 10000.
    full[48] = 0x10;
    full[49] = 0x27;                                          // 10000 mm
    ASSERT_TRUE(ParseControllerStatus(full.data(), 51, st));  // one byte short of the length
    EXPECT_EQ(st.percent, 77);
    EXPECT_EQ(st.printedMm, 0u);
    ASSERT_TRUE(ParseControllerStatus(full.data(), 52, st));
    EXPECT_EQ(st.printedMm, 10000u);
}

class KeyStoreTest : public ::testing::Test {
  protected:
    // Each test gets its own directory, so the key file starts out absent.
    void SetUp() override {
        dir_ = MakeTempDir("keys");
        path_ = (dir_ / PrintKeys::kFileName).string();
    }
    void TearDown() override {
        // PrintKeys holds process-wide keys; resetting them keeps keys loaded by one test from
        // reaching the next.
        PrintKeys::ResetToDefaults();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    void Write(const std::string& handshake, const std::string& pass) {
        boost::property_tree::ptree t;
        t.put(PrintKeys::kHandshakeItem, handshake);
        t.put(PrintKeys::kPassThroughItem, pass);
        // The file is written as JSON with both items and given mode 0644, so Load can be checked
        // for tightening it to 0600.
        boost::property_tree::write_json(path_, t);
        ::chmod(path_.c_str(), 0644);
    }
    std::filesystem::path dir_;
    std::string path_;
};

TEST_F(KeyStoreTest, CreatesTheFileFromTheSimulatorDefaultsReadableByTheOwnerOnly) {
    // With no file present, Load writes one holding the defaults.
    ASSERT_TRUE(PrintKeys::Load(path_));
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // No temporary file may be left behind.
    EXPECT_FALSE(std::filesystem::exists(path_ + ".tmp"));
    const auto k = PrintKeys::HandshakeKey();
    EXPECT_EQ(std::string(k.begin(), k.end()), sim::kDefaultHandshakeKey);
    const auto p = PrintKeys::PassThroughKey();
    EXPECT_EQ(std::string(p.begin(), p.end()), sim::kDefaultPassThroughKey);
    EXPECT_TRUE(PrintKeys::UsingDefaults());
}

TEST_F(KeyStoreTest, SiteKeysAreReadAndTheModeTightened) {
    Write("abcdefghijklmnopqrstuv", std::string(sim::kDefaultPassThroughKey));
    ASSERT_TRUE(PrintKeys::Load(path_));
    EXPECT_TRUE(PrintKeys::UsingDefaults());  // one default key is still a shared key
    // Only when both keys differ from the defaults does UsingDefaults turn false.
    Write("abcdefghijklmnopqrstuv", "0123456789012345678901");
    ASSERT_TRUE(PrintKeys::Load(path_));
    EXPECT_FALSE(PrintKeys::UsingDefaults());
    const auto k = PrintKeys::HandshakeKey();
    EXPECT_EQ(std::string(k.begin(), k.end()), "abcdefghijklmnopqrstuv");
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(KeyStoreTest, AKeyOfTheWrongLengthIsRefusedAndNotLogged) {
    Write("shortkey", "0123456789012345678901");
    std::string logged;
    // The captured log must name the bad item but contain neither key value.
    JobStoreEnv::SetLogSink([&](const char* line) { logged += line; });
    EXPECT_FALSE(PrintKeys::Load(path_));
    // The sink is cleared before the checks, so no later log line reaches the lambda, which refers
    // to the local logged.
    JobStoreEnv::SetLogSink(nullptr);
    EXPECT_NE(logged.find(PrintKeys::kHandshakeItem), std::string::npos);
    EXPECT_EQ(logged.find("shortkey"), std::string::npos);
    EXPECT_EQ(logged.find("0123456789"), std::string::npos);
    EXPECT_NE(PrintKeys::Problem().find(PrintKeys::kHandshakeItem), std::string::npos)
        << PrintKeys::Problem();
    // The problem text names the item but must not carry the rejected key value.
    EXPECT_EQ(PrintKeys::Problem().find("shortkey"), std::string::npos);
    // Nothing of a file that cannot be used is taken: the keys in use stay as they were.
    const auto k = PrintKeys::HandshakeKey();
    EXPECT_EQ(std::string(k.begin(), k.end()), sim::kDefaultHandshakeKey);
    const auto p = PrintKeys::PassThroughKey();
    EXPECT_EQ(std::string(p.begin(), p.end()), sim::kDefaultPassThroughKey);
}

}  // namespace
