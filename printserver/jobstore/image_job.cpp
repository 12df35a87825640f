#include "printserver/jobstore/image_job.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

#include "printserver/jobstore/fd_io.h"
#include "printserver/jobstore/job_store_env.h"
#include "printserver/jobstore/le_bytes.h"
#include "printserver/jobstore/line_codec.h"
#include "printserver/jobstore/mapped_file.h"
#include "printserver/jobstore/source_dump.h"

namespace {

constexpr int32_t kLineBufferExtra = 10000;  // line buffer = 8 x bytes per line + this
constexpr std::size_t kIndexReserve = 4096;  // index records made room for at the start of a job
constexpr int32_t kTileBufferExtra = 100;    // tile buffer = line buffer + this

// A channel without data in a read line: flag 0 and zero bytes, as long as any channel line.
alignas(64) const uint8_t kEmptyLine[kMaxBytesPerLine + 1] = {};

// Writes a whole file from its parts, in order, and makes it durable before it is renamed or
// listed.
bool WriteWholeFile(const std::string& path, iovec* parts, std::size_t count) {
    if (path.empty()) return false;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = WriteAllParts(fd, parts, count) && ::fdatasync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    return ok;
}

bool WriteWholeFile(const std::string& path, std::vector<uint8_t>& bytes) {
    iovec whole{bytes.data(), bytes.size()};
    return WriteWholeFile(path, &whole, 1);
}

// Reads a whole file of at most maxSize bytes.
bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& bytes, uint64_t maxSize) {
    if (path.empty()) return false;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) <= maxSize;
    if (ok) {
        bytes.resize(static_cast<std::size_t>(st.st_size));
        std::size_t got = 0;
        while (ok && got < bytes.size()) {
            ssize_t r = ::read(fd, bytes.data() + got, bytes.size() - got);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0)
                ok = false;
            else
                got += static_cast<std::size_t>(r);
        }
    }
    ::close(fd);
    return ok;
}

// File size, -1 when missing.
int64_t FileSize(const std::string& path) {
    struct stat st;
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
}

void RemoveFile(const std::string& path) {
    if (!path.empty()) ::unlink(path.c_str());
}

void CopyText(char* to, std::size_t size, const char* from) {
    std::snprintf(to, size, "%s", from);
}

}  // namespace

// ---- index record ----

void LineIndexRecord::Serialize(uint8_t* out) const {
    le::put64(out, offset);
    le::put32(out + 8, size);
    out[12] = mask;
    out[13] = out[14] = out[15] = 0;
}

LineIndexRecord LineIndexRecord::Parse(const uint8_t* in) {
    LineIndexRecord r;
    r.offset = le::get64(in);
    r.size = le::get32(in + 8);
    r.mask = in[12];
    return r;
}

// ---- construction ----

ImageJob::ImageJob(const char* name, bool keepPrintMode) {
    if (name) {
        CopyText(storedName, sizeof storedName, name);
        ReadInfo(StoreFile(kStoreSource, storedName, ".image"), keepPrintMode);
    }
}

ImageJob::~ImageJob() {
    try {
        CloseFiles();
    } catch (...) {
        // A destructor lets nothing escape; the state already tells what failed.
    }
}

std::string ImageJob::Message() const {
    std::lock_guard lock(messageMutex_);
    return message_;
}

void ImageJob::SetMessage(const char* text) {
    std::lock_guard lock(messageMutex_);
    CopyText(message_, sizeof message_, text);
}

void ImageJob::SetError(const char* text) {
    SetMessage(text);  // before the state that shows it
    state = kJobError;
}

// ---- receiving ----

