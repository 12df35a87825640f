// Shared helpers of the start-up tests: a private working folder with its own drive map, and
// a recorder of what the application posts to the panel.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace boottest {

// A fresh folder that is the working directory and the D: drive for the test's life.
class TempWorkspace {
  public:
    TempWorkspace();
    ~TempWorkspace();
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path drive() const { return path_ / "d"; }

  private:
    std::filesystem::path path_;
    std::filesystem::path previous_;
};

struct Post {
    uint32_t message;
    int64_t w;
    int64_t l;
};

// Installs the application's post hook and records every post.
class PostRecorder {
  public:
    PostRecorder();
    ~PostRecorder();
    std::vector<Post> posts() const;
    int count(uint32_t message, int64_t w) const;
    // Codes of the posted error records, in posting order.
    std::vector<int> errors() const;
};

// True when a TCP connection to 127.0.0.1:port is accepted.
bool Accepts(int port);

// Three consecutive free loopback ports (TCP and UDP on base + 1), for the RIP-facing servers.
int FreePortBase();

}  // namespace boottest
