/*
 * Tests zr::io::Buffer, a growable byte buffer with a cursor, and zr::memory::Block, which either
 * owns its bytes or views someone else's. The tests cover growth steps, counts that would wrap 32
 * bits, cursor moves and edits, searching, length-prefixed records, copies, and loading and saving
 * files. HugeStream claims sizes beyond 4 GiB without allocating them. The ByteFiles fixture
 * installs a Linux platform for file access and a temporary directory, and restores the previous
 * platform afterwards.
 */
#include "corelib/io/buffer.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "corelib/exception.h"
#include "corelib/io/file.h"
#include "corelib/memory/block.h"
#include "corelib/system/platform_linux.h"
#include "corelib/utils/bytes.h"

namespace bfs = boost::filesystem;
using zr::io::Buffer;
using zr::memory::Block;

namespace {

// Yields all bytes up to size, whatever the cursor.
std::string bytes(const Buffer& b) {
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// Granularity 16; assign fills the bytes, then the cursor moves to the given position.
Buffer filled(const std::string& text, uint32_t cursor) {
    Buffer b(16);
    b.assign(text.data(), static_cast<uint32_t>(text.size()));
    b.seek(cursor);
    return b;
}

// A stream of a given size that delivers zeros, for sizes no test could allocate.
class HugeStream : public zr::io::IStream {
  public:
    explicit HugeStream(int64_t size) : size_(size) {}
    bool isOpen() override { return true; }
    bool close() override { return true; }
    // Always delivers the full count as zeros and advances the position.
    uint32_t read(void* b, uint32_t n) override {
        std::memset(b, 0, n);
        pos_ += n;
        return n;
    }
    uint32_t write(const void*, uint32_t) override { return 0; }
    // Ignores the origin: every seek sets an absolute position.
    bool seek(int64_t o, int) override {
        pos_ = o;
        return true;
    }
    int64_t tell() override { return pos_; }
    int64_t size() override { return size_; }
    bool flush() override { return true; }

  private:
    int64_t size_;
    int64_t pos_ = 0;
};

// The expected values show each growth adding twice the previous step. With granularity 16: 16,
// then +32 to 48, then +64 to 112. A first request of 40 is rounded up to 48, and the next growth
// adds 32 to reach 80.
TEST(ByteBuffer, GrowthSteps) {
    // granularity, sizes asked for one after another, capacity after each
    struct Case {
        uint32_t granularity;
        std::vector<uint32_t> sizes;
        std::vector<uint32_t> capacities;
    } cases[] = {
        {16, {40, 49}, {48, 80}},
        {16, {1, 16, 17, 48, 49}, {16, 16, 48, 48, 112}},
        {1024, {5}, {1024}},
        {0, {1, 2, 3}, {1, 3, 3}},  // 0 acts as 1
        {64, {64, 0, 65}, {64, 64, 192}},
    };
    for (const auto& c : cases) {
        Buffer b(c.granularity);
        for (size_t i = 0; i < c.sizes.size(); ++i) {
            ASSERT_TRUE(b.ensureSize(c.sizes[i]));
            EXPECT_EQ(b.capacity(), c.capacities[i]) << c.granularity << " step " << i;
            EXPECT_GE(b.size(), c.sizes[i]);
        }
    }

    Buffer b(1024);
    EXPECT_EQ(b.write("abcde", 5), 5u);
    EXPECT_EQ(b.size(), 5u);
    EXPECT_EQ(b.capacity(), 1024u);
    EXPECT_EQ(b.offset(), 5u);
    // Bytes between size and capacity read as zero.
    for (uint32_t i = 5; i < 1024; ++i) ASSERT_EQ(b.data()[i], 0) << i;  // fresh storage is zeroed

    Buffer bytewise(16);
    std::vector<uint32_t> seen;
    for (int i = 0; i < 100; ++i) {
        bytewise.append("x", 1);
        if (seen.empty() || seen.back() != bytewise.capacity()) seen.push_back(bytewise.capacity());
    }
    // Appending one byte at a time grows through the same steps as ensureSize.
    EXPECT_EQ(seen, (std::vector<uint32_t>{16, 48, 112}));
}

TEST(ByteBuffer, SizesThatWouldWrapAreRefusedAndKeepTheBytes) {
    const uint32_t max = std::numeric_limits<uint32_t>::max();
    Buffer b = filled("0123456789", 10);
    const uint32_t capacity = b.capacity();
    // 10 + (2^32 - 6) wraps to 4, which would look as if it fits; the buffer refuses it instead.
    EXPECT_FALSE(b.makeRoom(max - 5));
    EXPECT_EQ(b.write("x", max - 5), 0u);  // the count is checked before the copy
    EXPECT_EQ(b.append("x", max - 5), 0u);
    b.seek(4);
    // Cursor 4 + 2^32 - 1 wraps to 3, and the poke is refused.
    EXPECT_EQ(b.poke("x", max), 0u);
    EXPECT_EQ(bytes(b), "0123456789");
    EXPECT_EQ(b.capacity(), capacity);
    EXPECT_EQ(b.offset(), 4u);

    // A stream larger than a buffer can hold is refused, not loaded in part.
    EXPECT_FALSE(b.loadFrom(boost::make_shared<HugeStream>(int64_t{1} << 32 | 10)));
    EXPECT_EQ(bytes(b), "0123456789");
    Block block(b.data(), 3, false);
    EXPECT_FALSE(block.loadFrom(boost::make_shared<HugeStream>(int64_t{1} << 32)));
    // The three-byte view ends empty after the refused load.
    EXPECT_EQ(block.size(), 0u);

    // A null source with a count is an error: nothing changes.
    EXPECT_EQ(b.write(nullptr, 3), 0u);
    EXPECT_EQ(b.append(nullptr, 3), 0u);
    EXPECT_EQ(b.assign(nullptr, 3), 0u);
    EXPECT_EQ(bytes(b), "0123456789");
    EXPECT_EQ(b.offset(), 4u);
}

// poke and append leave the cursor where it was. A write past the end extends the buffer and moves
// the cursor after it. erase shifts the cursor back by the bytes removed before it; erase at size
// removes nothing yet succeeds, and beyond size fails. discardRead drops the bytes before the
// cursor and rewinds it.
TEST(ByteBuffer, CursorMovesAndWrites) {
    // operation on "0123456789" with the cursor at 4 -> bytes, cursor, result
    struct Case {
        const char* what;
        std::function<bool(Buffer&)> op;
        const char* after;
        uint32_t cursor;
        bool result;
    } cases[] = {
        {"seek size", [](Buffer& b) { return b.seek(10); }, "0123456789", 10, true},
        {"seek past", [](Buffer& b) { return b.seek(11); }, "0123456789", 4, false},
        {"skip to end", [](Buffer& b) { return b.skip(6); }, "0123456789", 10, true},
        {"skip past", [](Buffer& b) { return b.skip(7); }, "0123456789", 4, false},
        {"set before", [](Buffer& b) { return b.setCursor(b.data() - 1); }, "0123456789", 4, false},
        {"set end", [](Buffer& b) { return b.setCursor(b.data() + 10); }, "0123456789", 10, true},
        {"rewind", [](Buffer& b) { return b.rewind(); }, "0123456789", 0, true},
        {"seek end", [](Buffer& b) { return b.seekEnd(); }, "0123456789", 10, true},
        {"write", [](Buffer& b) { return b.write("ab", 2) == 2; }, "0123ab6789", 6, true},
        {"write past end", [](Buffer& b) { return b.write("abcdefgh", 8) == 8; }, "0123abcdefgh", 12, true},
        {"poke", [](Buffer& b) { return b.poke("ab", 2) == 2; }, "0123ab6789", 4, true},
        {"append", [](Buffer& b) { return b.append("ab", 2) == 2; }, "0123456789ab", 4, true},
        {"erase at cursor", [](Buffer& b) { return b.erase(4, 2); }, "01236789", 4, true},
        {"erase before", [](Buffer& b) { return b.erase(0, 2); }, "23456789", 2, true},
        {"erase over", [](Buffer& b) { return b.erase(2, 3); }, "0156789", 2, true},
        {"erase after", [](Buffer& b) { return b.erase(6, 100); }, "012345", 4, true},
        {"erase none", [](Buffer& b) { return b.erase(10, 5); }, "0123456789", 4, true},
        {"erase beyond", [](Buffer& b) { return b.erase(11, 1); }, "0123456789", 4, false},
        {"discard read", [](Buffer& b) { return b.discardRead(); }, "456789", 0, true},
        {"reset", [](Buffer& b) { return b.reset(), true; }, "", 0, true},
    };
    for (const auto& c : cases) {
        Buffer b = filled("0123456789", 4);
        EXPECT_EQ(c.op(b), c.result) << c.what;
        EXPECT_EQ(bytes(b), c.after) << c.what;
        EXPECT_EQ(b.offset(), c.cursor) << c.what;
    }

    // erase(2, 3) with the cursor at 8, 3 and 1
    for (auto [from, to] : {std::pair{8u, 5u}, {3u, 2u}, {1u, 1u}}) {
        Buffer b = filled("0123456789", from);
        EXPECT_TRUE(b.erase(2, 3));
        EXPECT_EQ(b.size(), 7u);
        EXPECT_EQ(b.offset(), to) << from;
    }

    Buffer b = filled("0123456789", 8);
    char out[8] = {};
    // peek returns the two bytes left without moving the cursor; read takes them and then returns
    // 0 at the end.
    EXPECT_EQ(b.peek(out, 8), 2u);
    EXPECT_EQ(b.offset(), 8u);
    EXPECT_EQ(b.read(out, 8), 2u);
    EXPECT_EQ(std::string(out, 2), "89");
    EXPECT_EQ(b.read(out, 8), 0u);
}

// The search starts at the given pointer, inclusive. An empty needle matches at the start. A start
// at the end or before the data yields nullptr, as does an empty buffer.
TEST(ByteBuffer, Find) {
    const Buffer b = filled("abcabcxy", 0);
    uint8_t* start = b.data();
    EXPECT_EQ(b.find("bc"), start + 1);
    EXPECT_EQ(b.find("bc", start + 2), start + 4);
    EXPECT_EQ(b.find("y"), start + 7);
    EXPECT_EQ(b.find("yz"), nullptr);  // the only partial match starts at the last byte
    EXPECT_EQ(b.find("xyz"), nullptr);
    EXPECT_EQ(b.find("", start + 3), start + 3);
    EXPECT_EQ(b.find("a", start + 8), nullptr);  // from the end
    EXPECT_EQ(b.find("a", start - 1), nullptr);
    EXPECT_EQ(Buffer().find(""), nullptr);
}

// Lengths below 0xFFFF take two little-endian bytes. From 0xFFFF up, an 0xFFFF marker is followed
// by four little-endian bytes: 0x10000 gives FF FF 00 00 01 00.
TEST(ByteBuffer, LengthPrefixedRecords) {
    struct Case {
        uint32_t length;
        std::vector<uint8_t> encoded;
    } cases[] = {
        {0, {0x00, 0x00}},
        {0xFFFE, {0xFE, 0xFF}},
        {0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00}},
        {0x10000, {0xFF, 0xFF, 0x00, 0x00, 0x01, 0x00}},
    };
    for (const auto& c : cases) {
        Buffer b(16);
        ASSERT_TRUE(b.writeLength(c.length));
        EXPECT_TRUE(b.equals(c.encoded.data(), static_cast<uint32_t>(c.encoded.size()))) << c.length;
        b.rewind();
        uint32_t n = 0;
        EXPECT_TRUE(b.readLength(n));
        EXPECT_EQ(n, c.length);
    }
    // Too few bytes: false, and what was read is gone.
    Buffer one = filled("\x05", 0);
    uint32_t n = 0;
    EXPECT_FALSE(one.readLength(n));
    // Marker plus only three bytes: false, and all five are consumed, leaving the cursor at 5.
    Buffer five = filled(std::string("\xFF\xFF\x01\x02\x03", 5), 0);
    EXPECT_FALSE(five.readLength(n));
    EXPECT_EQ(five.offset(), 5u);

    Buffer s(16);
    // Strings are prefixed with their byte length; the wide é becomes the two UTF-8 bytes C3 A9
    // with prefix 2.
    EXPECT_TRUE(s.writeString(std::string("ab")));
    EXPECT_EQ(bytes(s), std::string("\x02\x00"
                                    "ab",
                                    4));
    EXPECT_TRUE(s.writeString(std::wstring(L"\u00e9")));  // stored as UTF-8
    EXPECT_EQ(bytes(s).substr(4), std::string("\x02\x00\xc3\xa9", 4));
    EXPECT_TRUE(s.writeString(std::string()));
    s.rewind();
    std::string narrow;
    std::wstring wide;
    EXPECT_TRUE(s.readString(narrow));
    EXPECT_EQ(narrow, "ab");
    EXPECT_TRUE(s.readString(wide));
    EXPECT_EQ(wide, L"\u00e9");
    EXPECT_TRUE(s.readString(narrow));
    EXPECT_EQ(narrow, "");
    EXPECT_FALSE(s.readString(narrow));

    // A prefix larger than what follows: false, prefix consumed, output empty.
    Buffer shortString = filled(std::string("\x05\x00"
                                            "abc",
                                            5),
                                0);
    narrow = "stale";
    EXPECT_FALSE(shortString.readString(narrow));
    EXPECT_EQ(narrow, "");
    // The two-byte prefix is consumed, the short body is not, and the output is cleared.
    EXPECT_EQ(shortString.offset(), 2u);

    // Blocks replace what the target held.
    Buffer inner = filled("xyz", 0);
    Buffer outer(16);
    // Each block is written as a length prefix plus bytes. readBuffer replaces the target's
    // content and rewinds its cursor to 0.
    EXPECT_TRUE(outer.writeBuffer(inner));
    EXPECT_TRUE(outer.writeBuffer(Buffer()));
    outer.rewind();
    Buffer target = filled("0123456789", 7);
    EXPECT_TRUE(outer.readBuffer(target));
    EXPECT_EQ(bytes(target), "xyz");
    EXPECT_EQ(target.offset(), 0u);
    EXPECT_TRUE(outer.readBuffer(target));
    EXPECT_EQ(target.size(), 0u);
    EXPECT_FALSE(outer.readBuffer(target));
}

// Copies get their own storage with the cursor and granularity of the source, and assignment also
// takes the source's granularity (64 becomes 16). Equality compares sizes and bytes only.
TEST(ByteBuffer, CopiesSwapsAndEquality) {
    Buffer a = filled("hello", 3);
    Buffer b(a);
    EXPECT_EQ(a, b);
    EXPECT_NE(a.data(), b.data());
    EXPECT_EQ(b.offset(), 3u);
    EXPECT_EQ(b.granularity(), 16u);
    b.at(0) = 'j';
    EXPECT_NE(a, b);
    Buffer c(64);
    c = a;
    EXPECT_EQ(bytes(c), "hello");
    EXPECT_EQ(c.granularity(), 16u);
    c.swap(b);
    EXPECT_EQ(bytes(c), "jello");
    EXPECT_EQ(bytes(b), "hello");
    EXPECT_TRUE(Buffer() == Buffer(64));  // sizes and bytes only
    EXPECT_FALSE(a.equals("hell", 4));

    // A buffer fed from its own bytes keeps them right while it grows.
    Buffer self = filled("0123456789abcdef", 16);
    // The append reads from the buffer's own storage while that storage may be regrown, and the
    // cursor stays at 16. The following write then overwrites bytes 16 to 23 with "456789ab".
    EXPECT_EQ(self.append(self.data(), 16), 16u);
    EXPECT_EQ(self.write(self.data() + 4, 8), 8u);  // over bytes 16 to 23
    const std::string grown = "0123456789abcdef456789ab89abcdef";
    EXPECT_EQ(bytes(self), grown);
    // Writes all 32 bytes at cursor 24, so the size becomes 56 and bytes from 24 repeat the
    // earlier content.
    EXPECT_EQ(self.write(self), 32u);
    EXPECT_EQ(bytes(self).substr(24), grown);

    const zr::memory::Block view = a.block(2);
    EXPECT_FALSE(view.owned());
    EXPECT_TRUE(view.equals("he", 2));
    // A block longer than the buffer is clamped to its five bytes.
    EXPECT_EQ(a.block(100).size(), 5u);

    EXPECT_EQ(zr::utils::byte_count_of(uint16_t{1}), 2u);
    EXPECT_EQ(zr::utils::byte_count_of(std::string("abc")), 3u);
    EXPECT_EQ(zr::utils::byte_count_of(std::wstring(L"ab")), 2 * sizeof(wchar_t));
    EXPECT_EQ(zr::utils::bytes_of(a), a.data());
    EXPECT_EQ(zr::utils::byte_count_of(a), 5u);
}

TEST(MemoryBlock, AccessAndOwnership) {
    auto* raw = static_cast<uint8_t*>(std::malloc(4));
    std::memcpy(raw, "abcd", 4);
    // The block takes ownership of the malloc'd bytes.
    auto owner = std::make_unique<Block>(raw, 4, true);
    EXPECT_EQ(owner->getAt(3), 'd');
    try {
        owner->getAt(4);
        FAIL();
    } catch (const zr::Exception& e) {
        EXPECT_EQ(e.message(), "Invalid buffer position");
        EXPECT_EQ(e.file(), "corelib/memory/block");
        EXPECT_EQ(e.line(), 49);
    }

    // A copy of an owned block does not depend on the original's storage.
    owner->skip(1);
    // The copy keeps the offset and stays readable after the owner is destroyed.
    Block copy(*owner);
    EXPECT_EQ(copy, *owner);
    EXPECT_EQ(copy.offset(), 1u);
    owner.reset();
    EXPECT_EQ(copy.getAt(0), 'a');  // still readable (the sanitizer run would catch a stale view)
    {
        Block view(copy.data(), copy.size(), false);
        Block viewCopy(view);
        EXPECT_EQ(viewCopy.data(), copy.data());  // borrowed copies stay views
        EXPECT_FALSE(viewCopy.owned());
    }
    EXPECT_EQ(copy.getAt(3), 'd');  // destroying views left the bytes alone

    Block other;
    // Assignment copies the bytes and the cursor; clearing the source afterwards leaves them
    // intact, and self-assignment keeps the content.
    other = copy;
    copy.clear();
    EXPECT_TRUE(other.equals("abcd", 4));
    EXPECT_EQ(other.offset(), 1u);  // the cursor comes along
    Block& same = other;
    other = same;
    EXPECT_TRUE(other.equals("abcd", 4));

    other.rewind();
    char out[4] = {};
    // After reading three of four bytes, peek finds one left and a skip of 2 fails past the end.
    EXPECT_EQ(other.read(out, 3), 3u);
    EXPECT_EQ(other.peek(out, 3), 1u);
    EXPECT_FALSE(other.skip(2));
    EXPECT_TRUE(other.seekEnd());
    EXPECT_EQ(other.find("cd"), other.data() + 2);
    EXPECT_EQ(other.find("cd", other.data() + 3), nullptr);
    auto* bytes = const_cast<uint8_t*>(other.data());
    other.detach();  // the bytes are now the caller's to free
    EXPECT_EQ(other.size(), 0u);
    EXPECT_FALSE(other.owned());
    std::free(bytes);
}

class ByteFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        // A unique directory per test; set_file_platform returns the platform it replaces, which
        // TearDown puts back.
        dir_ = bfs::temp_directory_path() / bfs::unique_path("vn_buffer_%%%%%%%%");
        bfs::create_directories(dir_);
        previous_ = zr::io::set_file_platform(&platform_);
    }
    void TearDown() override {
        zr::io::set_file_platform(previous_);
        bfs::remove_all(dir_);
    }
    bfs::path dir_;
    zr::system::PlatformLinux platform_;
    zr::system::IPlatform* previous_ = nullptr;
};

