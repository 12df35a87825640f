/*
 * Tests the zr::crypt Key type, the cipherEncrypt and cipherDecrypt helpers, the CryptManager
 * hashes, and the Crypto++ adapters that link zr buffers and streams to Crypto++ filters. Key
 * tests compare derived keys and IVs with hashes computed separately through CryptManager. They
 * then overwrite a key's fields with fixed bytes to compare cipher and HMAC output against fixed
 * hex strings. Cipher tests cover output lengths, the IV and digest layouts, tampering and
 * in-place use. Adapter tests feed PEM text in pieces and move data between files, buffers and
 * strings.
 */
#include "corelib/crypt/key.h"

#include <crypto++/filters.h>
#include <crypto++/sha.h>
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>
#include <fstream>
#include <sstream>

#include "corelib/crypt/adapters.h"
#include "corelib/crypt/buffer_sink.h"
#include "corelib/crypt/crypt_manager.h"
#include "corelib/exception.h"
#include "corelib/io/file.h"
#include "corelib/system/platform_linux.h"

namespace bfs = boost::filesystem;
using zr::crypt::Key;
using zr::io::Buffer;

namespace {

Buffer hex(const std::string& h) {
    // EXPECT_TRUE records a malformed hex string as a failure without stopping the test.
    Buffer b(16);
    EXPECT_TRUE(b.fromHex(h));
    return b;
}

std::string text(const Buffer& b) {
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

Buffer sha256_of(const std::string& s) {
    // The size is narrowed to uint32_t, the width CryptManager takes.
    return zr::crypt::CryptManager::instance().sha256(s.data(), static_cast<uint32_t>(s.size())).buffer();
}

// Puts raw bytes in place of the derived ones, to check the cipher against published vectors.
void force(const Buffer& field, const Buffer& bytes) {
    // key() and iv() hand out const references, so the cast is what lets their bytes be replaced.
    const_cast<Buffer&>(field) = bytes;
}

template <typename F>
void expect_error(F f, const char* message, int line) {
    try {
        f();
        ADD_FAILURE() << "no exception for " << message;
    } catch (const zr::Exception& e) {
        EXPECT_EQ(e.message(), message);
        EXPECT_EQ(e.file(), "corelib/crypt/key");
        EXPECT_EQ(e.line(), line);
    }
}

TEST(CryptKey, Derivations) {
    // Password and salt are joined and hashed: both keys are the SHA-256 of secretjob42, 32 bytes
    // long, and neither has an IV.
    Key a("secret", "job42");
    Key b;
    b.setKey("secretjob42", 11);
    EXPECT_EQ(a.key(), sha256_of("secretjob42"));
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.key().size(), 32u);
    EXPECT_TRUE(a.iv().empty());

    Key chained;
    chained.updateKey(std::string("abc"));  // on an empty key: as setKey
    EXPECT_EQ(chained.key(), sha256_of("abc"));
    // Each further update hashes the current 32 key bytes followed by the new input.
    chained.updateKey("def", 3);
    EXPECT_EQ(chained.key(), sha256_of(text(sha256_of("abc")) + "def"));
    // A key set from a buffer hashes its raw bytes, here 00 FF.
    chained.setKey(hex("00FF"));
    EXPECT_EQ(chained.key(), sha256_of(std::string("\x00\xff", 2)));

    const uint32_t value = 0x01020304;
    // An IV made from an integer is the MD5 of its four bytes in memory order, so it is 16 bytes
    // long.
    chained.updateIV(value);
    EXPECT_EQ(chained.iv().size(), 16u);
    EXPECT_EQ(chained.iv(), zr::crypt::CryptManager::instance().md5(&value, 4).buffer());
    EXPECT_NE(chained, Key(chained.key().data(), 32));  // the IV counts in equality
    chained.updateIV(std::string("iv"));
    EXPECT_EQ(chained.iv(), zr::crypt::CryptManager::instance().md5("iv", 2).buffer());

    // Each rejected call below throws before touching the key, as the comparison after them
    // confirms.
    const Buffer before = chained.key();
    expect_error([&] { chained.generateKey("", "extra"); }, "Invalid password", 126);
    expect_error([&] { chained.setKey(nullptr, 4); }, "Invalid key", 43);
    expect_error([&] { chained.updateKey("x", 0); }, "Invalid key", 43);
    expect_error([&] { chained.setKey(Buffer()); }, "Invalid key", 43);
    expect_error([&] { chained.updateIV(Buffer()); }, "Invalid iv", 68);
    EXPECT_EQ(chained.key(), before);
    // An empty salt is allowed; only an empty password is refused.
    EXPECT_NO_THROW(Key("password", ""));
}

TEST(CryptKey, PublishedVectors) {
    // HMAC-SHA1, first case of the HMAC test vectors for SHA-1.
    Key mac;
    // The fixed key bypasses derivation, so the HMAC can be compared with a fixed expected result.
    force(mac.key(), hex("0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B"));
    EXPECT_EQ(mac.hmac("Hi There", 8).toHex(), "B617318655057264E28BC0B6FB378C8EF146BE00");
    EXPECT_EQ(mac.digestSize(), 20u);

    // AES-256 in counter mode, the block cipher modes' published example.
    Key aes;
    force(aes.key(), hex("603C3641AA3D06DA6625C0F4F4199C3500EF3A15E1B36502FEE4E691B971EB5E"));
    force(aes.iv(), hex("F0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF"));
    const Buffer plain =
        hex("6BC1BEE22E409F96E93D7E117393172AAE2D8A571E03AC9C9EB76FAC45AF8E51"
            "30C81C46A35CE411E5FBC1191A0A52EFF69F2445DF4F9B17AD2B417BE66C3710");
    Buffer out(16);
    // The key carries its own IV, so no IV is prepended and 64 input bytes give 64 output bytes.
    ASSERT_TRUE(zr::crypt::cipherEncrypt(aes, plain.data(), plain.size(), out, false));
    EXPECT_EQ(out.toHex(),
              "601EC313775789A5B7A7F504BBF3D228F443E3CA4D62B59ACA84E990CACAF5C5"
              "2B0930DAA23DE94CE87017BA2D84988DDFC9C58DB67AADA613C2DD08457941A6");
    Buffer back(16);
    ASSERT_TRUE(zr::crypt::CryptManager::instance().decrypt(aes, out.data(), out.size(), back, false));
    EXPECT_EQ(back, plain);
}

TEST(CryptKey, CipherRoundTrips) {
    Key withIv("pw", "x");
    withIv.updateIV(std::string("per message"));
    Key noIv("pw", "x");
    const std::string big(100000, 'q');
    for (Key* key : {&withIv, &noIv}) {
        // A key without an IV prepends a fresh 16-byte one to each message, and the digest adds 20
        // bytes; for example, "a" with no IV and with a digest gives 1 + 16 + 20 = 37 bytes.
        const uint32_t ivBytes = key->iv().empty() ? 16 : 0;
        for (bool digest : {false, true}) {
            for (const std::string& plain : {std::string(), std::string("a"), big}) {
                const auto n = static_cast<uint32_t>(plain.size());
                Buffer cipher(16), back(16);
                ASSERT_TRUE(zr::crypt::cipherEncrypt(*key, plain.data(), n, cipher, digest));
                EXPECT_EQ(cipher.size(), n + ivBytes + (digest ? 20 : 0));
                ASSERT_TRUE(zr::crypt::cipherDecrypt(*key, cipher.data(), cipher.size(), back, digest));
                EXPECT_EQ(text(back), plain);
                if (!digest) continue;
                // A bit is flipped at the first, middle and last byte, and each change must fail
                // the digest check.
                for (uint32_t at : {0u, cipher.size() / 2, cipher.size() - 1}) {
                    Buffer bad(cipher);
                    bad.at(at) ^= 0x10;
                    // The stale bytes show that a failed decrypt empties the output instead of
                    // leaving them in place.
                    back.assign("stale", 5);
                    EXPECT_FALSE(zr::crypt::cipherDecrypt(*key, bad.data(), bad.size(), back, true)) << at;
                    EXPECT_EQ(back.size(), 0u);
                }
            }
        }
    }

    // Without an IV of its own every message gets a fresh one.
    Buffer c1(16), c2(16), back(16);
    ASSERT_TRUE(zr::crypt::cipherEncrypt(noIv, "same", 4, c1, false));
    ASSERT_TRUE(zr::crypt::cipherEncrypt(noIv, "same", 4, c2, false));
    EXPECT_NE(c1, c2);
    // With one, the same message gives the same bytes (the caller chose that).
    ASSERT_TRUE(zr::crypt::cipherEncrypt(withIv, "same", 4, c1, false));
    ASSERT_TRUE(zr::crypt::cipherEncrypt(withIv, "same", 4, c2, false));
    EXPECT_EQ(c1, c2);

    // Refusals: no key, an IV of a wrong length, the wrong key, a message shorter than its IV.
    Key none;
    EXPECT_FALSE(zr::crypt::cipherEncrypt(none, "x", 1, c1, false));
    Key oddIv("pw", "");
    // An 8-byte IV has the wrong length, so both directions refuse it.
    force(oddIv.iv(), hex("0001020304050607"));
    EXPECT_FALSE(zr::crypt::cipherEncrypt(oddIv, "x", 1, c1, false));
    EXPECT_FALSE(zr::crypt::cipherDecrypt(oddIv, "x", 1, c1, false));
    // c1 now holds 6 + 16 + 20 = 42 bytes.
    ASSERT_TRUE(zr::crypt::cipherEncrypt(noIv, "secret", 6, c1, true));
    Key wrong("pw", "y");
    EXPECT_FALSE(zr::crypt::cipherDecrypt(wrong, c1.data(), c1.size(), back, true));
    // 15 bytes cannot hold the 16-byte IV.
    EXPECT_FALSE(zr::crypt::cipherDecrypt(noIv, c1.data(), 15, back, false));
    EXPECT_FALSE(zr::crypt::cipherDecrypt(withIv, c1.data(), 19, back, true));
}

// The input may lie in the output buffer: it is read before the buffer is emptied.
TEST(CryptKey, CipherInPlace) {
    Key withIv("pw", "x");
    withIv.updateIV(std::string("per message"));
    Key noIv("pw", "x");
    // Forty bytes are two and a half 16-byte blocks.
    const std::string plain = "forty bytes of a message to encipher ...";
    for (Key* key : {&withIv, &noIv}) {
        for (bool digest : {false, true}) {
            Buffer b(16), back(16);
            b.assign(plain.data(), static_cast<uint32_t>(plain.size()));
            ASSERT_TRUE(zr::crypt::cipherEncrypt(*key, b.data(), b.size(), b, digest));
            ASSERT_TRUE(zr::crypt::cipherDecrypt(*key, b.data(), b.size(), back, digest));
            EXPECT_EQ(text(back), plain) << digest;
            // CryptManager::decrypt is checked in place too, writing over its own input.
            ASSERT_TRUE(zr::crypt::CryptManager::instance().decrypt(*key, b.data(), b.size(), b, digest));
            EXPECT_EQ(text(b), plain) << digest;
        }
    }
}

TEST(CryptAdapters, PemStripperInPiecesAndAcrossMessages) {
    const std::string pem =
        "-----BEGIN PUBLIC KEY-----\n"
        "MIGfMA0GCSqGSIb3\n"
        "DQEBAQUAA4GNADCB\n"
        "-----END PUBLIC KEY-----\n";
    // Marker lines are removed but the newline after each one stays, so the body gains one line
    // feed at its start and one at its end.
    const std::string body = "\nMIGfMA0GCSqGSIb3\nDQEBAQUAA4GNADCB\n\n";
    std::string once;
    CryptoPP::StringSource(pem, true, new CryptoPP::PEMStripper(new CryptoPP::StringSink(once)));
    EXPECT_EQ(once, body);
    // Pieces of 1, 3 and 7 bytes cut the markers at many points, so partial markers must carry
    // across Put calls.
    for (size_t piece : {1u, 3u, 7u}) {
        std::string out;
        CryptoPP::PEMStripper stripper(new CryptoPP::StringSink(out));
        for (size_t at = 0; at < pem.size(); at += piece)
            stripper.Put(reinterpret_cast<const CryptoPP::byte*>(pem.data()) + at,
                         std::min(piece, pem.size() - at));
        stripper.MessageEnd();
        EXPECT_EQ(out, body) << piece;
    }

    // A label with dashes of its own, and a message that ends inside a marker, spoil nothing after.
    std::string out;
    CryptoPP::PEMStripper stripper(new CryptoPP::StringSink(out));
    const std::string odd = "-----BEGIN RSA-PSS KEY-----\nAAAA\n-----END RSA-PSS KEY-----\n";
    stripper.Put(reinterpret_cast<const CryptoPP::byte*>(odd.data()), odd.size());
    // This piece begins like a marker and is cut off by MessageEnd; it yields nothing, and the
    // next message is stripped as usual.
    stripper.Put(reinterpret_cast<const CryptoPP::byte*>("--trunc"), 7);
    stripper.MessageEnd();
    stripper.Put(reinterpret_cast<const CryptoPP::byte*>(pem.data()), pem.size());
    stripper.MessageEnd();
    EXPECT_EQ(out, "\nAAAA\n\n" + body);
}

class StreamAdapters : public ::testing::Test {
  protected:
    void SetUp() override {
        // A unique name keeps parallel runs apart.
        dir_ = bfs::temp_directory_path() / bfs::unique_path("vn_adapt_%%%%%%%%");
        bfs::create_directories(dir_);
        // File goes through a global platform object; the fixture installs a Linux one, and
        // TearDown restores the one returned here.
        previous_ = zr::io::set_file_platform(&platform_);
    }
    void TearDown() override {
        zr::io::set_file_platform(previous_);
        bfs::remove_all(dir_);
    }
    boost::shared_ptr<zr::io::IStream> open(const char* name, uint32_t mode) {
        return boost::make_shared<zr::io::File>((dir_ / name).string(), mode);
    }
    bfs::path dir_;
    zr::system::PlatformLinux platform_;
    zr::system::IPlatform* previous_ = nullptr;
};

TEST_F(StreamAdapters, SourcesStoresAndSinks) {
    {
        auto out = open("data", zr::io::File::WRITE);
        CryptoPP::StringSource("0123456789", true, new CryptoPP::StreamLayerSink(out));
    }
    auto in = open("data", zr::io::File::READ);
    // Streaming starts at the current position, so only the bytes after the first three arrive.
    in->seek(3, 0);
    std::string rest;
    CryptoPP::StreamSource(in, true, new CryptoPP::StringSink(rest));
    EXPECT_EQ(rest, "3456789");

    in->seek(2, 0);
    CryptoPP::StreamStore store(in);
    // A store counts from the stream's position: 10 - 2 = 8.
    EXPECT_EQ(store.MaxRetrievable(), 8u);
    std::string range;
    CryptoPP::StringSink rangeSink(range);
    // CopyRangeTo starts one byte past the position and copies three, giving 345.
    EXPECT_EQ(store.CopyRangeTo(rangeSink, 1, 3), 3u);
    EXPECT_EQ(range, "345");
    EXPECT_EQ(in->tell(), 2);  // copying leaves the position
    CryptoPP::byte first = 0;
    EXPECT_EQ(store.Peek(first), 1u);
    EXPECT_EQ(first, '2');
    // Skip, unlike Peek and copying, moves the stream: 2 + 3 = 5.
    EXPECT_EQ(store.Skip(3), 3u);
    EXPECT_EQ(in->tell(), 5);
    std::string tail;
    CryptoPP::StringSink tailSink(tail);
    store.TransferAllTo(tailSink);
    EXPECT_EQ(tail, "56789");
    EXPECT_EQ(store.MaxRetrievable(), 0u);

    CryptoPP::StreamStore empty;
    EXPECT_EQ(empty.MaxRetrievable(), 0u);
    // A store with no stream gives nothing.
    EXPECT_EQ(empty.TransferTo(tailSink), 0u);

    // A stream that takes nothing is an error, not a silent loss.
    auto readOnly = open("data", zr::io::File::READ);
    EXPECT_THROW(CryptoPP::StringSource("x", true, new CryptoPP::StreamLayerSink(readOnly)),
                 CryptoPP::Exception);

    // Buffer and block sources, and the sink that writes at a buffer's cursor.
    Buffer b(16);
    b.assign("abcdef", 6);
    b.seek(2);
    // BufferSink overwrites from the cursor at 2 and moves the cursor past what it wrote, to 4.
    CryptoPP::StringSource("XY", true, new CryptoPP::BufferSink(b));
    EXPECT_EQ(text(b), "abXYef");
    EXPECT_EQ(b.offset(), 4u);
    std::string copy;
    // BufferSource reads the whole buffer, not just from the cursor.
    CryptoPP::BufferSource(b, true, new CryptoPP::StringSink(copy));
    EXPECT_EQ(copy, "abXYef");
    copy.clear();
    CryptoPP::MemorySource(b.block(3), true, new CryptoPP::StringSink(copy));
    EXPECT_EQ(copy, "abX");
}

}  // namespace