bool ImageJob::CreateFiles() {
    receiving = 1;
    if (!MatchPrintMode()) {
        SetMessage("<Invalid print mode>");
        JobStoreEnv::Log("CreateFiles: invalid print mode");
        return false;
    }
    // Buffers and the index are sized from the header, which comes from the network.
    if (!JobGeometryValid(header)) {
        SetError("<Invalid image size!>");
        JobStoreEnv::Log("CreateFiles: invalid image size %dx%d", header.width, header.height);
        return false;
    }
    CopyText(storedName, sizeof storedName, NewStoredName(StoredNameKind::Job).c_str());
    const std::string path = StoreFile(kStoreReceiving, storedName, ".data");
    dataFd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (dataFd_ < 0) {
        JobStoreEnv::Log("CreateFiles: fopen error (%d)", errno);
        JobStoreEnv::Log("FileName: %s", path.c_str());
        SetError("<Cannot create storage file>");
        JobStoreEnv::Log("CreateFiles: cannot create storage file");
        return false;
    }
    filesCreated_ = true;
    dataOffset = 0;
    largestPackedLine = 0;
    lastPackedSize = 0;
    linesWritten = 0;
    writeFailed_ = false;
    pixelsPerByte = PixelsPerByte(header.dotsPerPixel);
    bitsPerPixel = BitsPerPixel(header.dotsPerPixel);
    bytesPerLine = static_cast<int32_t>(BytesPerLine(header.width, header.dotsPerPixel));
    lineBufferSize = bytesPerLine * 8 + kLineBufferExtra;
    // The index grows with the lines stored, not with the height the header claims.
    index_.clear();
    index_.reserve(std::min<std::size_t>(static_cast<std::size_t>(header.height), kIndexReserve));
    // Coded lines can grow by a third: the coding buffer holds 8 channels at their worst case,
    // and collects lines until a large write is worth it. It grows with the batches, so a small
    // job never holds the largest batch.
    codeLineBound_ = kLineChannels * PackLineBound(static_cast<std::size_t>(bytesPerLine) + 1);
    pendingBytes_ = 0;
    writtenBytes_ = 0;
    writeBackFrom_ = 0;
    batchBytes_ = kFirstBatchBytes;
    codeBuffer_.assign(batchBytes_ + codeLineBound_, 0);
    // Wide lines are coded by a few threads at once, so coding keeps up with the network.
    if (bytesPerLine >= kParallelPackBytes) {
        const unsigned cores = std::thread::hardware_concurrency();
        const int helpers = static_cast<int>(std::min(3u, cores > 1 ? cores - 1 : 0u));
        if (helpers > 0) packer_ = std::make_unique<LinePacker>(helpers);
    }

    state = kJobReceiving;
    MakePreview();
    WriteInfo();

    if (JobStoreEnv::DumpSource()) {
        JobStoreEnv::Log("Dump source data ---------- %.40s", header.name);
        dump_ = std::make_unique<SourceDump>(JobStoreEnv::DumpFolder());
        for (int c = 0; c < kDumpChannels; ++c) dump_->OpenChannelDump(c, header.width, header.height);
    }
    return true;
}

bool ImageJob::WriteLine(const uint8_t* const channels[kLineChannels]) {
    const LineChannels line = channels;
    return WriteLines(&line, 1);
}

bool ImageJob::WriteLines(const LineChannels* lines, int count) {
    if (dataFd_ < 0 || !receiving) return false;
    bool stored = true;
    const std::size_t lineIn = static_cast<std::size_t>(bytesPerLine) + 1;
    const std::size_t bound = PackLineBound(lineIn);
    // Lines coded in one round of the helpers: as many as fit the scratch budget.
    const int most = static_cast<int>(
        std::clamp<std::size_t>(kPackScratchBytes / (kLineChannels * bound), 1, kMaxPackBatch));
    for (int done = 0; done < count;) {
        const int room = header.height - linesWritten;  // lines beyond the height are not coded
        if (!packer_ || room <= 0) {
            stored = StoreLine(lines[done]) && stored;
            ++done;
            continue;
        }
        const int n = std::min({count - done, room, most});
        // Every present channel of every line is coded into a place of its own (line l, channel c
        // at (l * 8 + c) * bound), by the helpers and this thread side by side; the lines are then
        // indexed in order and written from there in one gathered write.
        const std::size_t need = static_cast<std::size_t>(n) * kLineChannels * bound;
        if (!packScratch_ || packScratchSize_ < need) {
            packScratch_ = std::make_unique_for_overwrite<uint8_t[]>(need);
            packScratchSize_ = need;
        }
        uint8_t* const scratch = packScratch_.get();
        int items[kLineChannels * kMaxPackBatch];
        std::size_t sizes[kLineChannels * kMaxPackBatch];
        int present = 0;
        for (int l = 0; l < n; ++l)
            for (int c = 0; c < kLineChannels; ++c) {
                const uint8_t* ch = lines[done + l][c];
                if (ch && ch[0] != 0) items[present++] = l * kLineChannels + c;
            }
        packer_->Run(present, [&](int i) {
            const int k = items[i];
            sizes[k] = PackLine(lines[done + k / kLineChannels][k % kLineChannels], lineIn,
                                scratch + static_cast<std::size_t>(k) * bound);
        });
        stored = WriteCodedLines(lines + done, n, items, present, sizes, bound) && stored;
        done += n;
    }
    return stored;
}

