/*
 * Tests the zr::filesystem wrappers, which report failure through return values and neutral
 * results instead of throwing, and which map Windows-style drive paths onto host folders. Each
 * test gets a folder named from the process id under the temp path, cleared of leftovers first,
 * and drive D is mapped to its "d" subfolder through platform::set_drive_root. TearDown unmaps the
 * drive before removing the folder. The cases cover drive letters and letter case, ".." held at a
 * drive's root, whole-component subpath tests, parents-first listing and walking, and the guard
 * that restores the current path.
 */
#include "corelib/filesystem/filesystem.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/property_tree/ptree.hpp>
#include <fstream>
#include <functional>
#include <stdexcept>

#include "corelib/io/json_manager.h"
#include "platform/os/paths.h"

namespace zfs = zr::filesystem;
namespace bfs = boost::filesystem;

namespace {

class FileSystem : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps parallel runs apart, and remove_all clears a folder left by an
        // earlier run with the same id.
        root_ = bfs::temp_directory_path() / ("vn_zfs_" + std::to_string(::getpid()));
        bfs::remove_all(root_);
        bfs::create_directories(root_);
        platform::set_drive_root('D', (root_ / "d").string());
    }
    void TearDown() override {
        platform::set_drive_root('D', "");
        bfs::remove_all(root_);
    }
    // The temporary stream closes at the end of the statement, so the file is complete when touch
    // returns.
    void touch(const bfs::path& p, const std::string& text = "x") { std::ofstream(p.string()) << text; }
    bfs::path root_;
};

TEST_F(FileSystem, CreatesTreesLevelByLevel) {
    const bfs::path deep = root_ / "a" / "b" / "c";
    EXPECT_TRUE(zfs::create_directory_tree(deep));
    EXPECT_TRUE(zfs::is_directory(deep));
    // create_directory_tree counts a tree that already exists as success, while create_directories
    // returns true only when it made something.
    EXPECT_TRUE(zfs::create_directory_tree(deep));  // all there: still true
    EXPECT_FALSE(zfs::create_directories(deep));    // nothing created
    touch(root_ / "file");
    // A plain file in the path makes both calls fail.
    EXPECT_FALSE(zfs::create_directory_tree(root_ / "file" / "sub"));
    EXPECT_FALSE(zfs::create_directories(root_ / "file" / "sub"));

    // Windows-style paths go through the drive map.
    EXPECT_TRUE(zfs::create_directory_tree("D:\\Varnolt\\data"));
    EXPECT_TRUE(bfs::is_directory(root_ / "d" / "Varnolt" / "data"));
    // The drive letter and the folder names match whatever their case: "d:/varnolt/DATA" finds the
    // folder made as "D:\Varnolt\data". An unmapped letter such as Q gives false.
    EXPECT_TRUE(zfs::exists("d:/varnolt/DATA"));
    EXPECT_FALSE(zfs::exists("Q:\\nothing\\here"));
}

