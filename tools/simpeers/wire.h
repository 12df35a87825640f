// Small blocking-socket helpers and record builders shared by the simulated peers.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

// Default 22-byte keys of the data-port handshake and of the RIP pass-through; the print
// server's settings default to the same values.
inline constexpr std::string_view kDefaultHandshakeKey = "VarnoltHandshakeKey-22";
inline constexpr std::string_view kDefaultPassThroughKey = "VarnoltPassThruKey--22";

// MD5 of the 32 challenge bytes followed by the 22-byte key.
std::array<uint8_t, 16> challenge_answer(const uint8_t* challenge32, std::string_view key22);

// Blocking I/O on a connected socket: whole buffers or failure.
bool send_all(int fd, const void* data, size_t len);
bool recv_all(int fd, void* data, size_t len);

// Listens on 127.0.0.1:port (0 = any free port); returns the fd or -1. `port` gets the bound port.
int listen_tcp(uint16_t& port);
int bind_udp(uint16_t& port);
int connect_tcp(const std::string& host, uint16_t port);
void close_fd(int& fd);

inline void put_u16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
inline void put_u32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline uint16_t get_u16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t get_u32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// One 52-byte print-mode record of the controller's list.
struct PrintModeRecord {
    char letter = 'A';
    std::string name;  // at most 38 characters
    uint16_t xres = 600, yres = 600;
    uint8_t dpd = 2, mode0 = 0, mode3 = 0, direction = 0, levels = 0;
    std::array<uint8_t, 52> bytes() const;
};

// The controller's 256-byte network and identity record.
struct InfoRecord {
    std::string address = "127.0.0.1";
    std::string mask = "255.0.0.0";
    std::string printer_name = "Default";
    uint8_t state = 2;
    uint8_t toggle = 0;
    uint16_t media_width_mm = 1800;
    // UTC date and time: year, month, day of week, day, hour, minute, second, ms (year 0 = none).
    std::array<uint16_t, 8> time{};
    std::array<uint8_t, 256> bytes() const;
};

}  // namespace sim
