// The library's abstract byte stream and its helpers built on the virtual operations.
#pragma once

#include <cstdint>
#include <string>

#include "corelib/object.h"

namespace zr::io {

class IStream : public zr::Object {
  public:
    ~IStream() override = default;

    virtual bool isOpen() = 0;
    virtual bool close() = 0;
    virtual uint32_t read(void* buffer, uint32_t size) = 0;
    virtual uint32_t write(const void* data, uint32_t size) = 0;
    // origin 0 from the start, 1 from the current position, 2 from the end
    virtual bool seek(int64_t offset, int origin) = 0;
    virtual int64_t tell() = 0;
    virtual int64_t size() = 0;
    virtual bool flush() = 0;

    // One line without its line feed; carriage returns are dropped wherever they stand. False
    // only when not even one byte could be read.
    bool readLine(std::string& line);
    bool seekBegin() { return seek(0, 0); }
    bool seekEnd() { return seek(0, 2); }
    // Reads or writes without moving the position.
    uint32_t peek(void* buffer, uint32_t size);
    uint32_t poke(const void* data, uint32_t size);
    int64_t remaining() { return size() - tell(); }
};

}  // namespace zr::io