TEST_F(FileSystem, NeutralResultsInsteadOfErrors) {
    const bfs::path f = root_ / "f.txt";
    // Removing a missing file gives false, but remove_all of a missing path gives true.
    EXPECT_FALSE(zfs::remove(f));
    EXPECT_TRUE(zfs::remove_all(root_ / "missing"));
    touch(f);
    EXPECT_TRUE(zfs::is_regular_file(f));
    EXPECT_FALSE(zfs::is_directory(f));
    bfs::copy_options skip = bfs::copy_options::skip_existing;
    // With skip_existing a copy onto an existing target is skipped and still counts as success;
    // with none it fails.
    EXPECT_TRUE(zfs::copy_file(f, root_ / "g.txt", skip));
    EXPECT_TRUE(zfs::copy_file(f, root_ / "g.txt", skip));  // skipped, still no error
    bfs::copy_options none = bfs::copy_options::none;
    EXPECT_FALSE(zfs::copy_file(f, root_ / "g.txt", none));  // exists
    EXPECT_FALSE(zfs::copy_file(root_ / "missing", root_ / "h.txt", none));
    EXPECT_TRUE(zfs::rename(root_ / "g.txt", root_ / "h.txt"));
    EXPECT_FALSE(zfs::rename(root_ / "g.txt", root_ / "i.txt"));
    bfs::create_directories(root_ / "full" / "x");
    EXPECT_FALSE(zfs::remove(root_ / "full"));  // not empty
    EXPECT_TRUE(zfs::remove(f));
    EXPECT_FALSE(zfs::current_path(bfs::path()));

    // A missing path gives unknown in all four fields; otherwise used is derived as capacity minus
    // free.
    const auto unknown = zfs::SpaceInfo::unknown;
    auto none_space = zfs::space(root_ / "no" / "such");
    EXPECT_EQ(none_space.capacity, unknown);
    EXPECT_EQ(none_space.free, unknown);
    EXPECT_EQ(none_space.available, unknown);
    EXPECT_EQ(none_space.used, unknown);
    auto sp = zfs::space(root_);
    ASSERT_NE(sp.capacity, unknown);
    EXPECT_EQ(sp.used, sp.capacity - sp.free);
}

// ".." at a drive's root stays there ("D:\..\x" is "D:\x"): no helper and no JSON file
// reaches the folder beside the drive's folder.
TEST_F(FileSystem, DotDotStopsAtTheDriveRoot) {
    // The folder beside "d" holds "source" and "to rename". Creating calls must land inside "d"
    // and nothing new may appear beside it; removing calls must delete only the copy inside "d".
    const bfs::path drive = root_ / "d";
    bfs::create_directories(drive);
    touch(root_ / "source");
    touch(root_ / "to rename");
    struct Case {
        const char* name;            // made or removed beside the drive's folder and inside it
        bool present;                // both exist before the call
        std::function<bool()> call;  // its result must be true
        bool inside;                 // the name exists in the drive's folder after the call
    } cases[] = {
        {"made", false, [] { return zfs::create_directory_tree("D:\\..\\made"); }, true},
        {"made too", false, [] { return zfs::create_directory_tree("D:/../../made too/"); }, true},
        {"created", false, [] { return zfs::create_directories("D:\\..\\created"); }, true},
        {"copied", false,
         [&] {
             bfs::copy_options none = bfs::copy_options::none;
             return zfs::copy_file(root_ / "source", "D:\\..\\copied", none);
         },
         true},
        {"renamed", false, [&] { return zfs::rename(root_ / "to rename", "D:\\..\\renamed"); }, true},
        {"esc.json", false,
         [] {
             // Constructing the manager is expected to write the file at the resolved path.
             zr::io::JsonManager json(boost::property_tree::ptree(), "D:\\..\\esc.json");
             return true;
         },
         true},
        {"outside", true, [] { return zfs::remove_all("D:\\..\\outside"); }, false},
        {"gone.txt", true, [] { return zfs::remove("D:\\..\\..\\gone.txt"); }, false},
    };
    for (const auto& c : cases) {
        if (c.present) {
            bfs::create_directories(root_ / c.name);
            bfs::create_directories(drive / c.name);
        }
        EXPECT_TRUE(c.call()) << c.name;
        EXPECT_EQ(bfs::exists(drive / c.name), c.inside) << c.name;
        EXPECT_EQ(bfs::exists(root_ / c.name), c.present) << c.name;
    }
    // "source" exists beside the drive's folder, but a path through D: cannot reach it.
    EXPECT_FALSE(zfs::exists("D:\\..\\source"));
}

