// Update packages built here with zlib, extracted, and malformed ones refused.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>

#include "app_fixture.h"
#include "frameworklib/app/zrf_update_package.h"

namespace {

// kind decides what happens to the entry. In these tests, 7 is extracted, 5 is only checked for
// existence, and 3 is skipped.
struct Item {
    uint8_t kind;
    std::string path;
    std::string content;
};

// Writes v little-endian into the four bytes starting at at, which must already exist: 0x01020304
// gives 04 03 02 01.
void Put32(std::string& s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}

// A package: the zlib streams, the directory, the 128-byte trailer.
std::string MakePackage(const std::vector<Item>& items, const char* magic = "RVQINST") {
    // A four-byte prefix, so the first stream starts at offset 4 and no stream offset is zero.
    std::string file = "HEAD";
    std::vector<std::pair<uint32_t, uint32_t>> streams;
    for (const Item& it : items) {
        // compress2 at level 9 into a buffer of compressBound size. resize then trims it to the
        // length compress2 reports in size.
        uLongf size = compressBound(it.content.size());
        std::string packed(size, '\0');
        compress2(reinterpret_cast<Bytef*>(packed.data()), &size,
                  reinterpret_cast<const Bytef*>(it.content.data()), it.content.size(), 9);
        packed.resize(size);
        // Each stream's start offset and compressed length, kept for its directory entry.
        streams.emplace_back(file.size(), size);
        file += packed;
    }
    // The directory starts right after the last stream.
    const uint32_t dir = file.size();
    for (size_t i = 0; i < items.size(); ++i) {
        // Fixed 516-byte entries: kind at byte 0, stream offset at 4, compressed length at 8, and
        // the zero-padded path from byte 16.
        std::string e(516, '\0');
        e[0] = static_cast<char>(items[i].kind);
        Put32(e, 4, streams[i].first);
        Put32(e, 8, streams[i].second);
        std::memcpy(e.data() + 16, items[i].path.data(), items[i].path.size());
        file += e;
    }
    // Magic at byte 0, directory offset at 116, and the entry count in the single byte 124. The
    // trailer is always the file's last 128 bytes, which the tests below rely on when they patch
    // it.
    std::string trailer(128, '\0');
    std::memcpy(trailer.data(), magic, std::strlen(magic));
    Put32(trailer, 116, dir);
    trailer[124] = static_cast<char>(items.size());
    return file + trailer;
}

class Packages : public apptest::InTempDir {};

TEST_F(Packages, ExtractsFilesChecksRequiredPathsSkipsOthers) {
    // 200000 bytes following the pattern i * 7 % 251.
    std::string big(200000, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
    std::filesystem::create_directories("out/sub");
    WriteFile("present.txt", "here");
    // The kind-5 entry names a file that exists, so nothing required is missing. The kind-3 entry
    // must not appear after extraction.
    WriteFile("pkg.bin", MakePackage({{7, "out/sub/a.bin", big},
                                      {5, "present.txt", ""},
                                      {3, "out/ignored.bin", "no"},
                                      {7, "out\\b.txt", "bee"}}));
    ZRFupdatePackage pkg;
    ASSERT_TRUE(pkg.Open("pkg.bin"));
    EXPECT_EQ(pkg.EntryCount(), 4);
    EXPECT_FALSE(pkg.AnyRequiredMissing());
    EXPECT_TRUE(pkg.ExtractAll(false));
    EXPECT_EQ(ReadFile("out/sub/a.bin"), big);  // several transfer buffers' worth
    // The stored "out\\b.txt" is written as out/b.txt, so '\\' counts as a separator.
    EXPECT_EQ(ReadFile("out/b.txt"), "bee");
    EXPECT_FALSE(std::filesystem::exists("out/ignored.bin"));

    WriteFile("pkg2.bin", MakePackage({{5, "missing.txt", ""}, {7, "x.txt", "x"}}));
    // The same object opens a second package, whose kind-5 entry names a missing file.
    ASSERT_TRUE(pkg.Open("pkg2.bin"));
    EXPECT_TRUE(pkg.AnyRequiredMissing());
}

TEST_F(Packages, TargetFolderTakesTheLastPartOfTheStoredPath) {
    std::filesystem::create_directories("target");
    WriteFile("pkg.bin", MakePackage({{7, "a\\b\\c.bin", "C"}, {7, "x/y/d.bin", "D"}, {7, "e.bin", "E"}}));
    ZRFupdatePackage pkg;
    ASSERT_TRUE(pkg.Open("pkg.bin"));
    pkg.SetTargetFolder("target");
    // The folder plus the stored path from its last separator on, with the separator kept:
    // "a\\b\\c.bin" gives "target\\c.bin".
    EXPECT_EQ(pkg.TargetPath(pkg.GetEntry(0)), "target\\c.bin");
    EXPECT_EQ(pkg.TargetPath(pkg.GetEntry(1)), "target/d.bin");
    EXPECT_EQ(pkg.TargetPath(pkg.GetEntry(2)), "targete.bin");  // no separator: appended whole
    EXPECT_TRUE(pkg.ExtractAll(false));
    EXPECT_EQ(ReadFile("target/c.bin"), "C");
    EXPECT_EQ(ReadFile("target/d.bin"), "D");
    EXPECT_EQ(ReadFile("targete.bin"), "E");

    // The program's own folder may climb; a stored name may not.
    std::filesystem::create_directories("nested");
    WriteFile("pkg2.bin", MakePackage({{7, "deep\\f.bin", "F"}, {7, "deep\\..", "G"}}));
    ASSERT_TRUE(pkg.Open("pkg2.bin"));
    // The folder may hold "..", but the entry "deep\\.." is refused. ExtractAll reports that
    // failure, yet f.bin is still written.
    pkg.SetTargetFolder("nested/../target");
    EXPECT_FALSE(pkg.ExtractAll(false));
    EXPECT_EQ(ReadFile("target/f.bin"), "F");
}

TEST_F(Packages, MalformedPackagesAreRefused) {
    const std::string good = MakePackage({{7, "f.bin", "data"}});
    // Put32 into a copy of the good package's trailer at the given offset. At 124 it writes bytes
    // 124 to 127, so 0x7fff leaves 0xFF at 124 and 0x7F at 125.
    auto withTrailer = [&](size_t at, uint32_t v) {
        std::string s = good;
        Put32(s, s.size() - 128 + at, v);
        return s;
    };
    struct Case {
        const char* name;
        std::string bytes;
        const char* logged;
    } cases[] = {
        {"magic", MakePackage({{7, "f.bin", "x"}}, "NOTPKG"), "magic: invalid update package!"},
        {"short", "RVQINST", "short: invalid update package!"},
        {"offset", withTrailer(116, 0x7fffff00), "offset: can't read directory!"},
        {"negative", withTrailer(116, 0x80000000u), "negative: seek failed!"},
        {"count", withTrailer(124, 0x7fff), "count: can't read directory!"},
    };
    // One object serves every case. Each refusal is matched by its log line, which starts with the
    // case's file name.
    ZRFupdatePackage pkg;
    for (const Case& c : cases) {
        WriteFile(c.name, c.bytes);
        uint64_t mark = apptest::LogMark();
        EXPECT_FALSE(pkg.Open(c.name)) << c.name;
        auto lines = apptest::LogLinesSince(mark);
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.logged), lines.end()) << c.name;
    }
    EXPECT_FALSE(pkg.Open("does-not-exist"));

