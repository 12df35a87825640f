#include "platform/os/file_owner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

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

// A file replaced keeps its mode, and its owner where the writer may give it; a new one is the
// writer's; a secret's file is its owner's alone. Run as root in a folder of another user, the
// writer acts as that user: what it makes there is that user's, and it gives no file away.
TEST(FileOwner, AFileWrittenInPlaceKeepsWhatItsOwnerHad) {
    const bool root = ::geteuid() == 0;
    const uid_t other = root ? 4321 : ::geteuid();
    const gid_t otherGroup = root ? 4322 : ::getegid();
    for (const bool ownFolder : {false, true}) {
        if (ownFolder && !root) continue;  // root in a folder of its own: a third owner's file kept
        SCOPED_TRACE(ownFolder ? "root in its own folder" : "in another user's folder");
        const fs::path folder =
            fs::temp_directory_path() / ("vn_owner_" + std::to_string(::getpid()) + (ownFolder ? "r" : "o"));
        fs::remove_all(folder);
        fs::create_directories(folder);
        if (root && !ownFolder) {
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
        const uid_t writer = ownFolder ? 0 : other;
        const gid_t writerGroup = ownFolder ? 0 : otherGroup;
        const bool keepsThirdOwner = root && ownFolder;
        struct Case {
            const char* name;
            fs::path target;
            mode_t newMode;
            bool secret;
            Written want;
        } const cases[] = {
            {"replaced", kept, 0644, false,
             {keepsThirdOwner ? 1234u : writer, keepsThirdOwner ? 1235u : writerGroup, 0640}},
            {"new", folder / "ZRF.par", 0644, false, {writer, writerGroup, 0644}},
            {"secret replaced", kept, 0644, true,
             {keepsThirdOwner ? 1234u : writer, keepsThirdOwner ? 1235u : writerGroup, 0600}},
            {"secret new", folder / "admins.dat", 0644, true, {writer, writerGroup, 0600}},
        };
        // In a thread of its own: acting as the folder's owner holds for the thread that asked
        // (and the threads it starts), as it does for the program's first thread.
        std::thread([&] {
            EXPECT_EQ(platform::ActAsOwnerOf(folder.c_str()), root && !ownFolder);
            for (const Case& c : cases) {
                const Written got = WriteInPlace(c.target, c.newMode, c.secret);
                EXPECT_EQ(got.uid, c.want.uid) << c.name;
                EXPECT_EQ(got.gid, c.want.gid) << c.name;
                EXPECT_EQ(got.mode, c.want.mode) << c.name;
            }
        }).join();
        fs::remove_all(folder);
    }
}

}  // namespace
