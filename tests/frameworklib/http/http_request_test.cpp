// The request parser on requests held in memory: pairs, flags, bodies and refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "frameworklib/http/zrf_http_request.h"

namespace {

// A byte source over a string held in memory. One read position is shared by both read calls, so a
// second Read on the same source starts where the first request's bytes ended; the pipelining
// checks below depend on this.
class MemorySource : public ZRFhttpByteSource {
  public:
    explicit MemorySource(std::string data) : m_data(std::move(data)) {}
    int ReadByte() override {
        // The unsigned char cast returns bytes as 0..255, so a 0xFF byte is never taken for the -1
        // that marks the end of the data.
        return m_pos < m_data.size() ? static_cast<unsigned char>(m_data[m_pos++]) : -1;
    }
    // Copies as many bytes as remain, up to length. Once the data is used up it returns 0, and it
    // never reports an error.
    int ReadBytes(char* out, int length) override {
        int n = 0;
        while (n < length && m_pos < m_data.size()) out[n++] = m_data[m_pos++];
        return n;
    }

  private:
    std::string m_data;
    // Index of the next unread byte; it never passes m_data.size().
    size_t m_pos = 0;
};

// Copies the first pairCount parsed pairs in the parser's order, so query pairs come before body
// pairs, as a vector that compares with ==.
std::vector<std::pair<std::string, std::string>> Pairs(const ZRFhttprequest& r) {
    std::vector<std::pair<std::string, std::string>> out;
    for (int i = 0; i < r.pairCount; ++i) out.emplace_back(r.pairs[i].key, r.pairs[i].value);
    return out;
}

using PairList = std::vector<std::pair<std::string, std::string>>;

// Each query goes into a request line of its own. For example, in "a=1&&b=2" the empty key after
// the first '&' is not dropped: the second '&' starts the next key, which gives "&b". In "bad=%4"
// the incomplete escape is kept as written.
TEST(HttpRequest, QueryPairsFollowTheSplittingRules) {
    struct Case {
        const char* query;
        PairList pairs;
    } cases[] = {
        {"x=1", {{"x", "1"}}},
        {"a=1&&b=2", {{"a", "1"}, {"&b", "2"}}},  // the empty key runs into the next one
        {"a&b=2", {{"a&b", "2"}}},                // a key without '=' is not split off
        {"v=%41+B", {{"v", "A B"}}},              // values are decoded ...
        {"k%41=v", {{"k%41", "v"}}},              // ... keys are not
        {"flag", {}},                             // no value: no pair
        {"a=x=y", {{"a", "x=y"}}},
        {"bad=%4", {{"bad", "%4"}}},
    };
    for (const auto& c : cases) {
        // A fresh request for each case, so no pair or flag carries over from the case before.
        ZRFhttprequest r;
        MemorySource src(std::string("GET /parameters?") + c.query + " HTTP/1.1\r\n\r\n");
        // Read returning true means a request was parsed, and rejectStatus 0 means it was
        // accepted; the two outcomes are checked apart.
        ASSERT_TRUE(r.Read(src)) << c.query;
        EXPECT_EQ(r.rejectStatus, 0) << c.query;
        EXPECT_EQ(Pairs(r), c.pairs) << c.query;
    }
}

TEST(HttpRequest, FormBodyPairsComeAfterTheQuery) {
    // The body is 14 bytes, so the announced Content-Length is 14, and the blank before "c" is
    // where the skipping rule shows.
    const std::string body = "b=2& c=three+3";  // blanks before a key are skipped
    ZRFhttprequest r;
    // The second request follows the body with no gap. It parses as "/next" only if exactly
    // Content-Length bytes were taken as the body.
    MemorySource src(
        "POST /set?a=1 HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body + "GET /next HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(r.Read(src));
    EXPECT_TRUE(r.isPost);
    EXPECT_EQ(Pairs(r), (PairList{{"a", "1"}, {"b", "2"}, {"c", "three 3"}}));
    EXPECT_EQ(r.GetInt("a", 0), 1);
    // The key is absent, so GetInt gives back the default 7.
    EXPECT_EQ(r.GetInt("zz", 7), 7);
    EXPECT_STREQ(r.GetString("c", ""), "three 3");
    // The body was consumed exactly: the next request starts in step.
    ASSERT_TRUE(r.Read(src));
    EXPECT_STREQ(r.url, "/next");
}

TEST(HttpRequest, GetStringStripsQuotes) {
    ZRFhttprequest r;
    MemorySource src("GET /x?name=%22abc%22def&d=2.5 HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(r.Read(src));
    // The value decodes to "abc"def. With quote stripping on, only the text between the quotes
    // comes back and the rest is dropped.
    EXPECT_STREQ(r.GetString("name", "", true), "abc");
    EXPECT_STREQ(r.GetString("missing", "dflt", true), "dflt");
    EXPECT_DOUBLE_EQ(r.GetDouble("d", 0), 2.5);
}

// Each header set is mapped to the exact flag word. An MSIE 9.0 agent keeps gzip only, and a
// Trident/7.0 agent gets neither coding. OPTIONS with the cors mode sets only the preflight flag;
// OPTIONS without it sets nothing.
TEST(HttpRequest, EncodingAndCorsFlags) {
    struct Case {
        const char* method;
        const char* headers;
        int flags;
    } cases[] = {
        {"GET", "Accept-Encoding: gzip, deflate\r\n", ZRFhttprequest::kGzip | ZRFhttprequest::kDeflate},
        {"GET", "User-Agent: Mozilla/4.0 (compatible; MSIE 9.0)\r\nAccept-Encoding: gzip, deflate\r\n",
         ZRFhttprequest::kGzip},
        {"GET", "User-Agent: Mozilla/5.0 (Trident/7.0)\r\nAccept-Encoding: gzip, deflate\r\n", 0},
        {"OPTIONS", "Sec-Fetch-Mode: cors\r\n", ZRFhttprequest::kCorsPreflight},
        {"GET", "Sec-Fetch-Mode: cors\r\nSec-Fetch-Site: cross-site\r\n",
         ZRFhttprequest::kCors | ZRFhttprequest::kCrossSite},
        {"OPTIONS", "", 0},
    };
    for (const auto& c : cases) {
        ZRFhttprequest r;
        // The last case has an empty header string, which gives a request with no header lines at
        // all.
        MemorySource src(std::string(c.method) + " / HTTP/1.1\r\n" + c.headers + "\r\n");
        ASSERT_TRUE(r.Read(src));
        EXPECT_EQ(r.flags, c.flags) << c.headers;
    }
}

TEST(HttpRequest, OriginKeepsTheTextAfterTheColon) {
    ZRFhttprequest r;
    MemorySource src("GET / HTTP/1.1\r\nOrigin: http://panel:8080\r\n\r\n");
    ASSERT_TRUE(r.Read(src));
    // The leading blank after the colon stays part of the stored origin.
    EXPECT_STREQ(r.origin, " http://panel:8080");
}

// The data includes CRLFs, "--Xy" (a prefix of the boundary XyZ) and the empty string. The part
// must equal the data exactly, with the CRLF before the closing delimiter left out.
TEST(HttpRequest, MultipartPartIsExactlyItsData) {
    // Data that holds CRLFs and a near-delimiter must come through whole and nothing more.
    for (const std::string data :
         {std::string("PAYLOAD"), std::string("A\r\n--Xy\r\nB\r\n"), std::string()}) {
        const std::string body =
            "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.zrfbk\"\r\nContent-Type: "
            "application/octet-stream\r\n\r\n" +
            data + "\r\n--XyZ--\r\n";
        ZRFhttprequest r;
        MemorySource src(
            "POST /restore_selection HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n"
            "Content-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body);
        ASSERT_TRUE(r.Read(src));
        ASSERT_EQ(r.rejectStatus, 0) << data;
        ASSERT_NE(r.multipart, nullptr);
        // The part is a pointer plus a length and is not zero-terminated, so the string is built
        // with the explicit length.
        EXPECT_EQ(std::string(r.multipart, static_cast<size_t>(r.multipartLength)), data);
    }
}

// A refusal is still a parsed outcome: Read returns true and the status is left in rejectStatus.
// This differs from a truncated request, for which Read returns false.
TEST(HttpRequest, HostileRequestsAreRefusedWithTheirStatus) {
    const std::string longName(3000, 'a');
    std::string manyHeaders;
    // 150 header lines, each short, are refused with 431 for their number alone.
    for (int i = 0; i < 150; ++i) manyHeaders += "X-H" + std::to_string(i) + ": v\r\n";
    std::string thousandPairs;
    // Builds "k0=v&k1=v&...&k999=v". Its 1000 pairs are refused with 400.
    for (int i = 0; i < 1000; ++i) thousandPairs += (i ? "&k" : "k") + std::to_string(i) + "=v";
    // No empty line ends the part's headers.
    const std::string badMultipart = "--B\r\nContent-Disposition: form-data\r\nno empty line";
    const std::string shortMultipart = "--B\r\n\r\n";
    // "DATA" is followed by "--B--" with no CRLF before it, so no closing delimiter is found.
    const std::string unclosedMultipart = "--B\r\n\r\nDATA--B--\r\n";
    struct Case {
        const char* what;
        std::string raw;
        int status;
    } cases[] = {
        {"long method", std::string(30, 'M') + " / HTTP/1.1\r\n\r\n", 400},
        {"long url", "GET /" + longName + " HTTP/1.1\r\n\r\n", 414},
        {"no url", "GET\r\n\r\n", 400},
        {"long header line", "GET / HTTP/1.1\r\nX: " + longName + "\r\n\r\n", 431},
        {"many header lines", "GET / HTTP/1.1\r\n" + manyHeaders + "\r\n", 431},
        {"negative length", "POST / HTTP/1.1\r\nContent-Length: -5\r\n\r\n", 400},
        {"huge length", "POST / HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n", 413},
        {"length not a number", "POST / HTTP/1.1\r\nContent-Length: 12abc\r\n\r\n", 400},
        {"two different lengths", "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
         400},
        {"chunked body", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 411},
        {"lower-case chunked", "POST / HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n", 411},
        {"identity then chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: identity, chunked\r\n\r\n", 411},
        {"coding with a length", "POST / HTTP/1.1\r\nContent-Length: 3\r\nTRANSFER-ENCODING: gzip\r\n\r\nabc",
         411},
        {"blank before the colon", "POST / HTTP/1.1\r\nTransfer-Encoding : chunked\r\n\r\n", 400},
        {"folded line", "POST / HTTP/1.1\r\nX-A: 1\r\n Content-Length: 3\r\n\r\nabc", 400},
        {"line without colon", "GET / HTTP/1.1\r\nContent-Length 3\r\n\r\n", 400},
        {"signed length", "POST / HTTP/1.1\r\nContent-Length: +3\r\n\r\nabc", 400},
        {"lower-case lengths that differ",
         "POST / HTTP/1.1\r\ncontent-length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
        {"a thousand pairs",
         "POST /x HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
             std::to_string(thousandPairs.size()) + "\r\n\r\n" + thousandPairs,
         400},
        {"long origin", "GET / HTTP/1.1\r\nOrigin: http://" + std::string(200, 'o') + "\r\n\r\n", 431},
        {"long boundary",
         "POST / HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=" + std::string(200, 'b') +
             "\r\n\r\n",
         400},
        {"multipart without part end",
         "POST / HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=B\r\nContent-Length: " +
             std::to_string(badMultipart.size()) + "\r\n\r\n" + badMultipart,
         400},
        {"multipart shorter than its boundary",
         "POST / HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=B\r\nContent-Length: " +
             std::to_string(shortMultipart.size()) + "\r\n\r\n" + shortMultipart,
         400},
        {"multipart without closing delimiter",
         "POST / HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=B\r\nContent-Length: " +
             std::to_string(unclosedMultipart.size()) + "\r\n\r\n" + unclosedMultipart,
         400},
        {"only empty lines", "\r\n\r\n\r\n\r\n\r\n\r\n", 400},
        // A CR anywhere but before the LF ends the line for some servers and not for others.
        {"bare CR inside a length", "POST / HTTP/1.1\r\nContent-Length: 1\r0\r\n\r\n0123456789", 400},
        {"bare CR in the request line", "GET /a\rb HTTP/1.1\r\n\r\n", 400},
        {"CR before CR LF", "GET / HTTP/1.1\r\nX-A: 1\r\r\n\r\n", 400},
    };
    for (const auto& c : cases) {
        ZRFhttprequest r;
        MemorySource src(c.raw);
        ASSERT_TRUE(r.Read(src)) << c.what;
        EXPECT_EQ(r.rejectStatus, c.status) << c.what;
    }
}

// Header names are matched whatever their case, for the length, the type and the fetch mode alike.
// The body is still framed exactly, as the second Read shows.
TEST(HttpRequest, HeaderNamesMatchWithoutRegardToCase) {
    const std::string form = "a=1&b=2";
    for (const char* head : {"content-length", "CONTENT-LENGTH", "Content-length"}) {
        ZRFhttprequest r;
        MemorySource src(
            std::string("POST /x HTTP/1.1\r\ncontent-TYPE: application/x-www-form-urlencoded\r\n") + head +
            ": " + std::to_string(form.size()) + "\r\nsec-fetch-mode: cors\r\n\r\n" + form +
            "GET /next HTTP/1.1\r\n\r\n");
        ASSERT_TRUE(r.Read(src)) << head;
        EXPECT_EQ(r.rejectStatus, 0) << head;
        // STREQ on body.data() relies on the body holding a terminating zero after its bytes.
        EXPECT_STREQ(r.body.data(), form.c_str()) << head;
        EXPECT_EQ(Pairs(r), (PairList{{"a", "1"}, {"b", "2"}})) << head;
        EXPECT_NE(r.flags & ZRFhttprequest::kCors, 0) << head;
        ASSERT_TRUE(r.Read(src)) << head;  // the next request starts right after the body
        EXPECT_STREQ(r.url, "/next") << head;
    }
}

// Two equal Content-Length values are accepted, whereas differing ones are refused with 400.
TEST(HttpRequest, RepeatedEqualLengthIsAccepted) {
    ZRFhttprequest r;
    MemorySource src("POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc");
    ASSERT_TRUE(r.Read(src));
    EXPECT_EQ(r.rejectStatus, 0);
    EXPECT_STREQ(r.body.data(), "abc");
}

// Announces a body and sends filler bytes, up to a count; notes the bytes all bodies hold
// at its first read.
class FillerSource : public MemorySource {
  public:
    // The head is reachable only through the inherited ReadByte. This ReadBytes serves nothing but
    // 'x' filler, up to bodyBytes in all.
    FillerSource(std::string head, int64_t bodyBytes) : MemorySource(std::move(head)), m_left(bodyBytes) {}
    int ReadBytes(char* out, int length) override {
        // Records the total reserved for all bodies before the first body byte is delivered, that
        // is, what the announcement alone made the parser set aside.
        if (m_firstHeld < 0) m_firstHeld = ZRFhttprequest::BodiesInFlight();
        // Once m_left reaches 0 this returns 0, which ends the body short of its announced length.
        const int n = static_cast<int>(std::min<int64_t>(length, m_left));
        std::memset(out, 'x', static_cast<size_t>(n));
        m_left -= n;
        return n;
    }
    // Stays -1 if ReadBytes was never called.
    int64_t m_firstHeld = -1;

  private:
    int64_t m_left;
};

std::string PostHead(int64_t length) {
    return "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

TEST(HttpRequest, BodyMemoryGrowsWithBytesReceived) {
    const int64_t before = ZRFhttprequest::BodiesInFlight();
    {
        // A client that announces the largest body and sends ten bytes.
        ZRFhttprequest r;
        // The largest allowed body is announced but only 10 bytes arrive. Read fails, and the
        // reservation made before reading may not exceed one 64 KiB block plus its closing zero
        // (65537).
        FillerSource src(PostHead(ZRFhttprequest::kMaxBody), 10);
        EXPECT_FALSE(r.Read(src));
        EXPECT_LE(src.m_firstHeld - before, 65536 + 1);
        EXPECT_LE(static_cast<int64_t>(r.body.capacity()), 2 * (65536 + 1));
    }
    // Destroying the request gives its share of the total back.
    EXPECT_EQ(ZRFhttprequest::BodiesInFlight(), before);
}

TEST(HttpRequest, BodiesInFlightHaveATotalLimit) {
    const int64_t before = ZRFhttprequest::BodiesInFlight();
    ZRFhttprequest held;
    // held keeps a full-size body, and so keeps its share of the total for as long as it lives.
    FillerSource first(PostHead(ZRFhttprequest::kMaxBody), ZRFhttprequest::kMaxBody);
    ASSERT_TRUE(held.Read(first));
    ASSERT_EQ(held.rejectStatus, 0);
    {
        ZRFhttprequest r;
        FillerSource second(PostHead(ZRFhttprequest::kMaxBody), ZRFhttprequest::kMaxBody);
        ASSERT_TRUE(r.Read(second));
        // With held's body still counted, a second full-size body finds no room and is refused
        // with 503.
        EXPECT_EQ(r.rejectStatus, 503);
    }
    // Clear releases held's share at once, with no need to destroy held, so a 1000-byte body fits
    // afterwards.
    held.Clear();
    EXPECT_EQ(ZRFhttprequest::BodiesInFlight(), before);
    ZRFhttprequest again;
    FillerSource third(PostHead(1000), 1000);
    ASSERT_TRUE(again.Read(third));
    EXPECT_EQ(again.rejectStatus, 0);
}

TEST(HttpRequest, OversizedCredentialsGrantNothing) {
    ZRFhttprequest r;
    // A 500-character credential is neither refused nor decoded: the request stays at level 0 with
    // an empty user.
    MemorySource src("GET / HTTP/1.1\r\nAuthorization: Basic " + std::string(500, 'Q') + "\r\n\r\n");
    ASSERT_TRUE(r.Read(src));
    EXPECT_EQ(r.rejectStatus, 0);
    EXPECT_EQ(r.level, 0);
    EXPECT_STREQ(r.user, "");
}

// An empty source, a head with no closing empty line, and a body with 3 of its 10 bytes all make
// Read return false.
TEST(HttpRequest, TruncatedRequestsReportAFailedConnection) {
    for (const char* raw :
         {"", "GET / HTTP/1.1\r\nHost: x", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"}) {
        ZRFhttprequest r;
        MemorySource src(raw);
        EXPECT_FALSE(r.Read(src)) << raw;
    }
}

}  // namespace