    // An entry whose stream runs past the end of the file.
    std::string s = good;
    // With one entry, the directory begins 516 bytes before the trailer; +8 is that entry's
    // compressed length.
    const size_t dir = s.size() - 128 - 516;
    Put32(s, dir + 8, 1000000);
    WriteFile("stream", s);
    EXPECT_FALSE(pkg.Open("stream"));

    // After a refusal the object opens a good package again.
    WriteFile("good", good);
    EXPECT_TRUE(pkg.Open("good"));
}

TEST_F(Packages, UnsafePathsAndBrokenStreamsFailWithoutDamage) {
    std::filesystem::create_directories("dest");
    WriteFile("dest/keep.bin", "old contents");
    std::string pkgBytes = MakePackage({{7, "../escape.bin", "e"},
                                        {7, "/tmp/abs.bin", "a"},
                                        {7, "dest\\..\\..\\up.bin", "u"},
                                        {7, "dest/keep.bin", "new contents that will be cut"},
                                        {7, "dest/fine.bin", "fine"}});
    // Damage the fourth stream in the middle.
    const size_t dir = pkgBytes.size() - 128 - 5 * 516;
    uint32_t off = 0;
    // The fourth entry (index 3) lies 3 * 516 bytes into the directory, with its stream offset at
    // byte 4.
    std::memcpy(&off, pkgBytes.data() + dir + 3 * 516 + 4, 4);
    // Two bytes inside that stream are flipped, so its zlib data fails while being inflated.
    pkgBytes[off + 4] ^= 0x55;
    pkgBytes[off + 5] ^= 0x55;
    WriteFile("pkg.bin", pkgBytes);

    ZRFupdatePackage pkg;
    ASSERT_TRUE(pkg.Open("pkg.bin"));
    // Entries 0 to 2 are refused for their paths and entry 3 for its stream, yet entry 4 is
    // written.
    EXPECT_FALSE(pkg.ExtractAll(false));  // some entries failed: reported
    EXPECT_FALSE(std::filesystem::exists("../escape.bin"));
    EXPECT_FALSE(std::filesystem::exists("/tmp/abs.bin") && ReadFile("/tmp/abs.bin") == "a");
    EXPECT_EQ(ReadFile("dest/keep.bin"), "old contents");  // a failed extraction damages nothing
    EXPECT_EQ(ReadFile("dest/fine.bin"), "fine");          // the others still extracted
    // No partial ".part" file is left after the broken stream.
    EXPECT_FALSE(std::filesystem::exists("dest/keep.bin.part"));

    struct Case {
        const char* path;
        bool safe;
    } cases[] = {
        {"a\\b.bin", true},     {"C:\\Updates\\x.pkg", true},  {"..\\x", false},   {"a/../../x", false},
        {"/etc/passwd", false}, {"\\\\host\\share\\x", false}, {"C:..\\x", false}, {"", false}};
    // Relative paths with either separator and a drive path pass. "..", a leading '/', "\\\\host",
    // "C:.." and the empty string are refused.
    for (const Case& c : cases) EXPECT_EQ(ZRFupdatePackage::SafePath(c.path), c.safe) << c.path;
}

