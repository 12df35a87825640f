// ImageJob: one raster image received from the RIP, with its header, preview, matched print
// mode and its three files in the job store.
//
// Files ("D:\Varnolt"; %s is the stored name):
//   receiving/%s.data and receiving/%s.image while receiving; data/%s.data, data/%s.index and
//   source/%s.image once complete.
//
// States: 0 new -> CreateFiles -> 1 receiving -> WriteLine per line -> CloseFiles -> 3 complete
// (files moved to "data" and "source") or 4 error (files deleted). A reopened job reads its
// state from its ".image" file. Printing: OpenForPrint -> ReadLine (many threads, one line
// slot each) -> CloseFiles (releases mapping and buffers, moves nothing).
//
// Threads: receiving runs on one connection thread. While printing, the line engine's workers
// call ReadLine at once for different slots: each slot has its own tile buffers and the
// mapping is only read. Nothing else may be changed while workers run.
//
// Only a job in state 3 after CloseFiles is complete; a caller files nothing else as good.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "printserver/jobstore/bitmap32.h"
#include "printserver/jobstore/compose_state.h"
#include "printserver/jobstore/job_header.h"
#include "printserver/jobstore/line_packer.h"
#include "printserver/jobstore/store_paths.h"
#include "printserver/print_mode.h"

class MappedFile;
class SourceDump;

// Job states.
constexpr uint8_t kJobNew = 0;
constexpr uint8_t kJobReceiving = 1;
constexpr uint8_t kJobComplete = 3;
constexpr uint8_t kJobError = 4;

constexpr std::size_t kJobMessageSize = 51;
constexpr std::size_t kIndexRecordSize = 16;
constexpr std::size_t kImageInfoFixedSize = 24 + 1 + kJobHeaderSize;  // name, state, header

// One record of the ".index" file: where a stored line lies in the ".data" file.
struct LineIndexRecord {
    uint64_t offset = 0;
    uint32_t size = 0;  // 0 = no channel
    uint8_t mask = 0;   // bit c = channel c stored

    void Serialize(uint8_t* out) const;  // 16 bytes
    static LineIndexRecord Parse(const uint8_t* in);
};

class ImageJob {
  public:
    // An empty job; with a stored name, its "source\%s.image" file is read (ReadInfo).
    explicit ImageJob(const char* storedName = nullptr, bool keepPrintMode = false);
    ~ImageJob();
    ImageJob(const ImageJob&) = delete;
    ImageJob& operator=(const ImageJob&) = delete;

    // ---- receiving ----
    // At the first end of line: matches the print mode, checks the geometry, names the job,
    // creates its data file and buffers, writes the info file. False (state 4) on failure.
    bool CreateFiles();
    // Stores one line. channels[c] is the channel's flag byte (non-zero = data) followed by
    // bytesPerLine bytes. False when nothing was stored: no files, a line beyond the header's
    // height (the reception then ends incomplete), or a write error (it then ends in state 4).
    bool WriteLine(const uint8_t* const channels[kLineChannels]);
    // Stores count lines in order, as count calls of WriteLine would (same files, same index),
    // coding the channels of all of them side by side when the job codes with helpers. False
    // when any of them was not stored.
    using LineChannels = const uint8_t* const*;
    bool WriteLines(const LineChannels* lines, int count);
    // A line could not be written to the data file: the reception cannot complete any more.
    bool WriteFailed() const { return writeFailed_; }
    // Ends the reception when receiving (complete or error) and releases files, mapping and
    // buffers. Always true: the outcome is the state.
    bool CloseFiles();

    bool MatchPrintMode();
    bool MakePreview();
    bool WriteInfo();
    bool ReadInfo(const std::string& path, bool keepPrintMode);
    // Sets the preview received in an 'I' frame (w x h x 3 bytes, red, green, blue); false when
    // the size is out of bounds or does not match the data.
    bool SetPreview(int32_t w, int32_t h, const uint8_t* rgb, std::size_t bytes);

    // ---- printing ----
    // Reads the index (and checks it can be read again), maps the data file once and allocates
    // the tile buffers; memory gets the estimate in bytes (mapped data counted twice, as the
    // memory check has always counted it, plus buffers).
    bool OpenForPrint(uint64_t* memory, int32_t repeatWidth);
    void CloseMapping(int disk);
    // The 8 channel lines of a stored line, decoded into the tile buffer of (slot, tile); a
    // channel without data points at a constant empty line (flag 0). Null lines when the line,
    // slot or tile is out of range or the stored line is damaged: every channel then empty.
    ChannelLines ReadLine(int line, int tile, int slot);

    void DeleteFiles();

    // Line engine (implemented with the engine).
    void SetRepeat(int32_t repeatWidth, int32_t stepX);

    // ---- state, as the queue files and the operator interface read it ----
    JobHeader header;
    std::vector<uint8_t> preview;  // previewWidth x previewHeight x 3, red, green, blue
    Bitmap32 previewBitmap;        // blue, green, red, 255
    double widthMm = 0;
    double heightMm = 0;
    int32_t pixelsPerByte = 0;
    int32_t bitsPerPixel = 0;
    PrintMode printMode;  // matched record, zero when none
    uint8_t receiving = 0;
    float size = 0;  // MB of the three files, set when receiving ends
    // The operator interface reads the state, the line count and the message while the
    // receiver writes them.
    std::atomic<uint8_t> state{kJobNew};
    // The operator message ("<Incomplete job!>"): at most kJobMessageSize - 1 characters.
    std::string Message() const;
    void SetMessage(const char* text);
    int32_t matchedByLetter = 0;
    char storedName[kStoredNameSize] = {};

