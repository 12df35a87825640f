/*
 * Tests the crypto singleton reached through cm(): Base64 and hex codecs on both the manager and
 * Buffer, digest known answers from memory and from files, random bytes, and RSA key pairs with
 * OAEP encryption and signatures. The Rsa fixture generates two 1024-bit pairs once per suite into
 * static buffers that its tests share. OpenSslInterop derives from Rsa and reuses those buffers.
 * It writes keys and data into a per-test temporary folder and drives the openssl command through
 * run(), skipping when that command cannot be started. Each interop direction checks that one side
 * reads exactly what the other wrote.
 */
#include <crypto++/cryptlib.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "corelib/crypt/adapters.h"
#include "corelib/crypt/crypt_manager.h"
#include "corelib/crypt/hash.h"

namespace bfs = boost::filesystem;
using zr::crypt::CryptManager;
using zr::crypt::Hash;
using zr::io::Buffer;

namespace {

CryptManager& cm() {
    return CryptManager::instance();
}

// assign replaces the content, so the result holds exactly s's bytes, embedded zero bytes
// included, and an empty string gives an empty buffer.
Buffer of(const std::string& s) {
    Buffer b(16);
    b.assign(s.data(), static_cast<uint32_t>(s.size()));
    return b;
}

// Copies all size() bytes, so zero bytes inside the buffer survive into the string instead of
// ending it.
std::string text(const Buffer& b) {
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// Inputs of one, two and three bytes cover two "=" pads, one pad and none; hex output is expected
// in upper case.
TEST(CryptCodec, Base64AndHexVectors) {
    struct Case {
        std::string bytes, base64, hex;
    } cases[] = {
        {"", "", ""},
        {"f", "Zg==", "66"},
        {"fo", "Zm8=", "666F"},
        {"foo", "Zm9v", "666F6F"},
        {"foob", "Zm9vYg==", "666F6F62"},
        {"fooba", "Zm9vYmE=", "666F6F6261"},
        {"foobar", "Zm9vYmFy", "666F6F626172"},
        {std::string("\x00\xff\xfb", 3), "AP/7", "00FFFB"},
    };
    for (const auto& c : cases) {
        // Starting from "stale" shows the encoders replace the string instead of appending; the
        // empty case must turn it into "".
        std::string out = "stale";
        EXPECT_TRUE(cm().encodeBase64(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), out));
        EXPECT_EQ(out, c.base64);
        EXPECT_TRUE(cm().encodeHex(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), out));
        EXPECT_EQ(out, c.hex);
        Buffer back(16);
        EXPECT_TRUE(cm().decodeBase64(c.base64, back));
        EXPECT_EQ(text(back), c.bytes);
        EXPECT_EQ(back.offset(), 0u);
        EXPECT_TRUE(back.fromHex(c.hex));
        EXPECT_EQ(text(back), c.bytes);
        EXPECT_EQ(of(c.bytes).toBase64(), c.base64);
        EXPECT_EQ(of(c.bytes).toHex(), c.hex);
    }
    // 1024 bytes make 342 groups of four characters, 1368 in all; at that width no line break may
    // be inserted.
    const std::string kib(1024, '\x5a');
    EXPECT_EQ(of(kib).toBase64().find('\n'), std::string::npos);
}

// The output text may be the input's own storage (a value encoded where it stands).
TEST(CryptCodec, EncodersIntoTheirOwnInput) {
    // 300 bytes grow to 400 Base64 and 600 hex characters, so the output outgrows the input while
    // being read from it; the expected values come from separate strings first.
    for (const std::string& bytes : {std::string("foobar"), std::string(300, '\x5a')}) {
        std::string base64, hex;
        ASSERT_TRUE(cm().encodeBase64(bytes.data(), static_cast<uint32_t>(bytes.size()), base64));
        ASSERT_TRUE(cm().encodeHex(bytes.data(), static_cast<uint32_t>(bytes.size()), hex));
        std::string text = bytes;
        EXPECT_TRUE(cm().encodeBase64(text.data(), static_cast<uint32_t>(text.size()), text));
        EXPECT_EQ(text, base64);
        text = bytes;
        EXPECT_TRUE(cm().encodeHex(text.data(), static_cast<uint32_t>(text.size()), text));
        EXPECT_EQ(text, hex);
    }
}