TEST_F(Packages, FirmwareImageVersionAndCrc) {
    // 0xCBF43926 is the standard CRC-32 check value for "123456789".
    EXPECT_EQ(ZRFapp::Crc32(reinterpret_cast<const uint8_t*>("123456789"), 9), 0xCBF43926u);

    // A 100-byte image: bytes 32 to 99 hold their own index and the version sits at 56. At 28 is
    // the CRC-32 of bytes 32 to 99, spoiled with ^ 1 when goodCrc is false.
    auto image = [](uint32_t version, bool goodCrc) {
        std::string s(100, '\0');
        for (size_t i = 32; i < s.size(); ++i) s[i] = static_cast<char>(i);
        Put32(s, 56, version);
        uint32_t crc = ZRFapp::Crc32(reinterpret_cast<const uint8_t*>(s.data()) + 32, s.size() - 32);
        Put32(s, 28, goodCrc ? crc : crc ^ 1);
        return s;
    };
    std::string current = image(5, true);
    // The running image, version 5, that each file is compared with.
    const auto* header = reinterpret_cast<const uint8_t*>(current.data());
    struct Case {
        std::string bytes;
        bool newer;
    } cases[] = {{image(6, true), true},
                 {image(6, false), false},
                 {image(5, true), false},
                 {image(4, true), false},
                 {std::string(40, '\0'), false}};
    // Of these cases, only version 6 with a matching CRC is newer. An equal or lower version, a
    // bad CRC, or a 40-byte file ending before the version field is not.
    for (size_t i = 0; i < std::size(cases); ++i) {
        WriteFile("fw.img", cases[i].bytes);
        EXPECT_EQ(ZRFapp::IsNewerImage(header, "fw.img"), cases[i].newer) << i;
    }
    EXPECT_FALSE(ZRFapp::IsNewerImage(header, "missing.img"));

    // A file larger than memory can hold (sparse, nothing written) is read in pieces: not
    // newer here, and the process goes on.
    WriteFile("huge.img", image(4, true));
    // 2^40 bytes, left sparse. The version read from the file is still 4, below 5.
    std::filesystem::resize_file("huge.img", uint64_t{1} << 40);
    EXPECT_FALSE(ZRFapp::IsNewerImage(header, "huge.img"));
    std::filesystem::remove("huge.img");
}

}  // namespace
