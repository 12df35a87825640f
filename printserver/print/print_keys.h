// PrintKeys: the two 22-byte keys of the controller's data-port handshake, kept as settings.
//
// The handshake key answers the controller's challenge (job sender) and checks the RIP's answer
// (data server); the pass-through key answers the controller when the data server relays a
// RIP's pass-through stream. Both live in "varnolt_keys.json" in the working directory:
//   { "handshake_key": "<22 characters>", "pass_through_key": "<22 characters>" }
// created from the defaults, readable by the owner only (0600), when it is missing. The keys are
// secrets: nothing here logs or shows them, and callers must not either.
//
// Threads: Load runs at start-up; the getters may be called from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class PrintKeys {
  public:
    static constexpr std::size_t kKeySize = 22;
    static constexpr const char* kFileName = "varnolt_keys.json";
    static constexpr const char* kHandshakeItem = "handshake_key";
    static constexpr const char* kPassThroughItem = "pass_through_key";
    using Key = std::array<uint8_t, kKeySize>;

    // Reads the key file (creating it from the defaults when missing) and tightens its mode to
    // 0600. False when the file cannot be created, or is there and cannot be used (unreadable,
    // not a regular file, not JSON, a key missing or not exactly 22 bytes): the file is then left
    // as it is, the keys in use do not change, Problem() says what is wrong (never the key) and
    // the reason is logged. The RIP ports must stay closed meanwhile: the keys in use are not
    // the site's.
    static bool Load(const std::string& path = kFileName);
    // Why the last Load could not use the file ("is not a readable key file (...)"); empty when
    // it could.
    static std::string Problem();

    static Key HandshakeKey();
    static Key PassThroughKey();
    // True while either key in use is the built-in default (the simulated controller's), which
    // every copy of the program shares.
    static bool UsingDefaults();
    static Key DefaultHandshakeKey();
    static Key DefaultPassThroughKey();

    // Tests and tools: back to the defaults without a file.
    static void ResetToDefaults();

  private:
    static void SetProblem(const std::string& problem);
};