TEST_F(ByteFiles, LoadAndSave) {
    const std::string path = (dir_ / "b.bin").string();
    Buffer b = filled(std::string("\x00\x01\xff"
                                  "data",
                                  7),
                      2);
    // save writes every byte regardless of the cursor; load resets the cursor to 0.
    ASSERT_TRUE(b.save(path));
    Buffer loaded(16);
    ASSERT_TRUE(loaded.load(path));
    EXPECT_EQ(loaded, b);
    EXPECT_EQ(loaded.offset(), 0u);
    ASSERT_TRUE(loaded.load((dir_ / "b.bin").wstring()));
    // A failed load leaves the previous content in place.
    EXPECT_FALSE(loaded.load((dir_ / "missing").string()));
    EXPECT_EQ(loaded, b);

    Block block;
    ASSERT_TRUE(block.load(path));
    EXPECT_TRUE(block.owned());
    EXPECT_TRUE(block.equals(b.data(), b.size()));
    ASSERT_TRUE(block.save((dir_ / "c.bin").string()));
    ASSERT_TRUE(loaded.load((dir_ / "c.bin").string()));
    EXPECT_EQ(loaded, b);

    // From a stream's position to its end; at the end that is nothing, and true.
    auto file = boost::make_shared<zr::io::File>(path, zr::io::File::READ);
    // Position 3 from origin 0, so loadFrom reads the remaining four bytes.
    file->seek(3, 0);
    EXPECT_TRUE(loaded.loadFrom(file));
    EXPECT_EQ(bytes(loaded), "data");
    EXPECT_TRUE(loaded.loadFrom(file));
    EXPECT_EQ(loaded.size(), 0u);

    // Saving an empty buffer truncates the file to zero bytes.
    EXPECT_TRUE(Buffer().save(path));
    EXPECT_EQ(bfs::file_size(path), 0u);
}

}  // namespace