bool ImageJob::WriteCodedLines(const LineChannels* lines, int n, const int* items, int present,
                               const std::size_t* sizes, std::size_t bound) {
    // Lines collected one by one go first, so the file keeps the lines' order.
    if (!FlushLines()) {
        linesWritten += n;
        return false;
    }
    iovec parts[kLineChannels * kMaxPackBatch];
    std::size_t total = 0;
    int item = 0;
    for (int l = 0; l < n; ++l) {
        if (dump_) {
            const int mode = header.dotsPerPixel > 3 ? 4 : 2;
            for (int c = 0; c < kLineChannels; ++c) {
                const uint8_t* data = lines[l][c] && lines[l][c][0] ? lines[l][c] + 1 : nullptr;
                dump_->DumpChannelLine(c, data, static_cast<std::size_t>(bytesPerLine), mode);
            }
        }
        std::size_t size = 0;
        uint8_t mask = 0;
        for (; item < present && items[item] / kLineChannels == l; ++item) {
            const int k = items[item];
            parts[item] = {packScratch_.get() + static_cast<std::size_t>(k) * bound, sizes[k]};
            size += sizes[k];
            mask |= static_cast<uint8_t>(1u << (k % kLineChannels));
        }
        lastPackedSize = static_cast<int32_t>(size);
        largestPackedLine = std::max(largestPackedLine, lastPackedSize);
        index_.resize(static_cast<std::size_t>(linesWritten));
        index_.push_back({dataOffset, static_cast<uint32_t>(size), mask});
        ++linesWritten;
        dataOffset += size;
        total += size;
    }
    if (!WriteAllParts(dataFd_, parts, static_cast<std::size_t>(present))) {
        JobStoreEnv::Log("WriteLine: data file write error (%s) (%.40s)", std::strerror(errno), header.name);
        writeFailed_ = true;
        return false;
    }
    writtenBytes_ += total;
    if (writtenBytes_ - writeBackFrom_ >= batchBytes_) {
        StartWriteBack();
        batchBytes_ = std::min(2 * batchBytes_, kWriteBatchBytes);
    }
    return true;
}

void ImageJob::StartWriteBack() {
    // Start writing back what was written since the last start, so the sync at the end of the
    // job has little left to do; in large pieces, as starting it may wait for the disk.
    ::sync_file_range(dataFd_, static_cast<off64_t>(writeBackFrom_),
                      static_cast<off64_t>(writtenBytes_ - writeBackFrom_), SYNC_FILE_RANGE_WRITE);
    writeBackFrom_ = writtenBytes_;
}

bool ImageJob::StoreLine(const uint8_t* const channels[kLineChannels]) {
    if (linesWritten >= header.height) {
        // Nothing is stored beyond the index; the extra count makes the reception incomplete.
        if (linesWritten == header.height)
            JobStoreEnv::Log("WriteLine: line beyond the image height %d (%.40s)", header.height,
                             header.name);
        ++linesWritten;
        return false;
    }
    if (dump_) {
        const int mode = header.dotsPerPixel > 3 ? 4 : 2;
        for (int c = 0; c < kLineChannels; ++c) {
            const uint8_t* data = channels[c] && channels[c][0] ? channels[c] + 1 : nullptr;
            dump_->DumpChannelLine(c, data, static_cast<std::size_t>(bytesPerLine), mode);
        }
    }
    // Room for this line's worst case and a batch not yet full; else the lines collected so far
    // go to the file first. Batches start small and grow, so a failing disk shows at once.
    const bool full = pendingBytes_ + codeLineBound_ > codeBuffer_.size() || pendingBytes_ >= batchBytes_;
    if (full) {
        if (!FlushLines()) {
            ++linesWritten;
            return false;
        }
        // A batch may pass its size by one line at most.
        if (codeBuffer_.size() < batchBytes_ + codeLineBound_)
            codeBuffer_.resize(batchBytes_ + codeLineBound_);
    }
    std::size_t total = 0;
    uint8_t mask = 0;
    uint8_t* const code = codeBuffer_.data() + pendingBytes_;
    const std::size_t lineIn = static_cast<std::size_t>(bytesPerLine) + 1;
    for (int c = 0; c < kLineChannels; ++c) {
        if (!channels[c] || channels[c][0] == 0) continue;
        total += PackLine(channels[c], lineIn, code + total);
        mask |= static_cast<uint8_t>(1u << c);
    }
    lastPackedSize = static_cast<int32_t>(total);
    largestPackedLine = std::max(largestPackedLine, lastPackedSize);
    // Lines that failed before this one keep empty records.
    index_.resize(static_cast<std::size_t>(linesWritten));
    index_.push_back({dataOffset, static_cast<uint32_t>(total), mask});
    ++linesWritten;
    if (writeFailed_) return false;
    pendingBytes_ += total;
    dataOffset += total;
    return true;
}

