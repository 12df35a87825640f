// QueueEntry: one 40960-byte record of a queue file.
//
// The persistent part of the record is kept as its file image, and every field is read and
// written at its little-endian offset through the accessors below, so the file layout never
// depends on how the compiler lays out a struct. The run-time fields (the image job being
// received, the list item's swipe offset and menu, the mark) live in ordinary members: they
// mean nothing in a file, the job reference is never written, and loading clears them.
//
// Two kinds share the record: image entries (source queues; a copy of the image's 512-byte
// header at 40032) and layout entries (output queues; layout name, text, state, copies and
// sizes in the same bytes).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "printserver/jobstore/job_header.h"
#include "printserver/print_mode.h"

class ImageJob;

class QueueEntry {
  public:
    static constexpr size_t kSize = 40960;

    // Offsets of the fields in the record.
    static constexpr size_t kNameOffset = 0;
    static constexpr size_t kNameSize = 24;
    static constexpr size_t kIconOffset = 24;
    static constexpr size_t kIconSide = 100;
    static constexpr size_t kIconSize = kIconSide * kIconSide * 4;  // BGRA, rows top to bottom
    static constexpr size_t kTimeOffset = 40024;
    static constexpr size_t kTimeEndOffset = 40028;
    static constexpr size_t kHeaderOffset = 40032;  // image entries: the job header
    static constexpr size_t kHeaderSize = kJobHeaderSize;
    static constexpr size_t kLayoutNameOffset = 40032;  // layout entries from here
    static constexpr size_t kLayoutNameSize = 256;
    static constexpr size_t kLayoutTextOffset = 40288;
    static constexpr size_t kLayoutTextSize = 128;
    static constexpr size_t kStateOffset = 40416;
    static constexpr size_t kCopiesOffset = 40418;
    static constexpr size_t kWidthMmOffset = 40420;
    static constexpr size_t kLengthMmOffset = 40424;
    static constexpr size_t kCopiesPrintedOffset = 40428;
    static constexpr size_t kImageCountOffset = 40430;
    static constexpr size_t kMetresOffset = 40432;
    // Layout entries: the mark of one stay in "Out_Active.db" (a print attempt), given when the
    // entry is moved there and kept by its filing; 0 = none. It sits in the record's spare bytes
    // (40436..40443), which readers of the file ignore.
    static constexpr size_t kPrintMarkOffset = 40436;
    // Image entries: the RIP's automatic command that queues a layout of the image (56 "add to
    // queue" or 58 "add to layout then to queue"), accepted and not yet carried out; 0 = none.
    // It sits in a spare byte of the header copy (header byte 477), which the image's own
    // ".image" file never carries, so an image filed back from its files has none.
    static constexpr size_t kPendingCommandOffset = kHeaderOffset + 477;
    // The mark of one such request, given when the request is accepted (0 = none, as in files
    // of earlier versions). Image entries keep it in spare header bytes 480..487; the layout
    // entry made for the request carries the same mark in its spare bytes 40444..40451, so the
    // start-up tells the layout of this request from any earlier layout of the same image.
    static constexpr size_t kRequestMarkOffset = kHeaderOffset + 480;
    static constexpr size_t kLayoutRequestMarkOffset = 40444;
    static constexpr size_t kPrintModeOffset = 40544;
    static constexpr size_t kPrintModeSize = ::kPrintModeSize;
    static constexpr size_t kSizeMbOffset = 40596;
    static constexpr size_t kFailedOffset = 40600;
    static constexpr size_t kRuntimeOffset = 40601;  // run-time area, 40601..40951
    static constexpr size_t kRuntimeEnd = 40952;
    static constexpr size_t kJobOffset = 40936;  // never written: always zero in a file
    static constexpr size_t kSwipeOffset = 40944;
    static constexpr size_t kMenuOffset = 40946;
    static constexpr size_t kMenuSize = 5;
    static constexpr size_t kMarkOffset = 40951;

    // Layout entry states (byte 40416).
    enum State : uint8_t {
        kStateNone = 0,
        kStatePlay = 1,
        kStatePause = 2,
        kStateSkip = 3,
        kStateStopped = 4,
        kStatePrinted = 7,
        kStateAborted = 8,
    };

    QueueEntry();

    // The record as it goes to a file: the persistent fields, the swipe offset, menu and mark,
    // and zeros where the job reference lives.
    void Serialize(std::span<uint8_t, kSize> out) const;

    // Reads a record from a file. The job reference always starts empty; the other run-time
    // fields are taken from the record only when keep_runtime is set, else cleared.
    void Deserialize(std::span<const uint8_t, kSize> in, bool keep_runtime);

    // Clears bytes 40936..40951: job reference, swipe offset, menu codes and mark.
    void ClearRuntime();

    // ---- fields of both kinds ----
    std::string_view Name() const;  // stored name, up to the first NUL
    void SetName(std::string_view name);
    std::span<uint8_t, kIconSize> Icon() {
        return std::span<uint8_t, kIconSize>(bytes_.data() + kIconOffset, kIconSize);
    }
    std::span<const uint8_t, kIconSize> Icon() const {
        return std::span<const uint8_t, kIconSize>(bytes_.data() + kIconOffset, kIconSize);
    }
    uint32_t Time() const { return GetU32(kTimeOffset); }
    void SetTime(uint32_t t) { PutU32(kTimeOffset, t); }
    uint32_t TimeEnd() const { return GetU32(kTimeEndOffset); }
    void SetTimeEnd(uint32_t t) { PutU32(kTimeEndOffset, t); }
    std::span<uint8_t, kPrintModeSize> PrintModeBytes() { return Bytes<kPrintModeSize>(kPrintModeOffset); }
    std::span<const uint8_t, kPrintModeSize> PrintModeBytes() const {
        return Bytes<kPrintModeSize>(kPrintModeOffset);
    }
    ::PrintMode Mode() const { return ::PrintMode::Parse(PrintModeBytes()); }
    void SetMode(const ::PrintMode& mode) { mode.Serialize(PrintModeBytes()); }
    float SizeMb() const { return GetF32(kSizeMbOffset); }
    void SetSizeMb(float mb) { PutF32(kSizeMbOffset, mb); }
    uint8_t Failed() const { return bytes_[kFailedOffset]; }
    void SetFailed(uint8_t f) { bytes_[kFailedOffset] = f; }