// Character prefixes do not count: "C:\data" does not contain "C:\database". Letter case counts
// even where the folder exists. ".." is resolved first, so "C:\data\..\Windows" is outside and
// "/srv/a/b/../c" is inside.
TEST_F(FileSystem, SubpathComparesWholeComponents) {
    struct Case {
        const char* parent;
        const char* candidate;
        bool inside;
    } cases[] = {
        {"C:\\data", "C:\\data", true},      {"C:\\data", "C:\\data\\x", true},
        {"C:\\data\\", "C:\\data\\x", true}, {"C:\\data", "C:\\database", false},
        {"D:\\Data", "D:\\data\\x", false},  // case counts, though the folder exists
        {"D:\\data", "D:/data/y", true},     {"C:\\data", "C:\\data\\..\\Windows", false},
        {"C:\\data\\x", "C:\\data", false},  {"/srv/a", "/srv/a/b/../c", true},
    };
    bfs::create_directories(root_ / "d" / "data" / "x");
    for (const auto& c : cases)
        EXPECT_EQ(zfs::is_subpath(c.parent, c.candidate), c.inside) << c.parent << " / " << c.candidate;
}

// The tree gives four entries: sub, sub/deeper, deeper/f1 and f2. A flat listing sees only sub and
// f2.
TEST_F(FileSystem, ListsAndWalksParentsFirst) {
    bfs::create_directories(root_ / "t" / "sub" / "deeper");
    touch(root_ / "t" / "sub" / "deeper" / "f1");
    touch(root_ / "t" / "f2");
    const bfs::path t = root_ / "t";

    zfs::PathList all;
    ASSERT_TRUE(zfs::list_directory(t, all, nullptr, true));
    EXPECT_EQ(all.size(), 4u);
    auto pos = [&](const bfs::path& p) {
        return std::distance(all.begin(), std::find(all.begin(), all.end(), p));
    };
    EXPECT_LT(pos(t / "sub"), pos(t / "sub" / "deeper"));
    EXPECT_LT(pos(t / "sub" / "deeper"), pos(t / "sub" / "deeper" / "f1"));

    zfs::PathList files;
    ASSERT_TRUE(zfs::list_directory(
        t, files, [](const bfs::path& p) { return bfs::is_regular_file(p); }, true));
    // The filter keeps f1 and f2, yet the listing still enters sub and deeper to find f1.
    EXPECT_EQ(files.size(), 2u);  // the filter does not stop the descent

    zfs::PathList flat;
    ASSERT_TRUE(zfs::list_directory(t, flat, nullptr, false));
    EXPECT_EQ(flat.size(), 2u);
    // A failed listing leaves the list empty, though it held two paths before the call.
    EXPECT_FALSE(zfs::list_directory(root_ / "missing", flat, nullptr, true));
    EXPECT_TRUE(flat.empty());
    EXPECT_FALSE(zfs::list_directory(t / "f2", flat, nullptr, true));  // a file, not a folder

    // A visitor that returns false stops the walk after the first entry and makes it return false;
    // one that returns true sees all four.
    int visits = 0;
    EXPECT_FALSE(zfs::walk_directory(
        t, [&](const bfs::path&) { return ++visits, false; }, nullptr, true));
    EXPECT_EQ(visits, 1);
    visits = 0;
    EXPECT_TRUE(zfs::walk_directory(
        t, [&](const bfs::path&) { return ++visits, true; }, nullptr, true));
    EXPECT_EQ(visits, 4);
}

TEST_F(FileSystem, ScopedCurrentPathRestoresEvenOnException) {
    const bfs::path before = bfs::current_path();
    try {
        zfs::ScopedCurrentPath keep;
        ASSERT_TRUE(zfs::current_path(root_));
        // The working folder comes back with links resolved, so it is compared with
        // canonical(root_).
        EXPECT_EQ(bfs::current_path(), bfs::canonical(root_));
        throw std::runtime_error("leave");
    } catch (const std::runtime_error&) {
    }
    // The guard restores the old folder while the exception unwinds.
    EXPECT_EQ(bfs::current_path(), before);
    EXPECT_EQ(zfs::current_path(), before);
}

}  // namespace