bool ImageJob::FlushLines() {
    if (writeFailed_) return false;
    if (pendingBytes_ == 0) return true;
    if (!WriteAll(dataFd_, codeBuffer_.data(), pendingBytes_)) {
        JobStoreEnv::Log("WriteLine: data file write error (%s) (%.40s)", std::strerror(errno), header.name);
        writeFailed_ = true;
        return false;
    }
    writtenBytes_ += pendingBytes_;
    pendingBytes_ = 0;
    StartWriteBack();
    batchBytes_ = std::min(2 * batchBytes_, kWriteBatchBytes);
    return true;
}

bool ImageJob::CloseFiles() {
    CloseMapping(0);
    bool streamFailed = writeFailed_;
    if (dataFd_ >= 0) {
        if (receiving && !FlushLines()) streamFailed = true;
        // The data must be on the disk before the job is filed as complete.
        if (receiving && ::fdatasync(dataFd_) != 0) streamFailed = true;
        if (::close(dataFd_) != 0) streamFailed = true;
        dataFd_ = -1;
    }
    if (receiving) {
        // A job whose files were never created keeps the error CreateFiles gave it.
        if (filesCreated_)
            FinishReception(streamFailed);
        else
            state = kJobError;
        receiving = 0;
        filesCreated_ = false;
    }
    ReleaseBuffers();
    if (dump_) {
        for (int c = 0; c < kDumpChannels; ++c) {
            dump_->FlushChannelDump(c);
            dump_->CloseChannelDump(c);
        }
        dump_.reset();
    }
    return true;
}

void ImageJob::FinishReception(bool streamFailed) {
    bool failed = false;
    if (linesWritten == header.height) {
        index_.resize(static_cast<std::size_t>(header.height));
        std::vector<uint8_t> bytes(index_.size() * kIndexRecordSize);
        for (std::size_t i = 0; i < index_.size(); ++i)
            index_[i].Serialize(bytes.data() + i * kIndexRecordSize);
        if (streamFailed) {
            SetMessage("<Error writing data file!>");
            failed = true;
        } else if (!WriteWholeFile(StoreFile(kStoreData, storedName, ".index"), bytes)) {
            SetMessage("<Error writing index file!>");
            failed = true;
        } else {
            state = kJobComplete;
            if (!WriteInfo()) {
                SetMessage("<Error writing info file!>");
                failed = true;
            }
        }
        if (!failed) {
            const bool moved = ::rename(StoreFile(kStoreReceiving, storedName, ".data").c_str(),
                                        StoreFile(kStoreData, storedName, ".data").c_str()) == 0 &&
                               ::rename(StoreFile(kStoreReceiving, storedName, ".image").c_str(),
                                        StoreFile(kStoreSource, storedName, ".image").c_str()) == 0;
            if (!moved) {
                SetMessage("<Cannot move job files!>");
                failed = true;
            }
            FlushStoreFolders({kStoreReceiving, kStoreData, kStoreSource});
        }
        if (!failed) {
            float mb = 0;
            for (const std::string& p :
                 {StoreFile(kStoreData, storedName, ".index"), StoreFile(kStoreData, storedName, ".data"),
                  StoreFile(kStoreSource, storedName, ".image")}) {
                const int64_t n = FileSize(p);
                if (n > 0) mb += static_cast<float>(n / 1024.0 / 1024.0);
            }
            size = mb;
        }
    } else {
        SetMessage("<Incomplete job!>");
        failed = true;
    }
    if (failed) {
        state = kJobError;
        JobStoreEnv::Log("CloseFiles: %s (%.40s)", Message().c_str(), header.name);
        DeleteFiles();
        RemoveFile(StoreFile(kStoreReceiving, storedName, ".data"));
        RemoveFile(StoreFile(kStoreReceiving, storedName, ".image"));
    }
}

