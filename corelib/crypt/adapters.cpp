/*
 * Adapts Crypto++ pipelines to the library's streams. PEMStripper drops PEM markers byte by byte
 * and, when the next stage blocks, resumes through Filter's m_continueAt and m_inputPosition.
 * StreamLayerSink writes what it receives to an IStream. StreamStore reads an IStream into its
 * target in chunks. A chunk the target refused stays in space_ and length_ with waiting_ set, and
 * the next TransferTo2 offers it before reading more. CopyRangeTo2 runs TransferTo2 from a
 * temporary position, then seeks back.
 */
#include "corelib/crypt/adapters.h"

#include <algorithm>
#include <limits>

namespace CryptoPP {

namespace {

// Size asked of the target's put space for each chunk StreamStore reads. FilterPutSpaceHelper may
// hand back another size through spaceSize.
constexpr size_t kTemporarySpace = 1024;

}  // namespace

PEMStripper::PEMStripper(BufferedTransformation* attachment) {
    Detach(attachment);
}

size_t PEMStripper::Put2(const byte* inString, size_t length, int messageEnd, bool blocking) {
    // m_continueAt: 0 fresh input, 1 the byte at m_inputPosition still to be passed on, 2 the
    // message end still to be passed on.
    if (m_continueAt == 0) m_inputPosition = 0;
    if (m_continueAt != 2) {
        while (m_inputPosition < length) {
            // On resume, the byte at m_inputPosition was already judged to pass, so it is sent
            // without being counted again.
            if (m_continueAt != 1) {
                const byte c = inString[m_inputPosition];
                // Example: in "-----BEGIN X-----\nAB", dashes one to five are dropped, then "BEGIN
                // X" while dashes_ is above zero, then dashes six to ten, the tenth resetting the
                // count. The line break and "AB" pass.
                bool drop = false;
                if (c == '\n' || c == '\r') {
                    dashes_ = 0;
                } else if (c == '-') {
                    if (++dashes_ == kMarkerDashes) dashes_ = 0;
                    drop = true;
                } else {
                    drop = dashes_ > 0;
                }
                if (drop) {
                    ++m_inputPosition;
                    continue;
                }
            }
            // Output stores site 1 in m_continueAt when the target blocks. The returned count of
            // unsent bytes is at least 1, so the caller sees the block.
            if (Output(1, inString + m_inputPosition, 1, 0, blocking))
                return std::max<size_t>(1, length - m_inputPosition);
            ++m_inputPosition;
        }
    }
    if (messageEnd) {
        dashes_ = 0;
        // Site 2 makes a resumed call skip the byte loop and send only the message end.
        if (Output(2, nullptr, 0, messageEnd, blocking)) return 1;
    }
    m_continueAt = 0;
    return 0;
}

size_t StreamLayerSink::Put2(const byte* inString, size_t length, int, bool) {
    while (length) {
        // Each write is at most the uint32_t maximum. A write may take fewer bytes, and the loop
        // continues from where it stopped.
        const auto n = static_cast<uint32_t>(std::min<size_t>(length, std::numeric_limits<uint32_t>::max()));
        const uint32_t written = stream_ ? stream_->write(inString, n) : 0;
        if (written == 0) throw Exception(Exception::IO_ERROR, "layer write error");
        inString += written;
        length -= written;
    }
    return 0;
}

bool StreamLayerSink::IsolatedFlush(bool, bool) {
    if (stream_) stream_->flush();
    return false;
}

StreamStore::StreamStore(boost::shared_ptr<zr::io::IStream> stream) {
    StoreInitialize(MakeParameters(InputStreamPointerName(), &stream));
}

void StreamStore::StoreInitialize(const NameValuePairs& parameters) {
    stream_.reset();
    boost::shared_ptr<zr::io::IStream>* given = nullptr;
    // Without the parameter, stream_ stays empty and every operation reports nothing to retrieve.
    if (parameters.GetValue(InputStreamPointerName(), given) && given) stream_ = *given;
    waiting_ = false;
    space_ = nullptr;
    length_ = 0;
}

lword StreamStore::MaxRetrievable() const {
    if (!stream_) return 0;
    const int64_t left = stream_->size() - stream_->tell();
    return left > 0 ? static_cast<lword>(left) : 0;
}

size_t StreamStore::TransferTo2(BufferedTransformation& target, lword& transferBytes,
                                const std::string& channel, bool blocking) {
    if (!stream_) {
        transferBytes = 0;
        return 0;
    }
    lword wanted = transferBytes;
    transferBytes = 0;
    if (waiting_) {
        // Offer again what the target refused last time.
        const size_t blocked = target.ChannelPutModifiable2(channel, space_, length_, 0, blocking);
        waiting_ = blocked > 0;
        if (waiting_) return blocked;
        // The stream has already moved past this chunk, so it counts against wanted without a new
        // read.
        wanted -= std::min<lword>(wanted, length_);
        transferBytes += length_;
    }
    while (wanted) {
        size_t spaceSize = kTemporarySpace;
        space_ = HelpCreatePutSpace(target, channel, 1, UnsignedMin(SIZE_MAX, wanted), spaceSize);
        const auto chunk = static_cast<uint32_t>(
            std::min<lword>({wanted, static_cast<lword>(spaceSize), std::numeric_limits<uint32_t>::max()}));
        length_ = stream_->read(space_, chunk);
        // A read of zero bytes is an error only while the stream reports bytes left. Otherwise the
        // stream's end stops the loop short of wanted.
        if (length_ == 0) {
            if (stream_->size() > stream_->tell())
                throw Exception(Exception::IO_ERROR, "StreamStore: read error");
            break;
        }
        const size_t blocked = target.ChannelPutModifiable2(channel, space_, length_, 0, blocking);
        waiting_ = blocked > 0;
        if (waiting_) return blocked;
        wanted -= length_;
        transferBytes += length_;
    }
    return 0;
}

size_t StreamStore::CopyRangeTo2(BufferedTransformation& target, lword& begin, lword end,
                                 const std::string& channel, bool blocking) const {
    if (!stream_) return 0;
    // A request for the first byte alone peeks it without moving the stream or touching the
    // pending chunk. begin advances only when the target took the byte.
    if (begin == 0 && end == 1) {
        byte b = 0;
        if (stream_->peek(&b, 1) != 1) return 0;
        const size_t blocked = target.ChannelPut(channel, b, blocking);
        begin += 1 - blocked;
        return blocked;
    }
    auto* self = const_cast<StreamStore*>(this);
    const int64_t position = stream_->tell();
    // Seeks back to the starting position on every exit, exceptions included, so a copy leaves the
    // store's position unchanged.
    struct Restore {
        zr::io::IStream& s;
        int64_t at;
        ~Restore() { s.seek(at, 0); }
    } restore{*stream_, position};
    if (begin >= static_cast<lword>(std::numeric_limits<int64_t>::max()) ||
        position + static_cast<int64_t>(begin) >= stream_->size())
        return 0;
    if (!stream_->seek(position + static_cast<int64_t>(begin), 0))
        throw Exception(Exception::IO_ERROR, "StreamStore: seek error");
    lword count = end - begin;
    const size_t blocked = self->TransferTo2(target, count, channel, blocking);
    begin += count;
    if (blocked) {
        // The position is restored, so a chunk pending from the copied range must not be offered
        // again by a later TransferTo2.
        self->waiting_ = false;
        return blocked;
    }
    return 0;
}

lword StreamStore::Skip(lword skipMax) {
    if (!stream_) return 0;
    const int64_t before = stream_->tell();
    const lword limit = static_cast<lword>(std::numeric_limits<int64_t>::max());
    // Origin 1 seeks from the current position. The result is the distance tell actually moved,
    // not skipMax.
    if (!stream_->seek(static_cast<int64_t>(std::min(skipMax, limit)), 1))
        throw InvalidArgument("StreamStore: seek error");
    return static_cast<lword>(stream_->tell() - before);
}

StreamSource::StreamSource(boost::shared_ptr<zr::io::IStream> stream, bool pumpAll,
                           BufferedTransformation* attachment)
    : SourceTemplate<StreamStore>(attachment) {
    SourceInitialize(pumpAll, MakeParameters(InputStreamPointerName(), &stream));
}

}  // namespace CryptoPP
