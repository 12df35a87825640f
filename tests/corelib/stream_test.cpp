/*
 * Tests zr::io::File, which does its I/O through a replaceable global platform object. The fixture
 * swaps in CountingPlatform, a PlatformLinux that records each readFile request, and restores the
 * previous platform afterwards. Each test gets a uniquely named temp folder. The put and get
 * helpers write and read raw bytes with standard streams, bypassing File, so its effects are
 * checked independently. The cases cover how mode flags become fopen strings, answers from a
 * closed file, chunked reads, position-preserving size, peek and poke, line reading, byte-order
 * marks and wide paths.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>
#include <fstream>
#include <sstream>
#include <vector>

#include "corelib/io/file.h"
#include "corelib/system/platform_linux.h"

namespace bfs = boost::filesystem;
using zr::io::File;

namespace {

// The Linux platform with its reads counted and optionally cut short.
class CountingPlatform : public zr::system::PlatformLinux {
  public:
    size_t readFile(FILE* stream, uint8_t* data, uint32_t size) override {
        // Records the size File asked for, before any shortening.
        reads.push_back(size);
        // Once more than shortAfter calls have been made, later calls ask the real platform for
        // only half.
        if (shortAfter && reads.size() > shortAfter) size /= 2;
        return PlatformLinux::readFile(stream, data, size);
    }
    std::vector<uint32_t> reads;
    // 0 means reads are never shortened.
    size_t shortAfter = 0;
};

class FileStream : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = bfs::temp_directory_path() / bfs::unique_path("vn_stream_%%%%%%%%");
        bfs::create_directories(dir_);
        // set_file_platform returns the platform it replaced, kept for TearDown.
        previous_ = zr::io::set_file_platform(&platform_);
    }
    void TearDown() override {
        zr::io::set_file_platform(previous_);
        bfs::remove_all(dir_);
    }
    std::string path(const char* name) const { return (dir_ / name).string(); }
    void put(const char* name, const std::string& bytes) const {
        std::ofstream(path(name), std::ios::binary) << bytes;
    }
    std::string get(const char* name) const {
        std::ifstream in(path(name), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    bfs::path dir_;
    CountingPlatform platform_;
    zr::system::IPlatform* previous_ = nullptr;
};

TEST_F(FileStream, ModeTextsAndWhatTheyDoToAnExistingFile) {
    EXPECT_EQ(File::modeText(File::READ), "rb");
    // With READ, APPEND is ignored, and TEXT swaps "b" for "t".
    EXPECT_EQ(File::modeText(File::READ | File::APPEND | File::TEXT), "rt");
    EXPECT_EQ(File::modeText(File::WRITE), "wb");
    EXPECT_EQ(File::modeText(File::WRITE | File::APPEND), "ab");
    EXPECT_EQ(File::modeText(File::READ | File::WRITE), "r+b");
    EXPECT_EQ(File::modeText(File::READ | File::WRITE | File::TRUNCATE), "w+b");
    EXPECT_EQ(File::modeText(File::READ | File::WRITE | File::APPEND), "a+b");
    // Without READ or WRITE there is no mode text.
    EXPECT_EQ(File::modeText(File::APPEND | File::TEXT), "");

    // mode, bytes written right after opening "hello", the file afterwards
    struct Case {
        uint32_t mode;
        const char* write;
        const char* after;
    } cases[] = {
        {File::READ, "", "hello"},
        {File::WRITE, "ab", "ab"},
        {File::WRITE | File::APPEND, "ab", "helloab"},
        {File::READ | File::WRITE, "ab", "abllo"},  // updated in place, not truncated
        {File::READ | File::WRITE | File::TRUNCATE, "ab", "ab"},
        {File::READ | File::WRITE | File::APPEND, "ab", "helloab"},
    };
    for (const auto& c : cases) {
        put("f", "hello");
        File f;
        ASSERT_TRUE(f.open(path("f"), c.mode)) << c.mode;
        const uint32_t n = static_cast<uint32_t>(std::strlen(c.write));
        EXPECT_EQ(f.write(c.write, n), n) << c.mode;
        EXPECT_TRUE(f.close());
        EXPECT_EQ(get("f"), c.after) << c.mode;
    }

    // Reading and writing creates a missing file; reading alone does not.
    File f;
    EXPECT_FALSE(f.open(path("missing"), File::READ));
    // READ | WRITE creates a missing file, even though its mode text "r+b" alone would not.
    EXPECT_TRUE(f.open(path("created"), File::READ | File::WRITE));
    EXPECT_EQ(f.write("x", 1), 1u);
    EXPECT_TRUE(f.seekBegin());
    char c = 0;
    EXPECT_EQ(f.read(&c, 1), 1u);
    EXPECT_EQ(c, 'x');

    // Mode 0 fails and leaves the file closed, also after another file was open.
    EXPECT_FALSE(f.open(path("created"), 0));
    EXPECT_FALSE(f.isOpen());
}

TEST_F(FileStream, ClosedFileAnswersAtOnce) {
    File f;
    char b[4];
    EXPECT_FALSE(f.isOpen());
    // Closing a file that is not open counts as success.
    EXPECT_TRUE(f.close());
    EXPECT_EQ(f.read(b, 4), 0u);
    EXPECT_EQ(f.write(b, 4), 0u);
    EXPECT_FALSE(f.seek(0, 0));
    EXPECT_EQ(f.tell(), 0);
    EXPECT_EQ(f.size(), 0);
    EXPECT_FALSE(f.flush());
    // A closed file reports end of file.
    EXPECT_TRUE(f.eof());
    EXPECT_FALSE(f.stat(nullptr, nullptr, nullptr));
    EXPECT_FALSE(f.writeBOM(0));  // nothing could be written
    EXPECT_FALSE(File::stat(path("missing"), nullptr, nullptr, nullptr));
    // None of these answers reached the platform.
    EXPECT_TRUE(platform_.reads.empty());
}

TEST_F(FileStream, TransfersMoveAtMostOneMebibytePerCall) {
    // Three full chunks plus 5 bytes, so the read splits into requests of kChunk, kChunk, kChunk
    // and 5.
    const uint32_t total = 3 * File::kChunk + 5;
    put("big", std::string(total, 'z'));
    std::vector<uint8_t> buf(total);
    {
        File f(path("big"), File::READ);
        EXPECT_EQ(f.read(buf.data(), total), total);
        EXPECT_EQ(platform_.reads, (std::vector<uint32_t>{File::kChunk, File::kChunk, File::kChunk, 5}));
        EXPECT_EQ(f.read(buf.data(), 0), 0u);
        EXPECT_EQ(platform_.reads.size(), 4u);  // no call for nothing
    }
    platform_.reads.clear();
    platform_.shortAfter = 1;  // the second call delivers half
    File f(path("big"), File::READ);
    // The short second read ends the loop: kChunk plus kChunk / 2 is returned, with no third call.
    EXPECT_EQ(f.read(buf.data(), total), File::kChunk + File::kChunk / 2);
    EXPECT_EQ(platform_.reads.size(), 2u);
}

TEST_F(FileStream, SizePeekAndPokeKeepThePosition) {
    put("f", "0123456789");
    File f(path("f"), File::READ | File::WRITE);
    // The origin works like SEEK_SET, SEEK_CUR and SEEK_END as 0, 1 and 2: on 10 bytes seek(-1, 2)
    // gives 9, then seek(-2, 1) gives 7.
    ASSERT_TRUE(f.seek(4, 0));
    EXPECT_EQ(f.size(), 10);
    EXPECT_EQ(f.tell(), 4);
    EXPECT_EQ(f.remaining(), 6);
    char b[3] = {};
    // peek reads ahead and then restores the position.
    EXPECT_EQ(f.peek(b, 3), 3u);
    EXPECT_EQ(std::string(b, 3), "456");
    EXPECT_EQ(f.tell(), 4);
    // poke overwrites "45" at position 4 with "ab" and then restores the position.
    EXPECT_EQ(f.poke("ab", 2), 2u);
    EXPECT_EQ(f.tell(), 4);
    EXPECT_TRUE(f.seek(-1, 2));
    EXPECT_EQ(f.tell(), 9);
    EXPECT_TRUE(f.seek(-2, 1));
    EXPECT_EQ(f.tell(), 7);
    EXPECT_TRUE(f.seekEnd());
    // At the end, peek returns 0 bytes.
    EXPECT_EQ(f.peek(b, 1), 0u);
    EXPECT_TRUE(f.close());
    EXPECT_EQ(get("f"), "0123ab6789");
}

TEST_F(FileStream, ReadLine) {
    struct Case {
        std::string bytes;
        std::vector<std::string> lines;
    } cases[] = {
        {"ab\r\ncd", {"ab", "cd"}},
        {"\n", {""}},
        {"", {}},
        {"a\rb\n\nc\n", {"ab", "", "c"}},
    };
    for (const auto& c : cases) {
        put("lines", c.bytes);
        File f(path("lines"), File::READ);
        std::vector<std::string> got;
        std::string line = "stale";
        while (f.readLine(line)) got.push_back(line);
        EXPECT_EQ(got, c.lines) << c.bytes;
        // The false return that ends the loop also clears the line.
        EXPECT_EQ(line, "");
    }
}

TEST_F(FileStream, ByteOrderMarksAndTimes) {
    File f(path("bom"), File::WRITE);
    // Kind 0 writes the three-byte UTF-8 mark.
    EXPECT_TRUE(f.writeBOM(0));
    // Kind 2 is rejected and writes nothing, as the file contents then show.
    EXPECT_FALSE(f.writeBOM(2));
    EXPECT_TRUE(f.close());
    EXPECT_EQ(get("bom"), "\xEF\xBB\xBF");
    // Reopening with WRITE truncates, so kind 1 leaves only its two bytes.
    ASSERT_TRUE(f.open(path("bom"), File::WRITE));
    EXPECT_TRUE(f.writeBOM(1));
    EXPECT_TRUE(f.close());
    EXPECT_EQ(get("bom"), "\xFF\xFE");

    // A file opened only for reading cannot take a mark, and says so.
    ASSERT_TRUE(f.open(path("bom"), File::READ));
    EXPECT_FALSE(f.writeBOM(0));
    boost::posix_time::ptime created, modified, accessed;
    EXPECT_TRUE(f.stat(&created, &modified, &accessed));
    EXPECT_FALSE(modified.is_special());
    // The static overload takes a path and needs no open file.
    EXPECT_TRUE(File::stat(path("bom"), nullptr, &modified, nullptr));
}

TEST_F(FileStream, WidePaths) {
    File f;
    // The wide name holds an accented letter; get reads it by its UTF-8 bytes, showing that File
    // stores wide paths as UTF-8.
    const std::wstring wide = (dir_ / "w\u00e9.txt").wstring();
    ASSERT_TRUE(f.open(wide, File::WRITE));
    EXPECT_EQ(f.write("abc", 3), 3u);
    EXPECT_TRUE(f.close());
    EXPECT_EQ(get("w\xc3\xa9.txt"), "abc");
}

}  // namespace