void ImageJob::ReleaseBuffers() {
    std::vector<LineIndexRecord>().swap(index_);
    std::vector<uint8_t>().swap(codeBuffer_);
    packScratch_.reset();
    packScratchSize_ = 0;
    packer_.reset();
    tileBuffers_.reset();
    tileCount_ = 0;
    tileBufferSize_ = 0;
}

// ---- print mode, preview, info file ----

bool ImageJob::MatchPrintMode() {
    const std::shared_ptr<const PrintModeList> table = CurrentPrintModes();
    matchedByLetter = 0;
    if (header.modeLetter != 0) {
        for (const PrintMode& m : *table) {
            if (m.letter == header.modeLetter && m.modeByte3 == header.modeByte3 &&
                m.modeByte0 == header.modeByte0) {
                header.dotsPerPixel = m.dotsPerPixel;
                matchedByLetter = 1;
                printMode = m;
                return true;
            }
        }
    }
    uint8_t jobMask = 0;
    for (uint8_t level : header.levels)
        if (level >= 1 && level <= 8) jobMask |= static_cast<uint8_t>(1u << (level - 1));
    for (const PrintMode& m : *table) {
        if (m.xResolution != static_cast<uint16_t>(header.xResolution) ||
            m.yResolution != static_cast<uint16_t>(header.yResolution) ||
            m.dotsPerPixel != header.dotsPerPixel || m.modeByte0 != header.modeByte0 ||
            m.modeByte3 != header.modeByte3)
            continue;
        if (m.levelsMask == 0 || m.levelsMask == 15 ||
            (jobMask != 0 && (m.levelsMask & jobMask) == jobMask)) {
            printMode = m;
            return true;
        }
    }
    printMode = PrintMode{};
    SetError("<Invalid print mode!>");
    return false;
}

bool ImageJob::SetPreview(int32_t w, int32_t h, const uint8_t* rgb, std::size_t bytes) {
    if (!PreviewSizeValid(w, h) || bytes != static_cast<std::size_t>(w) * h * 3 || (bytes && !rgb))
        return false;
    header.previewWidth = static_cast<int16_t>(w);
    header.previewHeight = static_cast<int16_t>(h);
    preview.assign(rgb, rgb + bytes);
    previewBitmap = Bitmap32{};
    return true;
}

bool ImageJob::MakePreview() {
    widthMm = header.xResolution > 0 ? header.width / static_cast<double>(header.xResolution) * 25.4 : 0;
    heightMm = header.yResolution > 0 ? header.height / static_cast<double>(header.yResolution) * 25.4 : 0;
    const std::size_t wanted = static_cast<std::size_t>(std::max<int>(header.previewWidth, 0)) *
                               static_cast<std::size_t>(std::max<int>(header.previewHeight, 0)) * 3;
    if (wanted == 0 || preview.size() != wanted) {
        const uint8_t r = static_cast<uint8_t>(JobStoreEnv::Random());
        const uint8_t g = static_cast<uint8_t>(JobStoreEnv::Random());
        const uint8_t b = static_cast<uint8_t>(JobStoreEnv::Random());
        const double s = std::max(header.width / 1000.0, header.height / 5000.0);
        int pw = 0, ph = 0;
        // A damaged file may hold a negative side: such an image gets no preview (scaled, the
        // other side would not fit the preview's fields).
        if (s > 0 && header.width > 0 && header.height > 0) {
            pw = static_cast<int>(header.width / s);   // at most 1000
            ph = static_cast<int>(header.height / s);  // at most 5000
        }
        if (!PreviewSizeValid(pw, ph)) pw = ph = 0;
        header.previewWidth = static_cast<int16_t>(pw);
        header.previewHeight = static_cast<int16_t>(ph);
        preview.resize(static_cast<std::size_t>(pw) * ph * 3);
        for (std::size_t i = 0; i < preview.size(); i += 3) {
            preview[i] = r;
            preview[i + 1] = g;
            preview[i + 2] = b;
        }
        previewBitmap = Bitmap32{};
    }
    if (previewBitmap.Empty() && !preview.empty())
        previewBitmap = Bitmap32::FromRgb(preview.data(), header.previewWidth, header.previewHeight);
    return true;
}