TEST(CryptCodec, DecodersRefuseWhatIsNotBase64OrHex) {
    // accepted forms
    Buffer out(16);
    // Colons, spaces and newlines between byte pairs are skipped, and output is always upper case.
    EXPECT_TRUE(out.fromHex("de:ad:BE:ef"));
    EXPECT_EQ(out.toHex(), "DEADBEEF");
    EXPECT_TRUE(out.fromHex("DE AD\nBE EF\n"));
    EXPECT_EQ(out.toHex(), "DEADBEEF");
    EXPECT_TRUE(out.fromBase64("Zm9v\nYmFy\r\n"));
    EXPECT_EQ(text(out), "foobar");
    EXPECT_TRUE(out.fromBase64("Zm8"));  // padding may be left out
    EXPECT_EQ(text(out), "fo");

    // Each rejected input must leave the buffer holding "kept", so decoding only replaces the
    // content on success. "Zm9vY" and "Z" end in a single character, which cannot carry a whole
    // byte.
    for (const char* bad : {"Zm9v!", "Zm=9v", "Zm9vY", "Zg===", "Z", "%%%%", "Zm9v-YmFy"}) {
        Buffer keep = of("kept");
        EXPECT_FALSE(keep.fromBase64(bad)) << bad;
        EXPECT_EQ(text(keep), "kept") << bad;
    }
    // "ABC" has an odd count of digits and "GG" has no hex digits; failure again leaves the old
    // content.
    for (const char* bad : {"ABC", "GG", "0x12", "12-34", "1:23"}) {
        Buffer keep = of("kept");
        EXPECT_FALSE(keep.fromHex(bad)) << bad;
        EXPECT_EQ(text(keep), "kept") << bad;
    }
    // A Hash keeps its value when parsing fails, and a Base64 round trip under HASH_SHA1 gives
    // back an equal digest.
    Hash h = cm().sha1("abc", 3);
    EXPECT_FALSE(h.fromHex("nothex", zr::crypt::HASH_MD5));
    EXPECT_EQ(h, cm().sha1("abc", 3));
    EXPECT_TRUE(h.fromBase64(h.toBase64(), zr::crypt::HASH_SHA1));
    EXPECT_EQ(h, cm().sha1("abc", 3));
}

class Digests : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = bfs::temp_directory_path() / bfs::unique_path("vn_digest_%%%%%%%%");
        bfs::create_directories(dir_);
    }
    void TearDown() override { bfs::remove_all(dir_); }
    // Reusing a name overwrites the file, as the loop does with "m". The ofstream temporary is
    // destroyed at the end of the statement, which flushes and closes the file before its path is
    // returned.
    std::string write(const std::string& name, const std::string& bytes) {
        const std::string p = (dir_ / name).string();
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    bfs::path dir_;
};

