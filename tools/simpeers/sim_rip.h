// A simulated RIP: the client side of the print server's data, status, control and
// discovery ports, for tests, benchmarks and the demo.
//
// Jobs are generated from a JobSpec (per-channel raster of a chosen kind from a seed) and sent as X
// frames after the server's 32-byte challenge; the generated lines are returned so a test
// can compare them with what was stored or printed. Raw streams can be sent as they are, for
// the failure tests. Every call opens its own connection and closes it again.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tools/simpeers/raster.h"
#include "tools/simpeers/wire.h"

namespace sim {

struct JobSpec {
    std::string name = "job";
    int32_t width = 64;                    // pixels
    int32_t height = 16;                   // lines
    uint8_t dpd = 2;                       // dots per pixel (2 bits a pixel below 4, else 4 bits)
    std::vector<uint8_t> levels = {1, 2};  // one level (1..4) per dot size; empty: no levels
    char letter = 'A';
    uint8_t mode0 = 0, direction = 0, mode3 = 0;
    uint16_t xres = 600, yres = 600;
    uint8_t channels = 0x0F;                // bit c: channel c has data
    uint16_t copies = 0;                    // 'N' sent when not 0
    uint16_t preview_w = 0, preview_h = 0;  // 'I' sent when both are not 0
    uint8_t flags = 0;                      // 'E' flags: bit 0 add to layout, bit 1 queue
    bool drop_trailing_zeros = false;
    int blank_every = 0;  // every n-th line carries no channel at all (0: none)
    uint32_t seed = 1;
    DataKind data = DataKind::kRandom;             // the kind of raster in the lines
    std::string text;                              // 'C'
    std::string text_command;                      // 'U'
    std::optional<std::array<int32_t, 2>> origin;  // 'O'
    std::optional<std::array<int32_t, 4>> repeat;  // 'T'
    bool answer = true;                            // send the 'A' frame
    std::string key = std::string(kDefaultHandshakeKey);
};

struct SentJob {
    JobSpec order;
    int32_t bytes_per_line = 0;
    std::vector<std::map<int, std::vector<uint8_t>>> rows;  // full lines, as the server must store them
    std::vector<uint8_t> preview;                           // RGB
};

// Bytes per line of a job line: 4 pixels a byte below 4 dots per pixel, else 2.
int32_t bytes_per_line(int32_t width, uint8_t dpd);

// Builds the raster of a job without sending it.
SentJob make_job(const JobSpec& order);

// The X frames of a job (everything after the challenge).
std::vector<uint8_t> encode_job(const SentJob& job, const uint8_t* challenge32);

void put_frame(std::vector<uint8_t>& out, char letter, const std::vector<uint8_t>& payload);

class SimRip {
  public:
    SimRip(std::string host, uint16_t data_port, uint16_t status_port, uint16_t control_port,
           uint16_t discovery_port)
        : host_(std::move(host)),
          data_(data_port),
          status_(status_port),
          control_(control_port),
          udp_(discovery_port) {}

    // Sends one job and waits until the server closes the connection. Empty on a connection
    // failure or when the server resets the connection (it did not store the job).
    std::optional<SentJob> sendJob(const JobSpec& order);

    // Sends raw bytes after reading the challenge (no answer is added) and waits for the close.
    // Returns every byte the server sent after the challenge, or empty on a connection failure.
    std::optional<std::vector<uint8_t>> sendRaw(const std::vector<uint8_t>& bytes, bool half_close = true);

    // As sendRaw, with the 'A' answer to the challenge (made with `key`) sent before the bytes.
    std::optional<std::vector<uint8_t>> sendRawAnswered(
        const std::vector<uint8_t>& bytes, bool half_close = true,
        const std::string& key = std::string(kDefaultHandshakeKey));

    // 'W': 1 found, 0 not found, -1 no reply.
    int workRequest(const std::string& name, const std::string& key = std::string(kDefaultHandshakeKey));

    // Status port: one request, the reply body (empty with ok=false when the connection failed).
    std::vector<uint8_t> status(uint8_t code, bool* ok = nullptr);

    // Control port: sends the 16-byte command field, then `params`; returns every answer byte
    // that came back before the server closed or `answers` bytes arrived. half_close: the RIP
    // closes its sending side after the parameters (a command cut short).
    std::vector<uint8_t> control(const std::string& word, const std::vector<uint8_t>& params,
                                 size_t answers = 1, bool half_close = false);

    // Discovery: sends the 64-byte request; the reply datagram, or empty after the time-out.
    std::vector<uint8_t> discover(const char* magic = "TARnaby", const char* word = "WhoRU",
                                  int timeout_ms = 2000);

    // Whether the server reset the last connection of sendJob, sendRaw or sendRawAnswered
    // instead of closing it normally. Several threads may send at once: each call keeps its own
    // result and this is whichever connection ended last.
    bool lastEndedWithReset() const { return last_reset_.load(); }

  private:
    std::atomic<bool> last_reset_{false};
    std::string host_;
    uint16_t data_, status_, control_, udp_;
};

}  // namespace sim
