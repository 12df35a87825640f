// Zeroed memory straight from the system: pages cost neither memory nor a clearing until they
// are written (an allocator clears memory it hands out again, all of it at once).
#pragma once

#include <cstddef>
#include <cstdint>

class ZeroedPages {
  public:
    ZeroedPages() = default;
    ~ZeroedPages() { Release(); }
    ZeroedPages(const ZeroedPages&) = delete;
    ZeroedPages& operator=(const ZeroedPages&) = delete;

    // Replaces what is held with `bytes` zeroed bytes; false (holding nothing) when the system
    // has none to give.
    bool Allocate(std::size_t bytes);
    void Release();
    uint8_t* data() const { return data_; }
    explicit operator bool() const { return data_ != nullptr; }

  private:
    uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};