    // ---- image entries ----
    std::span<uint8_t, kHeaderSize> HeaderBytes() { return Bytes<kHeaderSize>(kHeaderOffset); }
    std::span<const uint8_t, kHeaderSize> HeaderBytes() const { return Bytes<kHeaderSize>(kHeaderOffset); }
    JobHeader Header() const { return JobHeader::Parse(HeaderBytes()); }
    uint8_t PendingCommand() const { return bytes_[kPendingCommandOffset]; }
    void SetPendingCommand(uint8_t code) { bytes_[kPendingCommandOffset] = code; }
    void SetHeader(const JobHeader& header) { header.Serialize(HeaderBytes()); }  // clears the two above
    uint64_t RequestMark() const { return GetU64(kRequestMarkOffset); }
    void SetRequestMark(uint64_t m) { PutU64(kRequestMarkOffset, m); }

    // ---- layout entries ----
    std::string_view LayoutName() const { return GetText(kLayoutNameOffset, kLayoutNameSize); }
    void SetLayoutName(std::string_view s) { PutText(kLayoutNameOffset, kLayoutNameSize, s); }
    std::string_view LayoutText() const { return GetText(kLayoutTextOffset, kLayoutTextSize); }
    void SetLayoutText(std::string_view s) { PutText(kLayoutTextOffset, kLayoutTextSize, s); }
    uint8_t State() const { return bytes_[kStateOffset]; }
    void SetState(uint8_t s) { bytes_[kStateOffset] = s; }
    uint16_t Copies() const { return GetU16(kCopiesOffset); }
    void SetCopies(uint16_t c) { PutU16(kCopiesOffset, c); }
    float WidthMm() const { return GetF32(kWidthMmOffset); }
    void SetWidthMm(float v) { PutF32(kWidthMmOffset, v); }
    float LengthMm() const { return GetF32(kLengthMmOffset); }
    void SetLengthMm(float v) { PutF32(kLengthMmOffset, v); }
    uint16_t CopiesPrinted() const { return GetU16(kCopiesPrintedOffset); }
    void SetCopiesPrinted(uint16_t c) { PutU16(kCopiesPrintedOffset, c); }
    uint16_t ImageCount() const { return GetU16(kImageCountOffset); }
    void SetImageCount(uint16_t n) { PutU16(kImageCountOffset, n); }
    float Metres() const { return GetF32(kMetresOffset); }
    void SetMetres(float m) { PutF32(kMetresOffset, m); }
    uint64_t PrintMark() const {
        return GetU32(kPrintMarkOffset) | (static_cast<uint64_t>(GetU32(kPrintMarkOffset + 4)) << 32);
    }
    void SetPrintMark(uint64_t m) {
        PutU32(kPrintMarkOffset, static_cast<uint32_t>(m));
        PutU32(kPrintMarkOffset + 4, static_cast<uint32_t>(m >> 32));
    }
    // The mark of the RIP request this layout was made for (0 = none); moves with the record.
    uint64_t LayoutRequestMark() const { return GetU64(kLayoutRequestMarkOffset); }
    void SetLayoutRequestMark(uint64_t m) { PutU64(kLayoutRequestMarkOffset, m); }

    // ---- run-time fields (never meaningful in a file) ----
    // The image job being received (receiving queue only). The entry shares ownership with the
    // receiver, so the job is released once the entry has moved on and the receiver is done.
    std::shared_ptr<ImageJob> job;
    int16_t swipe = 0;                      // horizontal swipe offset of the list item, pixels
    std::array<uint8_t, kMenuSize> menu{};  // swipe-menu codes of the list item
    uint8_t mark = 0;                       // non-zero: selected in marking mode

  private:
    template <size_t N>
    std::span<uint8_t, N> Bytes(size_t off) {
        return std::span<uint8_t, N>(bytes_.data() + off, N);
    }
    template <size_t N>
    std::span<const uint8_t, N> Bytes(size_t off) const {
        return std::span<const uint8_t, N>(bytes_.data() + off, N);
    }
    uint16_t GetU16(size_t off) const;
    void PutU16(size_t off, uint16_t v);
    uint32_t GetU32(size_t off) const;
    void PutU32(size_t off, uint32_t v);
    uint64_t GetU64(size_t off) const {
        return GetU32(off) | (static_cast<uint64_t>(GetU32(off + 4)) << 32);
    }
    void PutU64(size_t off, uint64_t v) {
        PutU32(off, static_cast<uint32_t>(v));
        PutU32(off + 4, static_cast<uint32_t>(v >> 32));
    }
    float GetF32(size_t off) const;
    void PutF32(size_t off, float v);
    std::string_view GetText(size_t off, size_t size) const;
    void PutText(size_t off, size_t size, std::string_view s);

    // The persistent bytes of the record; the run-time area 40601..40951 stays zero here.
    std::array<uint8_t, kSize> bytes_{};
};
