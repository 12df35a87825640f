/*
 * Builds simulated print jobs and drives the server's data, status, control and discovery ports as
 * a client. make_job generates each line's per-channel raster from the JobSpec and its seed, and
 * encode_job turns that raster into the X frame stream: an optional 'A' answer, the header frames,
 * an optional preview, then 'D' data and one 'L' per line, closed by 'E'. Each SimRip method opens
 * a fresh connection, reads the 32-byte challenge when it uses the data port, sends, reads until
 * the server ends the connection and closes it. sendJob, sendRaw and sendRawAnswered store in
 * last_reset_ whether the server reset the connection rather than closing it.
 */
#include "tools/simpeers/sim_rip.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

namespace sim {
namespace {

// Four bytes of v written by put_u32; a negative value keeps its bit pattern through the uint32_t
// cast.
std::vector<uint8_t> le32(int32_t v) {
    std::vector<uint8_t> b(4);
    put_u32(b.data(), uint32_t(v));
    return b;
}

void append(std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
}

// The text is cut to max bytes: with max 255, a 300-character name sends its first 255 bytes,
// which fits the one-byte length that put_frame writes.
std::vector<uint8_t> text_payload(const std::string& s, size_t max) {
    // An empty text is sent as one 0 byte: every frame carries at least one payload byte.
    const size_t n = std::min(s.size(), max);
    std::vector<uint8_t> p(n ? n : 1, 0);
    std::copy_n(s.begin(), n, p.begin());
    return p;
}

// Reads until the server ends the connection; `reset` tells whether it reset it (a job it did
// not store) rather than closing it normally.
std::vector<uint8_t> read_to_close(int fd, bool* reset = nullptr) {
    std::vector<uint8_t> got;
    uint8_t buf[4096];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        // n == 0 is the orderly close and n < 0 is any error other than EINTR, which counts as the
        // reset; either ends the loop, and the bytes read so far are kept.
        if (n <= 0) {
            if (reset) *reset = n < 0;
            break;
        }
        got.insert(got.end(), buf, buf + n);
    }
    return got;
}

}  // namespace

// Rounds up: width 65 at dpd 2 (4 pixels a byte) gives (65 + 3) / 4 = 17 bytes, and at dpd 4 or
// more (2 pixels a byte) it gives 33.
int32_t bytes_per_line(int32_t width, uint8_t dpd) {
    const int32_t ppb = dpd >= 4 ? 2 : 4;
    return (width + ppb - 1) / ppb;
}

