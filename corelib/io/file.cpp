/*
 * Routes every file operation through a platform object: a test override when one is set,
 * otherwise the process-wide platform instance. Opening turns the mode bits into C runtime mode
 * text, closing any stream held before. Reads and writes are split into calls of at most kChunk
 * bytes and stop at the first short one. Each operation returns zero, false or true without
 * touching the platform when no stream is open.
 */
#include "corelib/io/file.h"

#include <boost/filesystem/operations.hpp>

#include "corelib/system/platform_manager.h"
#include "corelib/text/text.h"
#include "platform/os/paths.h"

namespace zr::io {

namespace {

// Set by set_file_platform; while null, file_platform falls back to the process-wide platform.
system::IPlatform* g_override = nullptr;

bool path_exists(const std::string& narrowPath) {
    boost::system::error_code ec;
    return boost::filesystem::exists(platform::native_path(narrowPath), ec);
}

std::string to_narrow(const std::string& path) {
    return path;
}
// Used only for the existence check, which takes a narrow path; the wide path goes through the
// ANSI conversion.
std::string to_narrow(const std::wstring& path) {
    return text::wide_to_ansi(path.c_str(), -1);
}

// Gives the mode text the same character type as the path, so the matching openFile overload is
// chosen.
std::wstring mode_for(const std::wstring&, const std::string& mode) {
    return text::ansi_to_wide(mode);
}
std::string mode_for(const std::string&, const std::string& mode) {
    return mode;
}

}  // namespace

system::IPlatform* set_file_platform(system::IPlatform* platform) {
    system::IPlatform* old = g_override;
    g_override = platform;
    return old;
}

system::IPlatform* file_platform() {
    if (g_override) return g_override;
    return system::PlatformManager::instance();
}

File::File(const std::string& path, uint32_t mode) {
    open(path, mode);
}

File::~File() {
    close();
}

// Bits 1 and 2 choose the base text, then "t" or "b" is added. For example,
// READ|WRITE|TRUNCATE|TEXT (27) gives "w+t", and WRITE|APPEND gives "ab". With neither READ nor
// WRITE set, the empty text makes openWith refuse.
std::string File::modeText(uint32_t mode) {
    std::string text;
    const bool append = (mode & APPEND) != 0;
    switch (mode & 3) {
        case READ:
            text = "r";
            break;
        case WRITE:
            text = append ? "a" : "w";
            break;
        case READ | WRITE:
            // Reading and writing keeps what the file holds unless truncation is asked for.
            text = append ? "a+" : ((mode & TRUNCATE) ? "w+" : "r+");
            break;
        default:
            return text;
    }
    text += (mode & TEXT) ? "t" : "b";
    return text;
}

bool File::close() {
    if (!stream_) return true;
    system::IPlatform* p = file_platform();
    // Without a platform the stream is closed with fclose; stream_ is cleared even when closing
    // failed.
    const bool ok = p ? p->closeFile(stream_) : std::fclose(stream_) == 0;
    stream_ = nullptr;
    return ok;
}

template <typename Path>
bool File::openWith(const Path& path, uint32_t mode) {
    // Closes first, so a failed open leaves the File closed rather than on its previous file.
    close();
    std::string text = modeText(mode);
    if (text.empty()) return false;
    system::IPlatform* p = file_platform();
    if (!p) return false;
    // "r+" needs the file to be there; a missing one is created as before.
    if (text[0] == 'r' && text.size() > 1 && text[1] == '+' && !path_exists(to_narrow(path))) text[0] = 'w';
    stream_ = p->openFile(path, mode_for(path, text));
    return stream_ != nullptr;
}

bool File::open(const std::wstring& path, uint32_t mode) {
    return openWith(path, mode);
}
bool File::open(const std::string& path, uint32_t mode) {
    return openWith(path, mode);
}

uint32_t File::read(void* buffer, uint32_t size) {
    system::IPlatform* p = file_platform();
    if (!stream_ || !p || size == 0) return 0;
    auto* out = static_cast<uint8_t*>(buffer);
    uint32_t total = 0;
    while (total < size) {
        // A 2.5 MiB request becomes calls of 1 MiB, 1 MiB and 0.5 MiB; a short call (end of file
        // or error) ends the loop, and total counts only the bytes actually read.
        const uint32_t chunk = std::min(size - total, kChunk);
        const auto n = static_cast<uint32_t>(p->readFile(stream_, out + total, chunk));
        total += n;
        if (n != chunk) break;
    }
    return total;
}

uint32_t File::write(const void* data, uint32_t size) {
    system::IPlatform* p = file_platform();
    if (!stream_ || !p || size == 0) return 0;
    const auto* in = static_cast<const uint8_t*>(data);
    uint32_t total = 0;
    while (total < size) {
        const uint32_t chunk = std::min(size - total, kChunk);
        // Same chunking as read; the returned total is less than size when a chunk came up short.
        const auto n = static_cast<uint32_t>(p->writeFile(stream_, in + total, chunk));
        total += n;
        if (n != chunk) break;
    }
    return total;
}

bool File::seek(int64_t offset, int origin) {
    system::IPlatform* p = file_platform();
    if (!stream_ || !p) return false;
    // Any origin other than 1 or 2 counts from the start.
    const int32_t o = (origin == 1) ? SEEK_CUR : (origin == 2) ? SEEK_END : SEEK_SET;
    return p->seekFile(stream_, offset, o);
}

int64_t File::tell() {
    system::IPlatform* p = file_platform();
    // Without a stream or platform this yields 0, the same value as the start of a file.
    if (!stream_ || !p) return 0;
    return p->tellFile(stream_);
}

int64_t File::size() {
    if (!stream_) return 0;
    // Moves to the end to measure the file, then seeks back to the saved position, so callers see
    // no move.
    const int64_t pos = tell();
    seekEnd();
    const int64_t result = tell();
    seek(pos, 0);
    return result;
}

bool File::flush() {
    system::IPlatform* p = file_platform();
    if (!stream_ || !p) return false;
    return p->flushFile(stream_);
}

bool File::writeBOM(uint32_t encoding) {
    static const uint8_t utf8[] = {0xEF, 0xBB, 0xBF};
    static const uint8_t utf16[] = {0xFF, 0xFE};
    const uint8_t* mark = nullptr;
    uint32_t count = 0;
    if (encoding == 0) {
        mark = utf8;
        count = sizeof utf8;
    } else if (encoding == 1) {
        mark = utf16;
        count = sizeof utf16;
    } else {
        return false;
    }
    bool ok = true;
    // ok is tested after the write, so every byte is still attempted after an earlier failure.
    for (uint32_t i = 0; i < count; ++i) ok = write(mark + i, 1) == 1 && ok;
    return ok;
}

bool File::eof() {
    system::IPlatform* p = file_platform();
    if (!stream_ || !p) return true;
    return p->endOfFile(stream_);
}

bool File::stat(boost::posix_time::ptime* created, boost::posix_time::ptime* modified,
                boost::posix_time::ptime* accessed) {
    system::IPlatform* p = file_platform();
    if (!stream_ || !p) return false;
    return p->statFile(stream_, created, modified, accessed);
}

bool File::stat(const std::string& path, boost::posix_time::ptime* created,
                boost::posix_time::ptime* modified, boost::posix_time::ptime* accessed) {
    // Opens the path read-only just to query it; a file that cannot be opened for reading yields
    // false.
    File f;
    if (!f.open(path, READ)) return false;
    const bool ok = f.stat(created, modified, accessed);
    f.close();
    return ok;
}

}  // namespace zr::io
