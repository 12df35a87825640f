// Crypto++ sources, sinks and filters over the library's byte containers and streams, and a
// filter that removes PEM armour.
#pragma once

#include <crypto++/filters.h>

#include <boost/shared_ptr.hpp>

#include "corelib/io/buffer.h"
#include "corelib/io/stream.h"
#include "corelib/memory/block.h"

namespace CryptoPP {

// The name under which a StreamStore receives its stream: a boost::shared_ptr<zr::io::IStream>*.
inline const char* InputStreamPointerName() {
    return "InputStreamPointer";
}

// Sources over the bytes of a buffer or block, which must outlive the source unchanged.
class BufferSource : public StringSource {
  public:
    BufferSource(const zr::io::Buffer& buffer, bool pumpAll, BufferedTransformation* attachment = nullptr)
        : StringSource(buffer.data(), buffer.size(), pumpAll, attachment) {}
};

class MemorySource : public StringSource {
  public:
    MemorySource(const zr::memory::Block& block, bool pumpAll, BufferedTransformation* attachment = nullptr)
        : StringSource(block.data(), block.size(), pumpAll, attachment) {}
};

// Passes everything but the markers ("-----BEGIN ...-----"), which are dropped from their first
// dash to their last; line breaks pass. A line break or a message end also ends a marker, so a
// label with dashes of its own cannot swallow the lines after it.
class PEMStripper : public Unflushable<Filter> {
  public:
    explicit PEMStripper(BufferedTransformation* attachment = nullptr);
    size_t Put2(const byte* inString, size_t length, int messageEnd, bool blocking) override;

  private:
    // five dashes, the label, five dashes
    static constexpr int32_t kMarkerDashes = 10;
    int32_t dashes_ = 0;
};

// Writes what it receives to a stream it shares; throws when the stream takes nothing.
class StreamLayerSink : public Sink {
  public:
    explicit StreamLayerSink(boost::shared_ptr<zr::io::IStream> stream) : stream_(std::move(stream)) {}
    size_t Put2(const byte* inString, size_t length, int messageEnd, bool blocking) override;
    bool IsolatedFlush(bool hardFlush, bool blocking) override;

  private:
    boost::shared_ptr<zr::io::IStream> stream_;
};

// A store that reads a stream from its current position to its end.
class StreamStore : public Store, private FilterPutSpaceHelper, public NotCopyable {
  public:
    StreamStore() = default;
    explicit StreamStore(boost::shared_ptr<zr::io::IStream> stream);

    lword MaxRetrievable() const override;
    size_t TransferTo2(BufferedTransformation& target, lword& transferBytes,
                       const std::string& channel = DEFAULT_CHANNEL, bool blocking = true) override;
    size_t CopyRangeTo2(BufferedTransformation& target, lword& begin, lword end = LWORD_MAX,
                        const std::string& channel = DEFAULT_CHANNEL, bool blocking = true) const override;
    lword Skip(lword skipMax = ULONG_MAX) override;

  private:
    void StoreInitialize(const NameValuePairs& parameters) override;

    boost::shared_ptr<zr::io::IStream> stream_;
    bool waiting_ = false;
    byte* space_ = nullptr;  // the chunk last offered to the target
    size_t length_ = 0;
};

class StreamSource : public SourceTemplate<StreamStore> {
  public:
    StreamSource(boost::shared_ptr<zr::io::IStream> stream, bool pumpAll,
                 BufferedTransformation* attachment = nullptr);
};

}  // namespace CryptoPP
