// Accounts of "admins.dat" and "users.dat": plain arrays of 64-byte records, no header.
#pragma once

#include <cstddef>
#include <cstdint>

// Access levels of web pages and the operator log-in; a user may use what needs up to its own.
enum ZRFaccessLevel : int8_t {
    ZRF_ACCESS_NONE = 0,
    ZRF_ACCESS_USER = 1,       // "User"
    ZRF_ACCESS_POWERUSER = 2,  // "PowerUser"
    ZRF_ACCESS_ADMIN = 3,      // "Admin"
    ZRF_ACCESS_ZRADMIN = 4,    // "ZR-Admin"
    ZRF_ACCESS_DEVELOPER = 5,  // "Developer"
};

// One account record. In memory the fields are plain members; Serialize/Parse give the file's
// byte layout: name 0..31, scrambled password 32..61, length at 62, stored level at 63.
struct ZRFaccount {
    static constexpr size_t kSize = 64;
    static constexpr size_t kNameMax = 31;      // characters of a name
    static constexpr size_t kPasswordMax = 30;  // characters of a password

    char name[32] = {};
    uint8_t password[30] = {};  // scrambled; only the first `length` bytes count
    int8_t length = 0;          // 0..30
    int8_t level = 0;           // users.dat: the access level; admins.dat: level - 1

    void Serialize(uint8_t out[kSize]) const;
    static ZRFaccount Parse(const uint8_t in[kSize]);
};