TEST_F(Digests, KnownAnswers) {
    struct Case {
        int32_t id;
        const char* message;
        const char* hex;
    } cases[] = {
        {1, "", "31D6CFE0D16AE931B73C59D7E0C089C0"},
        {1, "abc", "A448017AAF21D8525FC10AE87AA6729D"},
        {2, "", "D41D8CD98F00B204E9800998ECF8427E"},
        {2, "abc", "900150983CD24FB0D6963F7D28E17F72"},
        {3, "", "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
        {3, "abc", "A9993E364706816ABA3E25717850C26C9CD0D89D"},
        {4, "", "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"},
        {4, "abc", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"},
        {5, "",
         "CF83E1357EEFB8BDF1542850D66D8007D620E4050B5715DC83F4A921D36CE9CE47D0D13C5D85F2B0FF8318D2877EEC2F63B"
         "931BD4741"
         "7A81A538327AF927DA3E"},
        {5, "abc",
         "DDAF35A193617ABACC417349AE20413112E6FA4E89A97EA20A9EEEE64B55D39A2192992A274FC1A836BA3C23A3FEEBBD454"
         "D4423643C"
         "E80E2A9AC94FA54CA49F"},
    };
    // Each id is hashed once from memory and once from a file of the same bytes, and the two
    // results must compare equal, including for the empty message.
    for (const auto& c : cases) {
        const auto n = static_cast<uint32_t>(std::strlen(c.message));
        const Hash h = cm().hash(c.message, n, c.id);
        EXPECT_EQ(h.algorithm(), c.id);
        EXPECT_TRUE(h.isValid());
        EXPECT_EQ(h.toHex(), c.hex) << c.id << " " << c.message;
        const Hash f = cm().hashFile(write("m", c.message), c.id);
        EXPECT_EQ(f, h) << c.id << " " << c.message;
    }
    // The MD5 digest is 16 bytes, that is 128 bits.
    EXPECT_EQ(cm().md5("", 0).buffer().size(), 16u);
    // sha512 reports id 5, the id of the last rows above.
    EXPECT_EQ(cm().sha512("abc", 3).algorithm(), 5);
    EXPECT_EQ(cm().sha256File(write("s", "abc")), cm().sha256("abc", 3));

    // For ids outside 1 to 5 the in-memory hash is invalid and the file hash is empty; neither
    // call throws.
    for (int32_t id : {0, 6, -1}) {
        EXPECT_FALSE(cm().hash("abc", 3, id).isValid());
        EXPECT_TRUE(cm().hashFile(write("u", "abc"), id).isEmpty());
    }
    // A missing file throws a Crypto++ exception instead of giving an empty hash as an unknown id
    // does.
    EXPECT_THROW(cm().md5File((dir_ / "missing").string()), CryptoPP::Exception);

    // Same bytes under another algorithm are another value.
    const Hash sha1 = cm().sha1("abc", 3);
    // Equality compares the algorithm as well as the bytes; clear() then makes the value equal to
    // a default Hash.
    Hash relabelled(sha1.buffer(), zr::crypt::HASH_SHA256);
    EXPECT_NE(relabelled, sha1);
    relabelled.clear();
    EXPECT_TRUE(relabelled.isEmpty());
    EXPECT_EQ(relabelled, Hash());
}

// Two 64-byte draws match only with chance 2^-512. A SHA-256 random hash has 32 bytes, and the
// unknown id 9 gives an empty one.
TEST(CryptRandom, FillsAndDiffers) {
    uint8_t a[64] = {}, b[64] = {};
    cm().random(a, sizeof a);
    cm().random(b, sizeof b);
    EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
    const Hash r1 = cm().randomHash(zr::crypt::HASH_SHA256);
    EXPECT_EQ(r1.buffer().size(), 32u);
    EXPECT_NE(r1, cm().randomHash(zr::crypt::HASH_SHA256));
    EXPECT_TRUE(cm().randomHash(9).isEmpty());
}

// One 1024-bit pair for the whole suite keeps it quick.
class Rsa : public ::testing::Test {
  protected:
    // The first pair gets an empty seed text and the second a non-empty one; test 205 expects the
    // private keys to differ.
    static void SetUpTestSuite() {
        ASSERT_TRUE(cm().generateKeyPair(1024, priv_, pub_, ""));
        ASSERT_TRUE(cm().generateKeyPair(1024, otherPriv_, otherPub_, "some seed text"));
    }
    // Inline statics give one set of buffers to every test of Rsa. OpenSslInterop inherits
    // SetUpTestSuite, so its suite generates pairs again into these same buffers.
    static inline Buffer priv_{1024}, pub_{1024}, otherPriv_{1024}, otherPub_{1024};
};

TEST_F(Rsa, EncryptSignAndCheckPairs) {
    EXPECT_NE(priv_, otherPriv_);
    EXPECT_TRUE(cm().checkKeyPair(priv_, pub_));
    EXPECT_TRUE(cm().checkKeyPair(otherPriv_, otherPub_));
    EXPECT_FALSE(cm().checkKeyPair(priv_, otherPub_));
    // A public key passed where the private one belongs is rejected.
    EXPECT_FALSE(cm().checkKeyPair(pub_, pub_));

    const std::string msg = "job 42 parameters";
    Buffer c1(16), c2(16), plain(16);
    ASSERT_TRUE(cm().rsaEncrypt(pub_, msg.data(), static_cast<uint32_t>(msg.size()), c1));
    ASSERT_TRUE(cm().rsaEncrypt(pub_, msg.data(), static_cast<uint32_t>(msg.size()), c2));
    // A 1024-bit modulus makes every ciphertext 128 bytes.
    EXPECT_EQ(c1.size(), 128u);
    EXPECT_NE(c1, c2);  // OAEP is randomised
    ASSERT_TRUE(cm().rsaDecrypt(priv_, c1.data(), c1.size(), plain));
    EXPECT_EQ(text(plain), msg);
    EXPECT_FALSE(cm().rsaDecrypt(otherPriv_, c1.data(), c1.size(), plain));
    // Flipping one bit of the ciphertext must make decryption fail, not return altered text.
    c1.at(5) ^= 1;
    EXPECT_FALSE(cm().rsaDecrypt(priv_, c1.data(), c1.size(), plain));

    // The padding takes 42 bytes of the 128-byte block, so 86 bytes is the longest message that
    // fits and 87 is refused.
    const std::string fits(128 - 42, 'x'), tooLong(128 - 41, 'x');
    EXPECT_TRUE(cm().rsaEncrypt(pub_, fits.data(), static_cast<uint32_t>(fits.size()), c1));
    EXPECT_FALSE(cm().rsaEncrypt(pub_, tooLong.data(), static_cast<uint32_t>(tooLong.size()), c1));
    // Bytes that do not parse as a key make encryption return false instead of throwing.
    EXPECT_FALSE(cm().rsaEncrypt(of("not a key"), "x", 1, c1));

    Buffer sig(16), sig2(16);
    ASSERT_TRUE(cm().sign(priv_, msg.data(), static_cast<uint32_t>(msg.size()), sig));
    ASSERT_TRUE(cm().sign(priv_, msg.data(), static_cast<uint32_t>(msg.size()), sig2));
    EXPECT_EQ(sig.size(), 128u);
    EXPECT_EQ(sig, sig2);  // PKCS#1 v1.5 is deterministic
    EXPECT_TRUE(cm().verify(pub_, msg.data(), static_cast<uint32_t>(msg.size()), sig));
    EXPECT_FALSE(cm().verify(pub_, "job 43", 6, sig));
    EXPECT_FALSE(cm().verify(otherPub_, msg.data(), static_cast<uint32_t>(msg.size()), sig));
    // Dropping the last byte leaves a 127-byte signature, which must not verify.
    Buffer shortSig(sig);
    shortSig.erase(127, 1);
    EXPECT_FALSE(cm().verify(pub_, msg.data(), static_cast<uint32_t>(msg.size()), shortSig));
    // A request for an 8-bit key fails.
    EXPECT_FALSE(cm().generateKeyPair(8, sig, sig2, ""));
}

// The input may lie in the output buffer: it is read before the buffer is emptied.
TEST_F(Rsa, InPlace) {
    const std::string msg = "forty bytes of a message to encipher ...";
    Buffer b = of(msg), plain(16), expected(16);
    // b is both the 40-byte input and the output, and it grows to 128 bytes.
    ASSERT_TRUE(cm().rsaEncrypt(pub_, b.data(), b.size(), b));
    ASSERT_TRUE(cm().rsaDecrypt(priv_, b.data(), b.size(), plain));
    EXPECT_EQ(text(plain), msg);
    ASSERT_TRUE(cm().rsaDecrypt(priv_, b.data(), b.size(), b));
    EXPECT_EQ(text(b), msg);

    ASSERT_TRUE(cm().sign(priv_, msg.data(), static_cast<uint32_t>(msg.size()), expected));
    // The signature over b's own bytes must equal the one computed from a separate copy.
    ASSERT_TRUE(cm().sign(priv_, b.data(), b.size(), b));
    EXPECT_EQ(b, expected);
}

// Runs a program without a shell, stdout and stderr to /dev/null; its exit code, or -1 when it
// could not run or took longer than the limit.
int run(const std::vector<std::string>& args) {
    // The pointers refer to the strings in args, which outlive the child's exec; execvp needs the
    // trailing nullptr.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    // In the child, execvp searches PATH. _exit is reached only when exec fails, and it avoids
    // running the test process's exit handlers in the forked copy.
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    // A pidfd becomes readable when the child exits. poll waits at most 60000 ms and kills the
    // child on timeout or error. Without a pidfd no limit applies and waitpid blocks until the
    // child ends.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        if (::poll(&p, 1, 60000) != 1) ::kill(pid, SIGKILL);
        ::close(pidfd);
    }
    // waitpid reaps the child in every case, including after SIGKILL; a child ended by a signal is
    // not WIFEXITED and gives -1.
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class OpenSslInterop : public Rsa {
  protected:
    void SetUp() override {
        // The skip comes before the folder is made, so a test without openssl creates nothing.
        if (run({"openssl", "version"}) != 0) GTEST_SKIP() << "the openssl command is not installed";
        dir_ = bfs::temp_directory_path() / bfs::unique_path("vn_openssl_%%%%%%%%");
        bfs::create_directories(dir_);
    }
    void TearDown() override { bfs::remove_all(dir_); }
    std::string p(const char* name) const { return (dir_ / name).string(); }
    void put(const char* name, const Buffer& b) const {
        std::ofstream(p(name), std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
    }
    Buffer get(const char* name) const {
        std::ifstream in(p(name), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return of(s.str());
    }
    // A PEM file's body as DER, through the armour stripper and the Base64 decoder.
    Buffer der_of_pem(const char* name) const {
        Buffer pem = get(name);
        std::string body;
        CryptoPP::BufferSource(pem, true, new CryptoPP::PEMStripper(new CryptoPP::StringSink(body)));
        Buffer der(1024);
        EXPECT_TRUE(der.fromBase64(body)) << body;
        return der;
    }
    bfs::path dir_;
};

TEST_F(OpenSslInterop, OurKeysSignaturesAndCipherTextsReadByOpenSsl) {
    put("priv.der", priv_);
    put("pub.der", pub_);
    // openssl reads our DER private key and checks it; both keys are then converted to PEM for
    // dgst and pkeyutl.
    ASSERT_EQ(run({"openssl", "pkey", "-inform", "DER", "-in", p("priv.der"), "-check", "-noout"}), 0);
    ASSERT_EQ(run({"openssl", "pkey", "-pubin", "-inform", "DER", "-in", p("pub.der"), "-out", p("pub.pem")}),
              0);
    ASSERT_EQ(run({"openssl", "pkey", "-inform", "DER", "-in", p("priv.der"), "-out", p("priv.pem")}), 0);

    const Buffer msg = of("print job 7 of 12");
    put("msg", msg);
    Buffer sig(16), cipher(16);
    ASSERT_TRUE(cm().sign(priv_, msg.data(), msg.size(), sig));
    put("msg.sig", sig);
    EXPECT_EQ(
        run({"openssl", "dgst", "-sha1", "-verify", p("pub.pem"), "-signature", p("msg.sig"), p("msg")}), 0);
    // Deterministic padding: openssl's own signature is the same bytes.
    ASSERT_EQ(run({"openssl", "dgst", "-sha1", "-sign", p("priv.pem"), "-out", p("their.sig"), p("msg")}), 0);
    // Equal bytes show that both sides use the same digest and padding.
    EXPECT_EQ(get("their.sig"), sig);

    ASSERT_TRUE(cm().rsaEncrypt(pub_, msg.data(), msg.size(), cipher));
    put("msg.enc", cipher);
    // openssl decrypts our ciphertext with OAEP padding, and the output must match the original
    // message.
    ASSERT_EQ(run({"openssl", "pkeyutl", "-decrypt", "-inkey", p("priv.pem"), "-pkeyopt",
                   "rsa_padding_mode:oaep", "-in", p("msg.enc"), "-out", p("msg.dec")}),
              0);
    EXPECT_EQ(get("msg.dec"), msg);
}

TEST_F(OpenSslInterop, OpenSslKeysSignaturesAndCipherTextsReadByUs) {
    ASSERT_EQ(run({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out",
                   p("priv.pem")}),
              0);
    ASSERT_EQ(run({"openssl", "pkey", "-in", p("priv.pem"), "-pubout", "-out", p("pub.pem")}), 0);
    // openssl's PEM keys become DER, the form the manager takes.
    const Buffer priv = der_of_pem("priv.pem");
    const Buffer pub = der_of_pem("pub.pem");
    EXPECT_TRUE(cm().checkKeyPair(priv, pub));
    // openssl's private key must not pair with our public key.
    EXPECT_FALSE(cm().checkKeyPair(priv, pub_));

    const Buffer msg = of("status request");
    put("msg", msg);
    ASSERT_EQ(run({"openssl", "dgst", "-sha1", "-sign", p("priv.pem"), "-out", p("msg.sig"), p("msg")}), 0);
    // A signature made by openssl dgst -sha1 verifies with the converted public key.
    EXPECT_TRUE(cm().verify(pub, msg.data(), msg.size(), get("msg.sig")));

    ASSERT_EQ(run({"openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", p("pub.pem"), "-pkeyopt",
                   "rsa_padding_mode:oaep", "-in", p("msg"), "-out", p("msg.enc")}),
              0);
    Buffer plain(16);
    const Buffer cipher = get("msg.enc");
    ASSERT_TRUE(cm().rsaDecrypt(priv, cipher.data(), cipher.size(), plain));
    EXPECT_EQ(plain, msg);
}

}  // namespace
