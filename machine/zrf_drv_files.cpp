// Device objects of a driver: lists, writes with alarms, comparison, and the parameter files
// (dump, load, object load).
//
// Dump line of a soft-PLC device: "0x%04X, 0x%02X, %d" then ",0x%02X" per byte; of any other
// device: "0x%4X, %2d, %d" then ",%02X" per byte; then tabs and a "//" comment. The loaders
// read the bytes at fixed columns after the length; a two-digit length moves them one column
// to the right, as the dump writes them.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frameworklib/system/zrf_sys.h"
#include "machine/zrf_drv.h"
#include "machine/zrf_machine_internal.h"

namespace {

constexpr int kDumpBytes = 16;    // bytes read per object for the dump
constexpr int kLoadBytes = 16;    // bytes a parameter line may carry
constexpr int kObjectBytes = 15;  // bytes an object line may carry
constexpr int kLineMax = 260;     // characters read per line
constexpr int kPlcKind = 8;

// Reads exactly two hex digits at text into value and returns 1. It returns 0 when a digit is
// missing or strtol stops early: "0A" gives 10, while "3G" stops at the second character and
// fails.
int HexByte(const char* text, int* value) {
    // The second character is read only when the first is not the terminator, so the read never
    // goes past the end of the string.
    char digits[3] = {text[0], text[0] != 0 ? text[1] : char(0), 0};
    char* end = nullptr;
    if (digits[0] == 0 || digits[1] == 0) return 0;
    long v = std::strtol(digits, &end, 16);
    if (end != digits + 2) return 0;
    *value = static_cast<int>(v);
    return 1;
}

// Soft-PLC objects whose dumped bytes are rescaled. An entry applies only when the index, the
// subindex and the byte count actually read all match.
struct ScaledObject {
    uint16_t index;
    uint8_t sub;
    int size;
    bool multiply;  // value * 2.5, else value / 2.5
};
constexpr ScaledObject kScaled[] = {{0x305D, 1, 2, true}, {0x305F, 1, 2, true}, {0x305D, 0x18, 4, false}};

}  // namespace

// Takes the first empty slot and returns false once all kObjectLists slots are used. Slots are
// never cleared, so readers can stop at the first empty one.
bool ZRFdrv::AddObjectList(const ZRFdrvObjectDesc* list, const char* extension) {
    for (ObjectList& l : objectLists) {
        if (l.list == nullptr) {
            l.list = list;
            l.extension = extension;
            return true;
        }
    }
    return false;
}

// Returns false without a device. When the write fails and the object appears in a registered
// list, the pending error is cleared and alarm 434 is posted with that object's comment instead. A
// failing object in no list returns false with no alarm.
bool ZRFdrv::WriteDeviceObject(int index, int subindex, int size, const void* data, const char* layout) {
    if (device == nullptr) return false;
    if (Acc.WriteSdo(device, index, subindex, size, data, layout)) return true;
    for (const ObjectList& l : objectLists) {
        if (l.list == nullptr) break;
        for (const ZRFdrvObjectDesc* d = l.list; d->index != 0; ++d) {
            if (d->index == index && d->subindex == subindex) {
                Acc.ClearError();
                PostAlarm(434, index, subindex, 0, d->comment);
                return false;
            }
        }
    }
    return false;
}

// Splits value into little-endian bytes and clamps size to 8. For example, 0x1234 with size 2
// writes bytes 34 then 12.
bool ZRFdrv::WriteDeviceValue(int index, int subindex, int size, uint64_t value, const char* layout) {
    uint8_t bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    return WriteDeviceObject(index, subindex, size > 8 ? 8 : size, bytes, layout);
}

// Stops at the first failed write and returns false; entries before it stay written. The size is
// clamped to 4 because value is an int32. restart is only ever set to true, so the caller starts
// it at false. A null list returns true.
bool ZRFdrv::WriteObjects(const ZRFdrvObjectValue* list, bool* restart) {
    for (const ZRFdrvObjectValue* e = list; e != nullptr && e->index != 0; ++e) {
        int32_t value = e->value;
        if (!WriteObject(e->index, e->subindex, e->size > 4 ? 4 : e->size, &value)) return false;
        if (e->comment != nullptr && e->comment[0] == '1' && restart != nullptr) *restart = true;
    }
    return true;
}