    uint64_t dataOffset = 0;
    int32_t bytesPerLine = 0;
    std::atomic<int32_t> linesWritten{0};
    int32_t lastPackedSize = 0;
    int32_t largestPackedLine = 0;
    int32_t lineBufferSize = 0;  // 8 x bytes per line + 10000

    ComposeState compose;

    // The print window's pieces are 2^windowShift bytes (16 MiB; tests make them small).
    static inline std::atomic<int> windowShift{24};

    // Tile buffer of (slot, tile), lineBufferSize + 100 bytes; null outside what was allocated.
    uint8_t* TileBuffer(int slot, int tile);
    int32_t TileCount() const { return tileCount_; }

  private:
    // Invariant: the message is read and written only under messageMutex_, so a reader on
    // another thread sees one whole text, whatever the receiver writes meanwhile.
    mutable std::mutex messageMutex_;
    char message_[kJobMessageSize] = {};

    void SetError(const char* text);
    void FinishReception(bool streamFailed);
    void ReleaseBuffers();
    bool ReadIndex(std::vector<LineIndexRecord>& into);

    int dataFd_ = -1;            // ".data" while receiving
    bool filesCreated_ = false;  // CreateFiles got as far as the data file
    bool writeFailed_ = false;
    std::vector<LineIndexRecord> index_;
    // Writes the coded lines collected in codeBuffer_ to the data file; false on a write error.
    bool FlushLines();
    // Codes and stores one line on this thread (lines of jobs without helpers, lines past the
    // height).
    bool StoreLine(const uint8_t* const channels[kLineChannels]);
    // Indexes and writes n lines coded into packScratch_ (line l, channel c at (l * 8 + c) *
    // bound; items lists the present ones in order, sizes their coded sizes).
    bool WriteCodedLines(const LineChannels* lines, int n, const int* items, int present,
                         const std::size_t* sizes, std::size_t bound);
    static constexpr std::size_t kFirstBatchBytes = 64u << 10;
    static constexpr std::size_t kWriteBatchBytes = 4u << 20;
    std::size_t batchBytes_ = kFirstBatchBytes;  // coded bytes collected before the next write
    std::vector<uint8_t> codeBuffer_;            // coded lines not yet written, room for one more at worst
    std::size_t codeLineBound_ = 0;              // a coded line's largest size
    std::size_t pendingBytes_ = 0;               // coded bytes in codeBuffer_
    std::size_t writtenBytes_ = 0;               // coded bytes written to the data file
    std::size_t writeBackFrom_ = 0;              // ... of which the write-back was started up to here
    void StartWriteBack();
    static constexpr int32_t kParallelPackBytes = 2048;  // narrower lines are coded on one thread
    std::unique_ptr<LinePacker> packer_;                 // while receiving wide lines
    std::unique_ptr<uint8_t[]> packScratch_;             // coded channel lines of a batch, for packer_
    std::size_t packScratchSize_ = 0;
    static constexpr int kMaxPackBatch = 32;                     // lines coded in one round of the helpers
    static constexpr std::size_t kPackScratchBytes = 16u << 20;  // ... and their coded bytes at most
    std::unique_ptr<uint8_t[]> tileBuffers_;                     // kLineSlots x tileCount_ x tileBufferSize_
    int32_t tileCount_ = 0;
    std::size_t tileBufferSize_ = 0;  // lineBufferSize + 100
    std::unique_ptr<MappedFile> dataView_;
    // The print's window over the mapped data: the pieces ahead of the line being printed are
    // mapped in before the workers need them, the pieces behind it are dropped from this
    // process, so resident memory stays bounded whatever the job's size. Moved by the workers
    // reading tile 0 (the line the print is at); one of them at a time moves it.
    static constexpr int64_t kWindowAhead = 1;
    static constexpr int64_t kWindowBehind = 1;
    static constexpr int64_t kDropBatch = 2;  // pieces dropped at once
    void FollowPrint(uint64_t offset);
    void ResetWindow();
    std::atomic<int64_t> windowPiece_{-1};
    std::mutex windowMutex_;
    uint64_t populatedTo_ = 0;  // under windowMutex_
    uint64_t droppedTo_ = 0;    // under windowMutex_
    bool newPass_ = false;      // the window went back to the start, under windowMutex_
    std::unique_ptr<SourceDump> dump_;

    friend bool OpenMemoryFile(ImageJob* job, int disk, const char* storedName, uint64_t* size);
};

// Maps "data\%s.data" read-only for printing (disk 0 = first view, again for the parity view);
// touches pages in advance up to "Settings.Printing.ImagePreload". An empty file maps nothing.
bool OpenMemoryFile(ImageJob* job, int disk, const char* storedName, uint64_t* size);
// Deletes "data\%s.data", "data\%s.index" and "source\%s.image" (missing files are no error).
bool DeleteImageFiles(const char* storedName);
// Sum of the three files' sizes; false when ".index" or ".image" is missing or empty.
bool ImageFilesSize(const char* storedName, uint64_t* bytes);
bool DataFileExists(const ImageJob* job);
