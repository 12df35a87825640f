// Job sender parts: the challenge answer, the controller status reply, the key store.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/property_tree/json_parser.hpp>
#include <filesystem>
#include <fstream>

#include "print_fixture.h"
#include "printserver/jobstore/job_store_env.h"
#include "printserver/print/challenge_answer.h"
#include "printserver/print/job_sender.h"
#include "printserver/print/print_keys.h"
#include "tools/simpeers/wire.h"

namespace {

TEST(ChallengeAnswerTest, IsTheMd5OfChallengeAndKeyTheControllerChecks) {
    uint8_t challenge[kChallengeSize];
    for (int i = 0; i < kChallengeSize; ++i) challenge[i] = static_cast<uint8_t>(i * 37 + 5);
    const PrintKeys::Key key = PrintKeys::DefaultHandshakeKey();
    uint8_t answer[kChallengeAnswerSize];
    ChallengeAnswer(challenge, key.data(), answer);
    const auto want = sim::challenge_answer(challenge, sim::kDefaultHandshakeKey);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), answer));
    // All-zero challenge and key: the 54 bytes are digested as they are, zeros included.
    uint8_t zeros[kChallengeSize] = {};
    const uint8_t zeroKey[kChallengeKeySize] = {};
    ChallengeAnswer(zeros, zeroKey, answer);
    const auto zeroWant =
        sim::challenge_answer(zeros, std::string_view(reinterpret_cast<const char*>(zeroKey), 22));
    EXPECT_TRUE(std::equal(zeroWant.begin(), zeroWant.end(), answer));
}

TEST(ControllerStatusTest, ShortRepliesLeaveMissingFieldsZero) {
    ControllerStatus st;
    EXPECT_FALSE(ParseControllerStatus(nullptr, 0, st));
    const uint8_t one[1] = {9};
    ASSERT_TRUE(ParseControllerStatus(one, 1, st));
    EXPECT_EQ(st.state, 9);
    EXPECT_EQ(st.percent, 0);
    EXPECT_EQ(st.printedMm, 0u);
    std::vector<uint8_t> full(52, 0);
    full[0] = 8;
    full[39] = 77;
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
    void SetUp() override {
        dir_ = MakeTempDir("keys");
        path_ = (dir_ / PrintKeys::kFileName).string();
    }
    void TearDown() override {
        PrintKeys::ResetToDefaults();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    void Write(const std::string& handshake, const std::string& pass) {
        boost::property_tree::ptree t;
        t.put(PrintKeys::kHandshakeItem, handshake);
        t.put(PrintKeys::kPassThroughItem, pass);
        boost::property_tree::write_json(path_, t);
        ::chmod(path_.c_str(), 0644);
    }
    std::filesystem::path dir_;
    std::string path_;
};

TEST_F(KeyStoreTest, CreatesTheFileFromTheSimulatorDefaultsReadableByTheOwnerOnly) {
    ASSERT_TRUE(PrintKeys::Load(path_));
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(std::filesystem::exists(path_ + ".tmp"));
    const auto k = PrintKeys::HandshakeKey();
    EXPECT_EQ(std::string(k.begin(), k.end()), sim::kDefaultHandshakeKey);
    const auto p = PrintKeys::PassThroughKey();
    EXPECT_EQ(std::string(p.begin(), p.end()), sim::kDefaultPassThroughKey);
}

TEST_F(KeyStoreTest, SiteKeysAreReadAndTheModeTightened) {
    Write("abcdefghijklmnopqrstuv", "0123456789012345678901");
    ASSERT_TRUE(PrintKeys::Load(path_));
    const auto k = PrintKeys::HandshakeKey();
    EXPECT_EQ(std::string(k.begin(), k.end()), "abcdefghijklmnopqrstuv");
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(KeyStoreTest, AKeyOfTheWrongLengthIsRefusedAndNotLogged) {
    Write("shortkey", "0123456789012345678901");
    std::string logged;
    JobStoreEnv::SetLogSink([&](const char* line) { logged += line; });
    EXPECT_FALSE(PrintKeys::Load(path_));
    JobStoreEnv::SetLogSink(nullptr);
    EXPECT_NE(logged.find(PrintKeys::kHandshakeItem), std::string::npos);
    EXPECT_EQ(logged.find("shortkey"), std::string::npos);
    EXPECT_EQ(logged.find("0123456789"), std::string::npos);
    const auto k = PrintKeys::HandshakeKey();
    EXPECT_EQ(std::string(k.begin(), k.end()), sim::kDefaultHandshakeKey);
    const auto p = PrintKeys::PassThroughKey();
    EXPECT_EQ(std::string(p.begin(), p.end()), "0123456789012345678901");
}

}  // namespace