bool ImageJob::WriteInfo() {
    const std::size_t previewBytes = static_cast<std::size_t>(std::max<int>(header.previewWidth, 0)) *
                                     static_cast<std::size_t>(std::max<int>(header.previewHeight, 0)) * 3;
    // The fixed part, then the preview written from where it is kept (it can be megabytes),
    // zeros where the preview is shorter than its size says.
    std::vector<uint8_t> fixed(kImageInfoFixedSize, 0);
    le::putText(fixed.data(), storedName, kStoredNameSize);
    fixed[24] = state;
    header.Serialize(std::span<uint8_t>(fixed).subspan(25).first<kJobHeaderSize>());
    const std::size_t fromPreview = std::min(previewBytes, preview.size());
    std::vector<uint8_t> padding(previewBytes - fromPreview, 0);
    iovec parts[3] = {{fixed.data(), fixed.size()},
                      {preview.data(), fromPreview},
                      {padding.data(), padding.size()}};
    if (!WriteWholeFile(StoreFile(kStoreReceiving, storedName, ".image"), parts, 3)) {
        SetError("<Cannot write job info!>");
        return false;
    }
    return true;
}

bool ImageJob::ReadInfo(const std::string& path, bool keepPrintMode) {
    std::vector<uint8_t> bytes;
    const bool opened =
        ReadWholeFile(path, bytes, kImageInfoFixedSize + static_cast<uint64_t>(kMaxPreviewPixels) * 3);
    bool ok = opened && bytes.size() >= kImageInfoFixedSize;
    if (ok) {
        le::getText(storedName, bytes.data(), kStoredNameSize);
        state = bytes[24];
        header = JobHeader::Parse(std::span<const uint8_t>(bytes).subspan(25).first<kJobHeaderSize>());
        // A preview whose size does not match the file's length is a damaged file.
        const int32_t pw = header.previewWidth, ph = header.previewHeight;
        const std::size_t previewBytes = PreviewSizeValid(pw, ph)
                                             ? static_cast<std::size_t>(pw) * static_cast<std::size_t>(ph) * 3
                                             : SIZE_MAX;
        ok = previewBytes != SIZE_MAX && bytes.size() == kImageInfoFixedSize + previewBytes;
        if (ok) {
            preview.assign(bytes.begin() + kImageInfoFixedSize, bytes.end());
        } else {
            header.previewWidth = header.previewHeight = 0;
            preview.clear();
        }
        previewBitmap = Bitmap32{};
    }
    if (opened && !keepPrintMode) {
        if (!MatchPrintMode())
            JobStoreEnv::OkBox("<Print mode not compatible with the current printer configuration>");
        MakePreview();
    }
    if (!ok) SetError("<Cannot read job info!>");
    return ok;
}

// ---- printing ----

bool ImageJob::ReadIndex(std::vector<LineIndexRecord>& into) {
    if (!JobGeometryValid(header)) return false;
    std::vector<uint8_t> bytes;
    const uint64_t expected = static_cast<uint64_t>(header.height) * kIndexRecordSize;
    if (!ReadWholeFile(StoreFile(kStoreData, storedName, ".index"), bytes, expected) ||
        bytes.size() != expected)
        return false;
    into.resize(static_cast<std::size_t>(header.height));
    for (std::size_t i = 0; i < into.size(); ++i)
        into[i] = LineIndexRecord::Parse(bytes.data() + i * kIndexRecordSize);
    return true;
}