// read starts at a recognisable value, so a log line shows it if ReadObject leaves it unfilled.
// The result is false only when a read returns 0. The first mismatch sets *mismatch and returns
// true without checking the remaining entries.
bool ZRFdrv::CompareObjects(const ZRFdrvObjectValue* list, bool* mismatch) {
    int32_t read = 0x1FFFFFFF;
    int i = 0;
    for (const ZRFdrvObjectValue* e = list; e != nullptr && e->index != 0; ++e, ++i) {
        const int n = ReadObject(e->index, e->subindex, e->size > 4 ? 4 : e->size, &read);
        if (n == 0) {
            ZRFmcLog(logChannel,
                     "Driver:%s Compare (read error): i=%d,  list[i].id=%X, list[i].subid=%X, "
                     "list[i].value=%d,    "
                     "ValoreLetto=%d, ok=%c",
                     name, i, e->index, e->subindex, e->value, read, 'n');
            return false;
        }
        if (debugLevel >= 4)
            ZRFmcLog(logChannel,
                     "Driver:%s Compare: i=%d,  list[i].id=%X, list[i].subid=%X, list[i].value=%d,    "
                     "ValoreLetto=%d, ok=%c",
                     name, i, e->index, e->subindex, e->value, read, 'y');
        // Because expected 0 means "compare against value", a read-back of exactly 0 can only be
        // expected through value.
        const int32_t expected = e->expected != 0 ? e->expected : e->value;
        if (read != expected) {
            ZRFmcLog(
                0,
                "Driver:%s Compare (Mismatch): i=%d,  list[i].id=%X, list[i].subid=%X, list[i].value=%d,    "
                "ValoreLetto=%d, ok=%c",
                name, i, e->index, e->subindex, e->value, read, 'y');
            if (mismatch != nullptr) *mismatch = true;
            return true;
        }
    }
    return true;
}

