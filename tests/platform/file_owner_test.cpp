#include "platform/os/file_owner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

struct Written {
    uid_t uid;
    gid_t gid;
    mode_t mode;
};

// Writes `target` as the program does (a temporary file given its owner and mode, then renamed).
Written WriteInPlace(const fs::path& target, mode_t newMode, bool secret) {
    const std::string temp = target.string() + ".tmp";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(platform::TakeOwnerAndModeOf(fd, target.string(), newMode, secret));
    EXPECT_EQ(::write(fd, "x\n", 2), 2);
    ::close(fd);
    EXPECT_EQ(::rename(temp.c_str(), target.c_str()), 0);
    struct stat st {};
    EXPECT_EQ(::stat(target.c_str(), &st), 0);
    return {st.st_uid, st.st_gid, static_cast<mode_t>(st.st_mode & 07777)};
}

// Run as root in a folder of another user: a file replaced keeps its owner and mode, a new one
// takes the folder's owner, a secret's file is its owner's alone. Run as anyone else: modes
// are kept the same way and the files are the writer's own.
TEST(FileOwner, AFileWrittenInPlaceKeepsWhatItsOwnerHad) {
    const fs::path folder = fs::temp_directory_path() / ("vn_owner_" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    const bool root = ::geteuid() == 0;
    const uid_t other = root ? 4321 : ::geteuid();
    const gid_t otherGroup = root ? 4322 : ::getegid();
    if (root) {
        ASSERT_EQ(::chown(folder.c_str(), other, otherGroup), 0);
    }

    const fs::path kept = folder / "Settings.par";
    {
        const int fd = ::open(kept.c_str(), O_WRONLY | O_CREAT, 0640);
        ASSERT_GE(fd, 0);
        ::fchmod(fd, 0640);
        if (root) {
            ASSERT_EQ(::fchown(fd, 1234, 1235), 0);
        }
        ::close(fd);
    }
    struct Case {
        const char* name;
        fs::path target;
        mode_t newMode;
        bool secret;
        Written want;
    } const cases[] = {
        {"replaced", kept, 0644, false, {root ? 1234u : other, root ? 1235u : otherGroup, 0640}},
        {"new", folder / "ZRF.par", 0644, false, {other, otherGroup, 0644}},
        {"secret replaced", kept, 0644, true, {root ? 1234u : other, root ? 1235u : otherGroup, 0600}},
        {"secret new", folder / "admins.dat", 0644, true, {other, otherGroup, 0600}},
    };
    for (const Case& c : cases) {
        const Written got = WriteInPlace(c.target, c.newMode, c.secret);
        EXPECT_EQ(got.uid, c.want.uid) << c.name;
        EXPECT_EQ(got.gid, c.want.gid) << c.name;
        EXPECT_EQ(got.mode, c.want.mode) << c.name;
    }
    fs::remove_all(folder);
}

}  // namespace