bool ImageJob::OpenForPrint(uint64_t* memory, int32_t repeatWidth) {
    if (memory) *memory = 0;
    CloseMapping(0);
    if (!ReadIndex(index_)) {
        SetError("<Cannot read index file!>");
        return false;
    }
    uint64_t size = 0;
    if (!OpenMemoryFile(this, 0, storedName, &size)) {
        SetError("<Cannot open data file>");
        return false;
    }
    // Every stored line must lie inside the data file.
    for (const LineIndexRecord& r : index_) {
        if (r.offset > size || r.size > size - r.offset) {
            JobStoreEnv::Log("OpenForPrint: index beyond the data file (%s)", storedName);
            SetError("<Cannot read index file!>");
            CloseMapping(0);
            return false;
        }
    }
    uint64_t total = size;
    {
        // The index must read back the same a second time; the one mapping serves both reads.
        std::vector<LineIndexRecord> again;
        if (!ReadIndex(again)) {
            SetError("<Cannot read index file!>");
            CloseMapping(0);
            return false;
        }
    }
    total += size;
    ResetWindow();

    int64_t tiles = 1;
    if (repeatWidth > 0) tiles = (static_cast<int64_t>(repeatWidth) + header.width - 1) / header.width;
    pixelsPerByte = PixelsPerByte(header.dotsPerPixel);
    bitsPerPixel = BitsPerPixel(header.dotsPerPixel);
    bytesPerLine = static_cast<int32_t>(BytesPerLine(header.width, header.dotsPerPixel));
    lineBufferSize = bytesPerLine * 8 + kLineBufferExtra;
    try {
        tileCount_ = static_cast<int32_t>(std::min<int64_t>(tiles, kMaxTiles));
        tileBufferSize_ = static_cast<std::size_t>(lineBufferSize) + kTileBufferExtra;
        // Left uninitialised: pages are touched only when a line is decoded into them.
        tileBuffers_.reset(new uint8_t[static_cast<std::size_t>(kLineSlots) * tileCount_ * tileBufferSize_]);
    } catch (const std::bad_alloc&) {
        JobStoreEnv::Log("OpenForPrint: not enough memory (%s)", storedName);
        ReleaseBuffers();
        SetError("<Cannot open data file>");
        return false;
    }
    total += static_cast<uint64_t>(lineBufferSize) * static_cast<uint64_t>(tiles) * kLineSlots +
             static_cast<uint64_t>(lineBufferSize);
    if (memory) *memory = total;
    return true;
}

uint8_t* ImageJob::TileBuffer(int slot, int tile) {
    if (!tileBuffers_ || slot < 0 || slot >= kLineSlots || tile < 0 || tile >= tileCount_) return nullptr;
    return tileBuffers_.get() + (static_cast<std::size_t>(slot) * tileCount_ + tile) * tileBufferSize_;
}

ChannelLines ImageJob::ReadLine(int line, int tile, int slot) {
    ChannelLines lines;
    lines.fill(kEmptyLine);
    uint8_t* buffer = TileBuffer(slot, tile);
    if (!buffer || line < 0 || static_cast<std::size_t>(line) >= index_.size()) return lines;
    const LineIndexRecord& rec = index_[static_cast<std::size_t>(line)];
    const std::size_t needed = static_cast<std::size_t>(std::popcount(rec.mask)) * (1 + bytesPerLine);
    std::size_t decoded = 0;
    if (rec.size != 0) {
        if (!dataView_ || !dataView_->data()) return lines;
        if (tile == 0) FollowPrint(rec.offset);
        const std::ptrdiff_t n = UnpackLine(dataView_->data() + rec.offset, rec.size, buffer,
                                            static_cast<std::size_t>(lineBufferSize));
        if (n < 0 || static_cast<std::size_t>(n) > needed) return lines;
        decoded = static_cast<std::size_t>(n);
        if (decoded < needed) std::memset(buffer + decoded, 0, needed - decoded);
    } else {
        std::memset(buffer, 0, static_cast<std::size_t>(lineBufferSize));
    }
    const uint8_t* p = buffer;
    for (int c = 0; c < kLineChannels; ++c) {
        if (rec.mask & (1u << c)) {
            lines[c] = p;
            p += 1 + bytesPerLine;
        }
    }
    return lines;
}

void ImageJob::CloseMapping(int /*disk*/) {
    dataView_.reset();
}

void ImageJob::ResetWindow() {
    {
        std::lock_guard<std::mutex> lock(windowMutex_);
        windowPiece_.store(-1);
        populatedTo_ = droppedTo_ = 0;
        newPass_ = false;
    }
    FollowPrint(0);  // the first pieces are mapped before the print starts
}