// The length byte is the payload size cast to uint8_t, so every payload passed here stays at or
// below 255 bytes.
void put_frame(std::vector<uint8_t>& out, char letter, const std::vector<uint8_t>& payload) {
    out.push_back('X');
    out.push_back(uint8_t(letter));
    out.push_back(uint8_t(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
}

SentJob make_job(const JobSpec& order) {
    SentJob job;
    job.order = order;
    job.bytes_per_line = bytes_per_line(order.width, order.dpd);
    // One mt19937 seeded from order.seed feeds the random lines and then the preview, in that
    // order, so a given spec yields the same random bytes on every run.
    std::mt19937 rng(order.seed);
    const int bits = order.dpd >= 4 ? 4 : 2;
    const int ppb = 8 / bits;
    // Unused pixel slots in the last byte: width 65 at 4 pixels a byte leaves (4 - 1) % 4 = 3, and
    // a width that divides evenly leaves 0.
    const int pad_pixels = (ppb - order.width % ppb) % ppb;
    job.rows.resize(size_t(order.height));
    for (int32_t y = 0; y < order.height; ++y) {
        if (order.blank_every && y % order.blank_every == order.blank_every - 1) continue;
        for (int c = 0; c < 8; ++c) {
            // Only channels whose bit is set in order.channels get an entry; the default 0x0F
            // gives channels 0 to 3.
            if (!(order.channels & (1 << c))) continue;
            std::vector<uint8_t> line(size_t(job.bytes_per_line));
            if (order.data == DataKind::kRandom)
                for (auto& b : line) b = uint8_t(rng());
            else
                fill_line(order.data, order.seed, y, c, bits, line.data(), line.size());
            // Pixels past the width stay 0 (first pixel in the high bits).
            if (pad_pixels && !line.empty()) line.back() &= uint8_t(0xFF << (pad_pixels * bits));
            // Leave the tail of some lines blank so dropping trailing zeros has work to do.
            if (order.data == DataKind::kRandom && (y + c) % 3 == 0)
                for (size_t i = line.size() / 2; i < line.size(); ++i) line[i] = 0;
            job.rows[size_t(y)][c] = std::move(line);
        }
    }
    // The preview is preview_w × preview_h × 3 bytes from the same generator, drawn after the
    // lines, so with random data it depends on how many line bytes were drawn before it.
    if (order.preview_w && order.preview_h) {
        job.preview.resize(size_t(order.preview_w) * order.preview_h * 3);
        for (auto& b : job.preview) b = uint8_t(rng());
    }
    return job;
}

std::vector<uint8_t> encode_job(const SentJob& job, const uint8_t* challenge32) {
    const JobSpec& s = job.order;
    std::vector<uint8_t> out;
    // With answer false the stream starts at 'J' and carries no handshake answer.
    if (s.answer) {
        auto a = challenge_answer(challenge32, s.key);
        put_frame(out, 'A', {a.begin(), a.end()});
    }
    put_frame(out, 'J', text_payload(s.name, 255));
    if (!s.text.empty()) put_frame(out, 'C', text_payload(s.text, 255));
    if (!s.text_command.empty()) put_frame(out, 'U', text_payload(s.text_command, 255));
    // The 'S' payload is 8 bytes: the width, then the height.
    std::vector<uint8_t> size = le32(s.width);
    append(size, le32(s.height));
    put_frame(out, 'S', size);
    std::vector<uint8_t> res(4);
    put_u16(&res[0], s.xres);
    put_u16(&res[2], s.yres);
    put_frame(out, 'R', res);
    put_frame(out, 'P', {s.mode0, s.direction, uint8_t(s.letter), s.mode3});
    // 'G' is the dots-per-pixel byte followed by one level per dot size; an empty levels list
    // sends dpd alone.
    std::vector<uint8_t> g{s.dpd};
    if (!s.levels.empty()) g.insert(g.end(), s.levels.begin(), s.levels.end());
    put_frame(out, 'G', g);
    if (s.copies) {
        std::vector<uint8_t> n(2);
        put_u16(n.data(), s.copies);
        put_frame(out, 'N', n);
    }
    if (s.origin) {
        std::vector<uint8_t> o = le32((*s.origin)[0]);
        append(o, le32((*s.origin)[1]));
        put_frame(out, 'O', o);
    }
    if (s.repeat) {
        std::vector<uint8_t> t;
        for (int32_t v : *s.repeat) append(t, le32(v));
        put_frame(out, 'T', t);
    }
    if (!job.preview.empty()) {
        std::vector<uint8_t> i(4);
        put_u16(&i[0], s.preview_w);
        put_u16(&i[2], s.preview_h);
        put_frame(out, 'I', i);
        // The preview bytes follow the 'I' frame directly, outside any frame; their count follows
        // from the width and height in the 'I' payload.
        append(out, job.preview);
    }
    // Rows go out in order, and within a row the channels go out in ascending number because each
    // row is a std::map.
    for (const auto& row : job.rows) {
        for (const auto& [c, line] : row) {
            size_t len = line.size();
            // Trailing zero bytes are cut only from what is sent; job.rows keeps the full lines,
            // which is what the server is expected to store.
            if (s.drop_trailing_zeros)
                while (len > 0 && line[len - 1] == 0) --len;
            // The 'D' header is the channel, a 0 byte, then the sent length in three bytes, low
            // byte first: 300 bytes gives 44, 1, 0.
            put_frame(out, 'D', {uint8_t(c), 0, uint8_t(len), uint8_t(len >> 8), uint8_t(len >> 16)});
            out.insert(out.end(), line.begin(), line.begin() + long(len));
        }
        // 'L' ends every line, blank lines included.
        put_frame(out, 'L', {0});
    }
    put_frame(out, 'E', {0, s.flags});
    return out;
}

std::optional<SentJob> SimRip::sendJob(const JobSpec& order) {
    int fd = connect_tcp(host_, data_);
    if (fd < 0) return std::nullopt;
    uint8_t challenge[32];
    if (!recv_all(fd, challenge, 32)) {
        close_fd(fd);
        return std::nullopt;
    }
    SentJob job = make_job(order);
    auto bytes = encode_job(job, challenge);
    bool ok = send_all(fd, bytes.data(), bytes.size());
    ::shutdown(fd, SHUT_WR);
    bool reset = false;
    read_to_close(fd, &reset);
    close_fd(fd);
    // The job is built and encoded before the send, but it is returned only under the condition
    // below.
    last_reset_ = reset;
    // Stored only when the whole job went out and the server ended the connection normally.
    if (!ok || reset) return std::nullopt;
    return job;
}

// Unlike sendJob, a failed send is ignored, and whatever the server sent is returned even after a
// reset; only lastEndedWithReset tells the two endings apart.
std::optional<std::vector<uint8_t>> SimRip::sendRaw(const std::vector<uint8_t>& bytes, bool half_close) {
    int fd = connect_tcp(host_, data_);
    if (fd < 0) return std::nullopt;
    uint8_t challenge[32];
    if (!recv_all(fd, challenge, 32)) {
        close_fd(fd);
        return std::nullopt;
    }
    send_all(fd, bytes.data(), bytes.size());
    // Without half_close the server never sees the end of the stream, so the call returns only
    // once the server itself ends the connection.
    if (half_close) ::shutdown(fd, SHUT_WR);
    bool reset = false;
    auto got = read_to_close(fd, &reset);
    last_reset_ = reset;
    close_fd(fd);
    return got;
}

std::optional<std::vector<uint8_t>> SimRip::sendRawAnswered(const std::vector<uint8_t>& bytes,
                                                            bool half_close, const std::string& key) {
    int fd = connect_tcp(host_, data_);
    if (fd < 0) return std::nullopt;
    uint8_t challenge[32];
    if (!recv_all(fd, challenge, 32)) {
        close_fd(fd);
        return std::nullopt;
    }
    std::vector<uint8_t> out;
    // The answer is made from the real challenge, so only `key` decides whether the server accepts
    // it.
    auto a = challenge_answer(challenge, key);
    put_frame(out, 'A', {a.begin(), a.end()});
    out.insert(out.end(), bytes.begin(), bytes.end());
    send_all(fd, out.data(), out.size());
    if (half_close) ::shutdown(fd, SHUT_WR);
    bool reset = false;
    auto got = read_to_close(fd, &reset);
    last_reset_ = reset;
    close_fd(fd);
    return got;
}

// Returns the server's single reply byte as an int, so any value from 0 to 255 passes through; -1
// covers a failed connect, a missing challenge, a failed send and a missing reply byte.
int SimRip::workRequest(const std::string& name, const std::string& key) {
    int fd = connect_tcp(host_, data_);
    if (fd < 0) return -1;
    uint8_t challenge[32];
    int result = -1;
    if (recv_all(fd, challenge, 32)) {
        std::vector<uint8_t> out;
        auto a = challenge_answer(challenge, key);
        put_frame(out, 'A', {a.begin(), a.end()});
        put_frame(out, 'W', text_payload(name, 255));
        uint8_t reply = 0;
        if (send_all(fd, out.data(), out.size()) && recv_all(fd, &reply, 1)) result = reply;
    }
    close_fd(fd);
    return result;
}

std::vector<uint8_t> SimRip::status(uint8_t code, bool* ok) {
    // ok is set false first, so every early return reports a failure.
    if (ok) *ok = false;
    int fd = connect_tcp(host_, status_);
    if (fd < 0) return {};
    std::vector<uint8_t> body;
    if (send_all(fd, &code, 1)) {
        uint8_t len[4];
        // Code 3 replies carry a 4-byte length, and every other code carries a 2-byte length.
        const size_t width = code == 3 ? 4 : 2;
        if (recv_all(fd, len, width)) {
            size_t n = width == 4 ? get_u32(len) : get_u16(len);
            body.resize(n);
            // A zero length is a valid empty reply with ok true; a short body is cleared and
            // leaves ok false.
            if (n == 0 || recv_all(fd, body.data(), n)) {
                if (ok) *ok = true;
            } else {
                body.clear();
            }
        }
    }
    close_fd(fd);
    return body;
}

std::vector<uint8_t> SimRip::control(const std::string& word, const std::vector<uint8_t>& params,
                                     size_t answers, bool half_close) {
    int fd = connect_tcp(host_, control_);
    if (fd < 0) return {};
    uint8_t field[16] = {};
    // The word is cut to 15 bytes, so the zeroed 16-byte field always keeps at least one trailing
    // 0.
    std::memcpy(field, word.data(), std::min<size_t>(word.size(), 15));
    std::vector<uint8_t> got;
    // Empty params skip the second send.
    if (send_all(fd, field, 16) && (params.empty() || send_all(fd, params.data(), params.size()))) {
        if (half_close) ::shutdown(fd, SHUT_WR);
        // Reads one byte at a time so it stops at exactly `answers` bytes and never takes more; an
        // earlier close returns what came.
        while (got.size() < answers) {
            uint8_t b;
            if (!recv_all(fd, &b, 1)) break;
            got.push_back(b);
        }
    }
    close_fd(fd);
    return got;
}

std::vector<uint8_t> SimRip::discover(const char* magic, const char* word, int timeout_ms) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    uint8_t req[64] = {};
    // The magic goes in bytes 0 to 6 and the word in bytes 8 to 14, each at most 7 characters,
    // with the byte after each left 0 by the zeroed buffer.
    std::strncpy(reinterpret_cast<char*>(req), magic, 7);
    std::strncpy(reinterpret_cast<char*>(req + 8), word, 7);
    req[15] = 0x5A;
    // Bytes 16 to 63 each hold their own index.
    for (int i = 16; i < 64; ++i) req[i] = uint8_t(i);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(udp_);
    ::inet_pton(AF_INET, host_.c_str(), &to.sin_addr);
    std::vector<uint8_t> reply;
    // A reply is awaited only after a full 64-byte send; one datagram of up to 128 bytes is taken,
    // and recv cuts off anything longer.
    if (::sendto(fd, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == 64) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) == 1) {
            uint8_t buf[128];
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n > 0) reply.assign(buf, buf + n);
        }
    }
    ::close(fd);
    return reply;
}

}  // namespace sim
