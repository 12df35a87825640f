// Accounts and access levels: the two account files and the log-in checks.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "app_fixture.h"
#include "frameworklib/app/zrf_app_internal.h"

namespace {

// Creates a fresh ZRFapp in each test's temporary folder, so admins.dat and users.dat start out
// absent.
class Accounts : public apptest::InTempDir {
  protected:
    void SetUp() override {
        InTempDir::SetUp();
        app_ = std::make_unique<ZRFapp>();
    }
    void TearDown() override {
        // The app object is destroyed before the folder is removed and the old working directory
        // restored.
        app_.reset();
        InTempDir::TearDown();
    }
    std::unique_ptr<ZRFapp> app_;
};

TEST_F(Accounts, RecordLayoutAndStoredLevels) {
    // The first argument chooses the table: 1 writes to admins.dat and 0 to users.dat. Each record
    // takes 64 bytes.
    ASSERT_EQ(app_->AddUser(1, "boss", "secret", "secret", 3), 0);
    ASSERT_EQ(app_->AddUser(0, "op", "abc", "abc", 1), 0);
    const std::string admins = ReadFile("admins.dat");
    const std::string users = ReadFile("users.dat");
    ASSERT_EQ(admins.size(), 64u);
    ASSERT_EQ(users.size(), 64u);
    EXPECT_STREQ(admins.c_str(), "boss");
    EXPECT_EQ(admins[62], 6);  // password length
    EXPECT_EQ(admins[63], 2);  // administrators store the level minus one
    EXPECT_EQ(users[63], 1);
    // The password is not kept in the clear.
    EXPECT_EQ(admins.find("secret"), std::string::npos);

    // A record read back gives the same fields.
    ZRFaccount a = ZRFaccount::Parse(reinterpret_cast<const uint8_t*>(admins.data()));
    uint8_t again[64];
    a.Serialize(again);
    EXPECT_EQ(std::memcmp(again, admins.data(), 64), 0);
}

// With matchName false, CheckUser searches every record by password and writes the owner's name
// into the buffer. With true, it checks only the named account. It returns the level, or 0 with
// the name left unchanged.
TEST_F(Accounts, CheckUserCases) {
    ASSERT_EQ(app_->AddUser(0, "user1", "same", "same", 2), 0);
    ASSERT_EQ(app_->AddUser(1, "admin1", "same", "same", 4), 0);
    ASSERT_EQ(app_->AddUser(1, "admin2", "same", "same", 5), 0);
    ASSERT_EQ(app_->AddUser(1, "boss", "secret", "secret", 3), 0);
    ASSERT_EQ(app_->AddUser(0, "solo", "mine", "mine", 1), 0);

    struct Case {
        const char* name;  // "" asks whose account it was
        const char* password;
        bool matchName;
        int level;
        const char* nameAfter;
    } cases[] = {
        {"", "secret", false, 3, "boss"},     // stored 2, checked 3
        {"", "same", false, 4, "admin1"},     // administrators beat users; first in file wins
        {"user1", "same", true, 2, "user1"},  // the name picks the user
        {"admin2", "same", true, 5, "admin2"},
        {"boss", "same", true, 0, "boss"},        // right password of another account
        {"nobody", "secret", true, 0, "nobody"},  // wrong name
        {"", "mine", false, 1, "solo"},
        {"", "wrong", false, 0, ""},
        {"", "", false, 0, ""},
        {"", "0123456789012345678901234567890", false, 0, ""},  // longer than a record holds
    };
    for (const Case& c : cases) {
        char name[32];
        // CheckUser writes into the name, so each case gets its own writable 32-byte copy.
        std::snprintf(name, sizeof(name), "%s", c.name);
        EXPECT_EQ(app_->CheckUser(name, c.password, c.matchName), c.level) << c.name << "/" << c.password;
        EXPECT_STREQ(name, c.nameAfter) << c.password;
    }
}

TEST_F(Accounts, EveryGuessCostsTheSameWork) {
    ASSERT_EQ(app_->AddUser(0, "op", "abc", "abc", 1), 0);
    ASSERT_EQ(app_->AddUser(1, "boss", "secret", "secret", 3), 0);
    // Wrong length, right length, another account's name, the right one: one hash per record each.
    struct Case {
        const char* name;
        const char* password;
        bool matchName;
    } cases[] = {{"", "x", false},        {"", "secreX", false}, {"", "secret", false},
                 {"nobody", "abc", true}, {"boss", "abc", true}, {"boss", "secret", true}};
    for (const Case& c : cases) {
        char name[32];
        std::snprintf(name, sizeof(name), "%s", c.name);
        const uint64_t before = ZRFappPasswordHashes();
        app_->CheckUser(name, c.password, c.matchName);
        // Two records are stored, so every check must add exactly two hashes, whether or not it
        // matches.
        EXPECT_EQ(ZRFappPasswordHashes() - before, 2u) << c.name << "/" << c.password;
    }
}

TEST_F(Accounts, AccountFilesAreForTheOwnerOnly) {
    // The files start out readable by others, and the update must leave both account files at mode
    // 0600.
    WriteFile("admins.dat", "");
    ::chmod("admins.dat", 0644);
    WriteFile("admins.dat.tmp", "");  // left by an interrupted write
    ::chmod("admins.dat.tmp", 0644);
    ASSERT_EQ(app_->AddUser(0, "op", "abc", "abc", 1), 0);
    for (const char* file : {"admins.dat", "users.dat"}) {
        struct stat st {};
        ASSERT_EQ(::stat(file, &st), 0) << file;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
    }
}

TEST_F(Accounts, AddUserRefusalsChangeNothing) {
    ASSERT_EQ(app_->AddUser(0, "anna", "pw", "pw", 1), 0);
    const std::string before = ReadFile("users.dat");
    // A name already used in either table gives -1. A mismatched confirmation gives -3. A
    // 32-character name or a 31-character password gives -4.
    EXPECT_EQ(app_->AddUser(1, "anna", "x", "x", 3), -1);                          // taken in the other table
    EXPECT_EQ(app_->AddUser(0, "bert", "one", "two", 1), -3);                      // confirmation differs
    EXPECT_EQ(app_->AddUser(0, std::string(32, 'n').c_str(), "pw", "pw", 1), -4);  // name too long
    EXPECT_EQ(app_->AddUser(0, "carl", std::string(31, 'p').c_str(), std::string(31, 'p').c_str(), 1), -4);
    EXPECT_EQ(app_->AddUser(7, "dora", "pw", "pw", 1), 0);  // unknown kind: nothing added
    // Every refused or ignored call must leave users.dat as it was and admins.dat missing or
    // empty.
    EXPECT_EQ(ReadFile("users.dat"), before);
    EXPECT_FALSE(std::filesystem::exists("admins.dat") && ReadFile("admins.dat").size() > 0);
    EXPECT_FALSE(app_->UserExists("dora"));

    // The registry's texts of the account results.
    ZRFerrorEntry q;
    for (auto [code, text] : {std::pair{-1, "<Username already taken>"},
                              std::pair{-2, "<Duplicated password>"}, std::pair{-3, "<Password mismatch>"}}) {
        q.code = code;
        std::unique_ptr<ZRFerror> e(app_->FormatError(&q, false));
        EXPECT_STREQ(e->message, text);
        EXPECT_STREQ(e->codeText, "");
        // Each of the three result codes has a registered message, an empty code text and flags
        // equal to 32.
        EXPECT_EQ(e->flags, 32);
    }
}

TEST_F(Accounts, RemoveKeepsOrderAndShrinksTheFile) {
    for (const char* n : {"u1", "u2", "u3"}) ASSERT_EQ(app_->AddUser(0, n, n, n, 1), 0);
    // Three 64-byte records make 192 bytes. After one removal the file shrinks to 128 and the
    // remaining records keep their order.
    ASSERT_EQ(ReadFile("users.dat").size(), 192u);
    EXPECT_TRUE(app_->RemoveUser("u1"));
    EXPECT_FALSE(app_->RemoveUser("u1"));
    EXPECT_EQ(ReadFile("users.dat").size(), 128u);
    char name[32];
    int level = 0;
    ASSERT_TRUE(app_->GetAccount(0, 0, name, &level));
    EXPECT_STREQ(name, "u2");
    ASSERT_TRUE(app_->GetAccount(0, 1, name, &level));
    EXPECT_STREQ(name, "u3");
    // GetAccount returns false for an index past the end of the table.
    EXPECT_FALSE(app_->GetAccount(0, 2, name, &level));
}

TEST_F(Accounts, FindSetPasswordAndReload) {
    ASSERT_EQ(app_->AddUser(1, "root", "old", "old", 4), 0);
    int list = -1;
    ASSERT_NE(app_->FindUser("root", &list), nullptr);
    // FindUser reports list 1, the administrator table, for an account added with kind 1.
    EXPECT_EQ(list, 1);
    EXPECT_TRUE(app_->SetPassword("root", "new"));
    EXPECT_FALSE(app_->SetPassword("ghost", "new"));
    char name[32] = "";
    EXPECT_EQ(app_->CheckUser(name, "old", false), 0);
    EXPECT_EQ(app_->CheckUser(name, "new", false), 4);

    // Another object loading the files knows the same accounts.
    std::filesystem::copy_file("admins.dat", "saved_admins.dat");
    app_.reset();
    app_ = std::make_unique<ZRFapp>();
    // Only the administrator file is loaded here. The stored account comes back with the level it
    // was added with.
    EXPECT_TRUE(app_->LoadUsers("saved_admins.dat", nullptr));
    int level = 0;
    ASSERT_TRUE(app_->GetAccount(1, 0, name, &level));
    EXPECT_STREQ(name, "root");
    EXPECT_EQ(level, 4);
}

TEST_F(Accounts, ChangesAndChecksFromSeveralThreads) {
    ASSERT_EQ(app_->AddUser(0, "steady", "pw", "pw", 1), 0);
    // Adding and removing accounts on another thread must not disturb the checks of an account
    // that stays, and the user table must end up with only that account.
    std::thread writer([this] {
        for (int i = 0; i < 20; ++i) {
            std::string n = "tmp" + std::to_string(i);
            app_->AddUser(0, n.c_str(), "x", "x", 1);
            app_->RemoveUser(n.c_str());
        }
    });
    for (int i = 0; i < 50; ++i) {
        char name[32] = "steady";
        EXPECT_EQ(app_->CheckUser(name, "pw", true), 1);
    }
    writer.join();
    EXPECT_EQ(app_->GetAccountCount(0), 1);
}

TEST(AccountScramble, LettersAndDistinctBytes) {
    uint8_t a[8], b[8];
    // With true the output bytes are all lowercase letters. With false, inputs that share a prefix
    // give equal prefix bytes, and a different last character gives a different last byte.
    ZRFapp::ScrambleText("20261212", a, 8, true);
    for (uint8_t c : a) EXPECT_TRUE(c >= 'a' && c <= 'z');
    ZRFapp::ScrambleText("abc", a, 3, false);
    ZRFapp::ScrambleText("abd", b, 3, false);
    EXPECT_EQ(std::memcmp(a, b, 2), 0);
    EXPECT_NE(a[2], b[2]);
    EXPECT_STREQ(ZRFapp::AccessLevelName(4), "ZR-Admin");
}

}  // namespace