void ImageJob::FollowPrint(uint64_t offset) {
    const int shift = windowShift.load(std::memory_order_relaxed);
    const int64_t piece = static_cast<int64_t>(offset >> shift);
    const int64_t last = windowPiece_.load(std::memory_order_relaxed);
    if (piece == last) return;
    std::unique_lock<std::mutex> lock(windowMutex_, std::try_to_lock);
    if (!lock.owns_lock() || !dataView_) return;  // another worker moves it
    const int64_t now = windowPiece_.load(std::memory_order_relaxed);
    const MappedFile& view = *dataView_;
    if (now >= 0 && piece < now) {
        // A worker a little behind the others: the window stays. Far behind: a new pass over
        // the image (the next copy) starts, and what the last pass left mapped goes.
        if (piece + kWindowBehind >= now) return;
        view.Drop(droppedTo_, view.size());
        droppedTo_ = 0;
        populatedTo_ = 0;
        newPass_ = true;
    } else if (now >= 0 && piece > now + kWindowAhead + 1) {
        // Far ahead: right after a new pass, a worker still at the end of the last one.
        if (newPass_) return;
    } else if (now >= 0) {
        newPass_ = false;
    }
    windowPiece_.store(piece, std::memory_order_relaxed);
    const uint64_t ahead = static_cast<uint64_t>(piece + 1 + kWindowAhead) << shift;
    if (ahead > populatedTo_) {
        view.Populate(std::max(populatedTo_, static_cast<uint64_t>(piece) << shift), ahead);
        populatedTo_ = std::min(ahead, view.size());
    }
    // Dropping pages makes every processor running this process forget them, which costs the
    // more the more of them there are: pieces are dropped a few at a time.
    const uint64_t behind = piece > kWindowBehind ? static_cast<uint64_t>(piece - kWindowBehind) << shift : 0;
    if (behind >= droppedTo_ + (static_cast<uint64_t>(kDropBatch) << shift)) {
        view.Drop(droppedTo_, behind);
        droppedTo_ = behind;
    }
}

void ImageJob::DeleteFiles() {
    DeleteImageFiles(storedName);
}

bool OpenMemoryFile(ImageJob* job, int disk, const char* storedName, uint64_t* size) {
    if (size) *size = 0;
    const std::string path = StoreFile(kStoreData, storedName, ".data");
    const int64_t fileSize = FileSize(path);
    if (fileSize < 0) return false;
    if (fileSize == 0) return true;
    int err = 0;
    std::unique_ptr<MappedFile> view = MappedFile::Open(path, &err);
    if (!view || view->size() < static_cast<uint64_t>(fileSize)) {
        JobStoreEnv::Log("OpenMemoryFile [%s %d]: not enough memory", storedName, disk);
        return false;
    }
    JobStoreEnv::Log("OpenMemoryFile [Disk %d]: %s", disk, path.c_str());
    JobStoreEnv::Log("- filesize %.2f GB", fileSize / 1073741824.0);
    JobStoreEnv::Log("- mapsize %.2f GB", view->size() / 1073741824.0);
    JobStoreEnv::Log("- state %d", 0x1000);
    // Read the preload in advance so that printing does not wait for the disk. It goes into
    // memory, not into this process: the print maps the pieces it is about to read and drops
    // those behind it.
    const int preload = JobStoreEnv::ImagePreloadMiB();
    const uint64_t limit = preload < 0 ? view->size() : static_cast<uint64_t>(preload) << 20;
    view->ReadAhead(0, limit);
    if (size) *size = view->size();
    job->dataView_ = std::move(view);
    return true;
}

bool DeleteImageFiles(const char* storedName) {
    RemoveFile(StoreFile(kStoreData, storedName, ".data"));
    RemoveFile(StoreFile(kStoreData, storedName, ".index"));
    RemoveFile(StoreFile(kStoreSource, storedName, ".image"));
    return true;
}

bool ImageFilesSize(const char* storedName, uint64_t* bytes) {
    if (bytes) *bytes = 0;
    const int64_t index = FileSize(StoreFile(kStoreData, storedName, ".index"));
    const int64_t image = FileSize(StoreFile(kStoreSource, storedName, ".image"));
    const int64_t data = FileSize(StoreFile(kStoreData, storedName, ".data"));
    if (index <= 0 || image <= 0) return false;
    if (bytes) *bytes = static_cast<uint64_t>(index + image + std::max<int64_t>(data, 0));
    return true;
}

bool DataFileExists(const ImageJob* job) {
    return FileSize(StoreFile(kStoreData, job->storedName, ".data")) >= 0;
}