// Writes one file "<name>.<extension>" for each run of consecutive lists that share an extension.
// When the extension changes, a new file is opened with "w", so a later list that repeats an
// earlier extension overwrites that file. Each file is committed through WriteFilterCommit when
// closed. If a file cannot be opened, the error is logged and the dump stops, leaving earlier
// files as they are.
void ZRFdrv::DumpParameters() {
    FILE* file = nullptr;
    const char* openExtension = nullptr;
    char path[64];
    auto close = [&] {
        if (file == nullptr) return;
        std::fclose(file);
        ZRFsys::WriteFilterCommit(path);
        file = nullptr;
    };
    const bool plc = device != nullptr && device->kind == kPlcKind;
    for (const ObjectList& l : objectLists) {
        if (l.list == nullptr) break;
        const char* ext = l.extension != nullptr ? l.extension : "";
        if (file == nullptr || openExtension == nullptr || std::strcmp(openExtension, ext) != 0) {
            close();
            std::snprintf(path, sizeof(path), "%s.%s", name, ext);
            file = std::fopen(path, "w");
            if (file == nullptr) {
                ZRFmcLog(logChannel, "Cannot write %s: %s", path, std::strerror(errno));
                return;
            }
            openExtension = ext;
        }
        for (const ZRFdrvObjectDesc* d = l.list; d->index != 0; ++d) {
            uint8_t bytes[kDumpBytes] = {};
            int n = 0;
            bool scaled = false;
            int32_t scaledValue = 0;
            if (plc) {
                // On the soft-PLC device, subindices 4 and 5 of 0x3022 are never dumped.
                if (d->index == 0x3022 && (d->subindex == 4 || d->subindex == 5)) continue;
                n = ReadObject(d->index, d->subindex, kDumpBytes, bytes);
                if (n > kDumpBytes) n = kDumpBytes;
                // The bytes are rewritten so the file holds the scaled value, rounded by adding
                // 0.5 before truncation. A 2-byte 100 on 0x305D sub 1 becomes 250; a 4-byte 250 on
                // 0x305D sub 0x18 becomes 100.
                for (const ScaledObject& s : kScaled) {
                    if (s.index != d->index || s.sub != d->subindex || s.size != n) continue;
                    float v = n == 2 ? static_cast<float>(static_cast<int16_t>(bytes[0] | bytes[1] << 8))
                                     : static_cast<float>(static_cast<int32_t>(
                                           bytes[0] | bytes[1] << 8 | bytes[2] << 16 | bytes[3] << 24));
                    v = s.multiply ? v * 2.5f : v / 2.5f;
                    scaledValue = static_cast<int32_t>(v + 0.5f);
                    for (int i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(scaledValue >> (8 * i));
                    scaled = true;
                }
                std::fprintf(file, "0x%04X, 0x%02X, %d", d->index, d->subindex, n);
                for (int i = 0; i < n; ++i) std::fprintf(file, ",0x%02X", bytes[i]);
            } else {
                // A negative read count is written as length 0 with "Read Error!". LoadParameters
                // skips such lines.
                if (device != nullptr) n = device->ReadSDO(d->index, d->subindex, kDumpBytes, bytes, true);
                if (n < 0) n = 0;
                if (n > kDumpBytes) n = kDumpBytes;
                std::fprintf(file, "0x%4X, %2d, %d", d->index, d->subindex, n);
                for (int i = 0; i < n; ++i) std::fprintf(file, ",%02X", bytes[i]);
            }
            // Pads so that comments roughly line up: n=0 or 1 gives 3 tabs, n=2 gives 2, n=4 gives
            // 1, and n of 7 or more gives none.
            for (int t = (9 - n) * 3 / 8; t > 0; --t) std::fputc('\t', file);
            const char* comment = d->comment != nullptr ? d->comment : "";
            if (n == 0) {
                std::fprintf(file, "// Read Error!\n");
            } else if (n == 1 || n == 2 || n == 4) {
                // One byte is shown unsigned. Two and four bytes are shown as signed little-endian
                // values.
                int32_t value = n == 1   ? bytes[0]
                                : n == 2 ? static_cast<int16_t>(bytes[0] | bytes[1] << 8)
                                         : static_cast<int32_t>(bytes[0] | bytes[1] << 8 | bytes[2] << 16 |
                                                                static_cast<uint32_t>(bytes[3]) << 24);
                if (scaled)
                    std::fprintf(file, "// %s = %d (Scaled)\n", comment, scaledValue);
                else
                    std::fprintf(file, "// %s = %d\n", comment, value);
            } else {
                std::fprintf(file, "// %s\n", comment);
            }
        }
    }
    close();
}

// Returns 2 when the file cannot be opened, 5 at the first bad line or failed write (earlier
// writes stay), and 0 otherwise. Soft-PLC dump lines do not fit the header pattern: "0x04" scans
// as 0, then the comma is missing, so the line is ignored.
int ZRFdrv::LoadParameters(const char* path, bool onlyChanged, bool* changed) {
    FILE* file = path != nullptr ? std::fopen(path, "r") : nullptr;
    if (file == nullptr) return 2;
    if (changed != nullptr) *changed = false;
    int result = 0;
    char line[kLineMax + 2];
    while (result == 0 && std::fgets(line, sizeof(line), file) != nullptr) {
        if (line[0] == '/' || line[0] == '#') continue;
        unsigned index = 0;
        int sub = 0, length = 0;
        if (std::sscanf(line, "0x%4X, %d, %d", &index, &sub, &length) != 3) continue;
        if (length == 0) continue;  // an object the dump could not read: nothing to restore
        if (length < 0 || length > kLoadBytes) {
            result = 5;  // more bytes than a parameter line may carry
            break;
        }
        uint8_t bytes[kLoadBytes] = {};
        // In the other dump form, "0x1017,  1, 2,E8,03" puts the first byte at column 14. A
        // three-digit subindex or a two-digit length shifts it one column, and each following byte
        // sits 3 columns further on.
        const int column = 14 + (sub > 99 ? 1 : 0) + (length > 9 ? 1 : 0);
        const int have = static_cast<int>(std::strlen(line));
        for (int i = 0; i < length; ++i) {
            int v = 0;
            const int at = column + 3 * i;
            if (at + 1 >= have || !HexByte(line + at, &v)) {
                result = 5;
                break;
            }
            bytes[i] = static_cast<uint8_t>(v);
        }
        if (result != 0) break;
        // Reads the current bytes first. A read of 0 counts as failure, and equal bytes skip the
        // write. *changed is set only in this mode and only when some object differs.
        if (onlyChanged) {
            uint8_t current[kLoadBytes] = {};
            if (device == nullptr ||
                device->ReadSDO(static_cast<int>(index), sub, length, current, true) == 0) {
                result = 5;
                break;
            }
            if (std::memcmp(current, bytes, length) == 0) continue;
            if (changed != nullptr) *changed = true;
        }
        // Unlike LoadObjects, this goes through WriteDeviceObject, so a failing listed object also
        // posts an alarm.
        if (!WriteDeviceObject(static_cast<int>(index), sub, length, bytes, nullptr)) result = 5;
    }
    std::fclose(file);
    return result;
}

// Same return codes as LoadParameters, but only lines starting with '0' are considered. Writes go
// through WriteObject, with no alarm. "0x" at column 8 marks the soft-PLC form: "0x3022, 0x04,
// 2,0x.." puts data at column 16.
int ZRFdrv::LoadObjects(const char* path) {
    FILE* file = path != nullptr ? std::fopen(path, "r") : nullptr;
    if (file == nullptr) return 2;
    int result = 0;
    char line[kLineMax + 2];
    while (result == 0 && std::fgets(line, sizeof(line), file) != nullptr) {
        if (line[0] != '0') continue;
        const int have = static_cast<int>(std::strlen(line));
        unsigned index = 0, hexSub = 0;
        int sub = 0, length = 0, column;
        if (have > 9 && line[8] == '0' && line[9] == 'x') {
            if (std::sscanf(line, "0x%04X, 0x%02X, %d", &index, &hexSub, &length) != 3) continue;
            sub = static_cast<int>(hexSub);
            column = 16;
        } else {
            if (std::sscanf(line, "0x%04X, %d, %d", &index, &sub, &length) != 3) continue;
            column = 14 + (sub > 99 ? 1 : 0);
        }
        if (length > 9) ++column;
        // A negative length, or a data column at or past the end of the line, fails the whole
        // load.
        if (length < 0 || column >= have) {
            result = 5;
            break;
        }
        const char* data = line + column;
        // Byte form: each byte takes 5 columns (",0x.."), with its two hex digits 2 columns after
        // the "0x".
        if (data[0] == '0' && data[1] == 'x') {
            if (length > kObjectBytes) {
                result = 5;
                break;
            }
            uint8_t bytes[kObjectBytes] = {};
            for (int i = 0; i < length; ++i) {
                int v = 0;
                const int at = column + 5 * i;
                if (at + 3 >= have || line[at] != '0' || line[at + 1] != 'x' || !HexByte(line + at + 2, &v)) {
                    result = 5;
                    break;
                }
                bytes[i] = static_cast<uint8_t>(v);
            }
            if (result == 0 && !WriteObject(static_cast<int>(index), sub, length, bytes)) result = 5;
        } else {
            // Decimal form: one number written with up to 4 bytes. For example, "2,1000" writes
            // the int32 1000 with size 2. The number must parse with both strtoll and sscanf and
            // give the same value, which rejects numbers that do not fit an int.
            int scanned = 0;
            char* end = nullptr;
            errno = 0;
            const long long parsed = std::strtoll(data, &end, 10);
            if (std::sscanf(data, "%d", &scanned) != 1 || end == data || errno != 0 ||
                parsed != static_cast<long long>(scanned) || length > 4) {
                result = 5;
                break;
            }
            int32_t number = scanned;
            if (!WriteObject(static_cast<int>(index), sub, length, &number)) result = 5;
        }
    }
    std::fclose(file);
    return result;
}
