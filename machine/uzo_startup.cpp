// Gateway boards from power-up to cyclic operation: version check and firmware download
// through the boot loader, CAN network and node set-up, mapped-in entries, function blocks,
// and the start and stop of the board threads (design notes in uzo_board.h).
//
// Every loop here is bounded: connection attempts by the manager's retry count, the downloads
// and re-scans that start the attempts again by UzoSettings::maxRestarts, the node
// configuration's status queries by UzoSettings::nodeConfigTimeoutMs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "frameworklib/app/zrf_app.h"
#include "machine/acc_dev_uzo.h"
#include "machine/uzo_board.h"
#include "machine/uzo_fb.h"
#include "machine/zrf_auto.h"
#include "machine/zrf_drv.h"
#include "machine/zrf_machine_internal.h"
#include "platform/os/clock.h"

namespace {

// The longest record line accepted, counted after a trailing CR is removed.
constexpr int kMaxLine = 250;
// The file size is checked against this 8 MiB cap before any line is read.
constexpr long kMaxFirmwareBytes = 8L * 1024 * 1024;

bool Switch(const char* text) {
    // Without an app object, no switch is set.
    return theApp != nullptr && theApp->HasSwitch(text);
}

void Show(const char* text) {
    ZRFauto::ReportProgress(text);
}

int64_t NowMs() {
    // A steady clock, so the status-poll deadline in SendNodeConfig does not move when the wall
    // clock is changed.
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Accepts letters in either case and returns -1 for anything that is not a hex digit.
int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The S-record's own check: count byte, hex digits and the one's-complement sum.
bool CheckRecord(const std::string& line, std::string* why) {
    // A record needs at least 'S', a type digit and one byte of hex digits.
    if (line.size() < 4 || line[0] != 'S' || !std::isdigit(static_cast<unsigned char>(line[1]))) {
        *why = "not an S-record";
        return false;
    }
    // After "S" and the type digit, the rest must form whole bytes.
    if ((line.size() - 2) % 2 != 0) {
        *why = "odd number of hex digits";
        return false;
    }
    std::vector<int> bytes;
    for (size_t i = 2; i < line.size(); i += 2) {
        const int hi = Hex(line[i]), lo = Hex(line[i + 1]);
        if (hi < 0 || lo < 0) {
            *why = "not a hex digit";
            return false;
        }
        bytes.push_back(hi * 16 + lo);
    }
    // The count byte counts every byte after itself. In "S1030000FC" the bytes are 03, 00, 00 and
    // FC, so the count of 3 matches.
    if (bytes[0] != static_cast<int>(bytes.size()) - 1) {
        *why = "count byte does not match the record";
        return false;
    }
    int sum = 0;
    for (size_t i = 0; i + 1 < bytes.size(); ++i) sum += bytes[i];
    // In the same example, 03+00+00 is 3, and the low byte of its complement is 0xFC, which
    // matches the last byte.
    if (((~sum) & 0xFF) != bytes.back()) {
        *why = "record sum is wrong";
        return false;
    }
    return true;
}

bool IsEndRecord(const std::string& line) {
    // Only S7 and S8 records end the file here.
    return line.size() >= 2 && line[0] == 'S' && (line[1] == '7' || line[1] == '8');
}

bool ResolveHardwareAddress(const std::string& address) {
    // A loopback address needs no ARP entry.
    if (address.rfind("127.", 0) == 0) return true;
    std::ifstream arp("/proc/net/arp");
    std::string line;
    // Looks for a kernel ARP table entry for the address with a hardware address other than all
    // zeros. The table's heading line never matches an address, and a file that cannot be opened
    // gives false.
    while (std::getline(arp, line)) {
        std::istringstream fields(line);
        std::string ip, type, flags, mac;
        fields >> ip >> type >> flags >> mac;
        if (ip == address && mac != "00:00:00:00:00:00") return true;
    }
    return false;
}

}  // namespace

static UzoFirmwareFile ReadFirmwareLines(const char* path) {
    UzoFirmwareFile f;
    if (path == nullptr || *path == 0) {
        f.error = "no firmware file";
        return f;
    }
    // The file is opened at its end, so tellg gives its size.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) {
        f.error = std::string("cannot open ") + path;
        return f;
    }
    const auto size = static_cast<long>(in.tellg());
    if (size <= 0 || size > kMaxFirmwareBytes) {
        f.error = "size " + std::to_string(size) + " outside 1-" + std::to_string(kMaxFirmwareBytes);
        return f;
    }
    in.seekg(0);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        // Lines ending in CR LF are accepted.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) {
            // An empty line is accepted only when nothing follows it.
            if (in.peek() == EOF) break;  // the file's last line end
            f.error = "line " + std::to_string(number) + " is empty";
            return f;
        }
        if (static_cast<int>(line.size()) > kMaxLine) {
            f.error = "line " + std::to_string(number) + " longer than 250 characters";
            return f;
        }
        std::string why;
        if (!CheckRecord(line, &why)) {
            f.error = "line " + std::to_string(number) + ": " + why;
            return f;
        }
        f.lines.push_back(line);
        // Records after the first end record are neither checked nor kept.
        if (IsEndRecord(line)) break;  // what follows the end record is not sent
    }
    if (f.lines.empty()) f.error = "no records";
    return f;
}

UzoFirmwareFile UZOreadFirmware(const char* path) {
    UzoFirmwareFile f = ReadFirmwareLines(path);
    if (!f.error.empty()) f.lines.clear();  // nothing of a refused file is sent
    return f;
}

// ---- start-up ----

int UZO_BOARD::Init() {
    // Returns 5 when the board runs. It returns 6 when connecting, the version query or the
    // restart budget fails, and 4 or 7 when a set-up step fails.
    const UzoSettings& cfg = UzoConfig();
    std::string cpuPath, canPath;
    // The int returned is compared against the board's versions as the update file's version, and
    // 0 is handled as no file.
    const int cpuFile = ZRFapp::FindUpdate("UZO204M", "mhx", &cpuPath);
    const int canFile = ZRFapp::FindUpdate("UZO204C", "mhx", &canPath);
    state = 1;
    // With no retry count set, 10 connection attempts are made.
    const int attempts = Acc.connectRetries > 0 ? Acc.connectRetries : 10;
    int restarts = 0;
    char title[96];
    // One budget covers the boot-loader downloads, the firmware updates and the re-scans of this
    // whole Init.
    auto restartAllowed = [&]() {
        if (++restarts <= cfg.maxRestarts) return true;
        ZRFmcLog(logChannel, "Start-up given up after %d restarts", cfg.maxRestarts);
        return false;
    };
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const int c = Connect();
        // A result of 0 waits and tries again. A result of 2 downloads the CPU firmware with start
        // code 14 and starts the attempts over.
        if (c == 0) {
            Sleep(cfg.connectPauseMs);
            continue;
        }
        if (c == 2) {
            if (!restartAllowed()) break;
            state = 3;
            std::snprintf(title, sizeof(title), "%s CPU(BL)", name);
            UpdateFirmware(title, cpuPath.c_str(), 14, 0, 0, 0);
            // Setting attempt to -1 makes the loop's ++ bring it back to 0, so the attempts count
            // again from the start. Only restartAllowed bounds this.
            attempt = -1;
            continue;
        }
        UZO_CMD r;
        if (!SendCmd(UZO_CMD::Make(UZO_GET_VERSION), &r)) {
            state = 7;
            Disconnect(false);
            return 6;
        }
        // The CPU version comes from answer bytes 4-7 and the CAN version from bytes 12-15.
        const int cpu = static_cast<int32_t>(r.Get32(4));
        const int can = static_cast<int32_t>(r.Get32(12));
        char canText[16];
        std::snprintf(canText, sizeof(canText), "%d", can);
        // The CAN number is cut to 4 characters: CPU 3 with CAN 17 shows as "UZO204 V3.17", and
        // CAN 12345 as "1234".
        canText[4] = 0;
        char version[64];
        std::snprintf(version, sizeof(version), "UZO204 V%d.%s", cpu, canText);
        if (theApp != nullptr) theApp->SetComponentVersion("FieldBus", version);

        struct Component {
            std::atomic<bool>* force;
            int version, file;
            const std::string* path;
            const char* what;
            const char* suffix;
            int startCode;
        } parts[] = {{&forceCpuUpdate, cpu, cpuFile, &cpuPath, "CPU", "CPU", 14},
                     {&forceCanUpdate, can, canFile, &canPath, "CAN", "CAN", 42}};
        bool restarted = false;
        for (const Component& p : parts) {
            const bool forced = p.force->load();
            // An update is skipped unless it is forced, or the version differs from the file's and
            // is not 9999.
            if (!forced && (p.version == 9999 || p.version == p.file)) continue;
            if (!forced && p.file == 0) {
                // No update file: the board keeps the firmware it has.
                ZRFmcLog(logChannel, "%s firmware %d: no update file, kept", p.what, p.version);
                continue;
            }
            // The budget is checked before the board is reset, so a refused restart leaves the
            // board unreset.
            if (!restartAllowed()) {
                Disconnect(false);
                state = 7;
                return 6;
            }
            ZRFmcLog(logChannel, "Update %s firmware from %d to %d", p.what, p.version, p.file);
            UZO_CMD reset = UZO_CMD::Make(UZO_RESET_BOARD);
            reset.Put32(4, static_cast<uint32_t>(-17));
            SendCmd(reset, nullptr);
            Disconnect(false);
            Sleep(cfg.resetWaitMs);
            state = 3;
            std::snprintf(title, sizeof(title), "%s %s", name, p.suffix);
            // The force flag is cleared before the download, so a forced update is tried once even
            // if the download fails.
            p.force->store(false);
            UpdateFirmware(title, p.path->c_str(), p.startCode, 0, 0, 0);
            restarted = true;
            // Only one part is updated per pass, and the other is checked again after the
            // reconnect.
            break;
        }
        if (restarted) {
            attempt = -1;
            continue;
        }

        state = 2;
        // A failed network set-up ends Init with 7, while a failed scan restarts the attempts.
        if (!ConfigureNet()) return 7;
        if (!ScanNetwork()) {
            if (!restartAllowed()) return 6;
            Disconnect(false);
            attempt = -1;
            continue;
        }
        if (!ConfigureNodes()) return 7;

        // The entries and blocks are made one at a time with the block windows' refreshes.
        std::lock_guard setup(blockSetupMutex_);
        // A board may keep its blocks and entries across connections and one may forget them:
        // the blocks made before are deleted first (a delete not answered opens the command
        // connection again, which a board may take as a new one), then the entries are sent and
        // each block's entries again under their numbers, so both kinds agree with this list
        // whatever the number of reconnects and restarts.
        if (!DeleteBlocksMadeBefore()) return 7;
        for (ACC_DEV_UZO* d : devices) {
            if (!d->enabled || d->line > 1) continue;
            d->connected = 1;
            char text[120];
            std::snprintf(text, sizeof(text), "<Initializing %s>...", d->name);
            if (Acc.progress != nullptr) Acc.progress(text);
            if (d->owner != nullptr) {
                const int result = d->owner->Init();
                if (result != 0) {
                    d->ReportInitResult(result);
                    // ReportInitResult is told first. A driver result of 400 becomes 4, and any
                    // other nonzero result becomes 7.
                    return result == 400 ? 4 : 7;
                }
            }
            // Receive PDOs are numbered from 1, and each entry's refresh is the low 16 bits of
            // refresh[k-1].
            for (int k = 1; k <= d->rxPdos; ++k) {
                const int entry = MappedInEntry(d->line, d->node, 0, k, true);
                if (entry == 0 ||
                    !SendMappedIn(entry, 1, d->line, d->node, k, 0, 14, d->refresh[k - 1] & 0xFFFF))
                    return 7;
            }
            if (ZRFdrv* o = d->owner) {
                for (int k = 0; k < o->digitalOut.count; ++k) {
                    const auto& c2 = o->digitalOut.items[k];
                    // Each digital output sets or clears one bit of its destination byte from
                    // whether its source is nonzero. Bit 3, for example, uses mask 0x08.
                    const uint8_t bit = static_cast<uint8_t>(1u << c2.bit);
                    *c2.destination = *c2.source != 0 ? (*c2.destination | bit) : (*c2.destination & ~bit);
                }
                // The analog values are copied so that the first SendPdos carries the current
                // outputs.
                for (int k = 0; k < o->analogOut.count; ++k)
                    *o->analogOut.items[k].destination = *o->analogOut.items[k].source;
            }
            d->SendPdos();
        }
        FreeStaleBlockEntries();
        // The list is copied under blocksMutex, and Create runs without it, since Create sends
        // commands and waits for their answers.
        std::vector<UZO_FB*> toMake;
        {
            std::lock_guard lock(blocksMutex);
            for (UZO_FB* b : blocks)
                if (b != nullptr) toMake.push_back(b);
        }
        // The first block that fails ends the start-up with 7, and the blocks after it are not
        // made.
        for (UZO_FB* b : toMake)
            if (!b->Create(this)) return 7;
        {
            std::lock_guard lock(blocksMutex);
            // Marks the block list as matching the board once every block is made.
            blocksStale = false;
        }
        ZRFmcLog(logChannel, "UZO_CONF_MAPPED_IN: %d entries", static_cast<int>(mappedIn.size()));
        FlushPdos();
        Sleep(cfg.settleMs);
        return 5;
    }
    // The attempts ran out without a connection.
    return 6;
}

bool UZO_BOARD::ConfigureNet() {
    UZO_CMD reinit = UZO_CMD::Make(UZO_LCAN_REINIT_ALL);
    reinit.Put8(4, 0);
    reinit.Put8(5, 3);
    if (!SendCmd(reinit, nullptr)) return false;
    UZO_CMD net = UZO_CMD::Make(UZO_LCAN_NET_CONFIG);
    net.Put8(4, (lineMask & 1) ? 1 : 0);
    net.Put8(5, (lineMask & 2) ? 1 : 0);
    // Bitrate code 1 gives 125, 2 gives 250 and 4 gives 1000, and any other value gives 500. Both
    // lines get the same rate.
    const int rate = Acc.uzoBitrate == 1 ? 125 : Acc.uzoBitrate == 2 ? 250 : Acc.uzoBitrate == 4 ? 1000 : 500;
    net.Put16(6, static_cast<uint16_t>(rate));
    net.Put16(8, static_cast<uint16_t>(rate));
    return SendCmd(net, nullptr);
}

bool UZO_BOARD::ScanNetwork() {
    // A board outside the slot range, or one without scan lists, is not scanned and counts as
    // success.
    if (number < 0 || number >= ACC::kBoards) return true;
    if (!Acc.scanListSet[number][0] && !Acc.scanListSet[number][1]) return true;
    Sleep(UzoConfig().scanWaitMs);
    for (int line = 0; line < 2; ++line) {
        if (!Acc.scanListSet[number][line] || !(lineMask & (1u << line))) continue;
        ZRFmcLog(logChannel, "Can%d network scan", line);
        const uint8_t* list = Acc.scanLists[number][line];
        // At most 17 entries are read, and 0xFF ends the list early. An entry of 0 logs a
        // separator line.
        for (int i = 0; i < 17 && list[i] != 0xFF; ++i) {
            if (list[i] == 0) {
                ZRFmcLog(logChannel, "     >------ UZO204:%d", number);
                continue;
            }
            const int index = UZOlookupIndex(number, line, list[i]);
            // An index past the lookup table counts as no device.
            ACC_DEV* d = index < ACC::kLookup ? Acc.lookup[index] : nullptr;
            if (d == nullptr || !d->enabled || d->kind != ACC_TYPE_UZO) continue;
            uint8_t type[4];
            // A nonzero ReadSdo result is logged and the scan moves on. Only a zero result leads
            // to the recovery step.
            if (ReadSdo(line, list[i], 0x1000, 0, 4, type) != 0) {
                ZRFmcLog(logChannel, "    +------ %s can_id:%d node_id:%d", d->name, line, list[i]);
                continue;
            }
            ZRFmcLog(logChannel, "    +--//-- %s can_id:%d node_id:%d", d->name, line, list[i]);
            // Recovery runs only while Acc.recovery is set. It is cleared after one recovery, and
            // the false result makes Init start the attempts over.
            if (!Acc.recovery) continue;
            std::string path;
            if (d->FindFirmware(&path) == 0) {
                Show("Recovery option not available for this device!");
                continue;
            }
            d->UpdateFirmware(nullptr);
            Acc.Disconnect();
            d->UpdateFirmware(path.c_str());
            d->ReportInitResult(1);
            Acc.recovery = 0;
            return false;
        }
        uint8_t buffer[17];
        // Node 1 is read at 0x1000, and at 0x1008 when that read returns nonzero. Both results are
        // discarded.
        if (ReadSdo(line, 1, 0x1000, 0, 4, buffer) != 0) ReadSdo(line, 1, 0x1008, 0, 17, buffer);
    }
    return true;
}

bool UZO_BOARD::ConfigureNodes() {
    return SendNodeConfig(NodeConfigCommands());
}

std::vector<UZO_CMD> UZO_BOARD::NodeConfigCommands() {
    std::vector<UZO_CMD> commands;
    const bool noGuarding = Switch("-no_guarding");
    for (ACC_DEV_UZO* d : devices) {
        if (!d->enabled || d->line > 1) continue;
        UZO_CMD c = UZO_CMD::Make(UZO_LCAN_NODE_CONFIG);
        c.Put8(4, d->line);
        c.Put8(5, d->node);
        c.Put8(6, 1);
        // The device's 8 gateway bytes fill bytes 7-14.
        std::memcpy(c.bytes + 7, d->gateway, 8);
        const bool guarding = (d->nodeOptions & 0x10) != 0, heartbeat = (d->nodeOptions & 0x20) != 0;
        // With -no_guarding only the 0x80 and 0x40 flags are set, with no timing. Otherwise
        // heartbeat wins when both option bits are set.
        if (noGuarding) {
            c.Put8(15, static_cast<uint8_t>((guarding ? 0x80 : 0) | (heartbeat ? 0x40 : 0)));
        } else if (heartbeat) {
            c.Put8(15, 0x42);
            c.Put16(22, 500);
            c.Put16(24, 1000);
            c.Put16(26, 500);
            c.Put16(28, 1000);
            c.Put8(30, 127);
        } else if (guarding) {
            c.Put8(15, 0x81);
            // The guard time and life time factor come from the manager, cut to 16 and 8 bits.
            c.Put16(16, static_cast<uint16_t>(Acc.guardTime));
            c.Put8(20, static_cast<uint8_t>(Acc.lifeTimeFactor));
        }
        commands.push_back(c);
    }
    return commands;
}

bool UZO_BOARD::SendNodeConfig(const std::vector<UZO_CMD>& commands) {
    const UzoSettings& cfg = UzoConfig();
    for (const UZO_CMD& c : commands)
        if (!SendCmd(c, nullptr)) return false;
    // With neither line enabled there is no config-done command and no status polling.
    if ((lineMask & 3) == 0) return true;
    if (!SendCmd(UZO_CMD::Make(UZO_LCAN_CONFIG_DONE), nullptr)) return false;
    const int64_t deadline = NowMs() + cfg.nodeConfigTimeoutMs;
    while (NowMs() < deadline) {
        UZO_CMD r;
        if (!SendCmd(UZO_CMD::Make(UZO_LCAN_GET_STATUS), &r)) return false;
        // Status byte 1 decides the outcome: 0 or 3 succeed, 1 or 8 fail, and 2 waits
        // statusPollMs. Any other value waits 10 ms before the next query.
        switch (r.bytes[1]) {
            case 0:
                ZRFmcLog(logChannel, "UZO_LCAN_GET_STATUS=UZO_LCAN_STATUS_OK");
                return true;
            case 3:
                ZRFmcLog(logChannel, "UZO_LCAN_GET_STATUS=UZO_LCAN_STATUS_READY");
                return true;
            case 1:
                ZRFmcLog(logChannel, "UZO_LCAN_GET_STATUS=UZO_LCAN_STATUS_ERR");
                return false;
            case 8:
                ZRFmcLog(logChannel, "UZO_LCAN_GET_STATUS=UZO_LCAN_STATUS_CRITICAL_ERROR");
                return false;
            case 2:
                ZRFmcLog(logChannel, "UZO_LCAN_GET_STATUS=UZO_LCAN_STATUS_INIT");
                Sleep(cfg.statusPollMs);
                break;
            default:
                platform::sleep_ms(10);
        }
    }
    ZRFmcLog(logChannel, "UZO_LCAN_GET_STATUS: no decision within %d ms", cfg.nodeConfigTimeoutMs);
    return false;
}

// ---- firmware download ----

bool UZO_BOARD::UpdateFirmware(const char* title, const char* file, int startCode, int line, int node,
                               int mode) {
    const UzoSettings& cfg = UzoConfig();
    char text[160];
    // The whole file is read and checked before anything goes to the board, so a refused file
    // leaves the board untouched.
    const UzoFirmwareFile f = UZOreadFirmware(file);
    if (!f.error.empty()) {
        ZRFmcLog(logChannel, "UZO UpdateFirmware: %s refused: %s", file != nullptr ? file : "",
                 f.error.c_str());
        std::snprintf(text, sizeof(text), "%s update failed! Restarting...", title);
        Show(text);
        ZRFmcLog(logChannel, "UZO UpdateFirmware: failed!");
        return false;
    }
    std::snprintf(text, sizeof(text), "Updating %s...", title);
    Show(text);
    // A second attempt is made only when the first timed out waiting for the start answer.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        // Up to 5 ARP checks are made, and the download goes ahead even when all of them fail.
        for (int t = 0; t < 5; ++t) {
            if (ResolveHardwareAddress(Address())) break;
            ZRFmcLog(logChannel, "UZO UpdateFirmware: SendARP failed (%d)", t + 1);
            Sleep(cfg.arpPauseMs);
        }
        bool retry = false;
        if (DownloadAttempt(f, title, startCode, line, node, mode, &retry)) {
            std::snprintf(text, sizeof(text), "%s updated. Restarting...", title);
            Show(text);
            Sleep(cfg.restartWaitMs);
            return true;
        }
        if (!retry) break;
        ZRFmcLog(logChannel, "UZO UpdateFirmware: retry %d", attempt);
    }
    std::snprintf(text, sizeof(text), "%s update failed! Restarting...", title);
    Show(text);
    ZRFmcLog(logChannel, "UZO UpdateFirmware: failed!");
    return false;
}

bool UZO_BOARD::DownloadAttempt(const UzoFirmwareFile& f, const char* title, int startCode, int line,
                                int node, int mode, bool* retry) {
    const UzoSettings& cfg = UzoConfig();
    *retry = false;
    ZRFmcLog(logChannel, "UZO UpdateFirmware: socket");
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        Acc.SetError(2, 441, number, errno, 0, nullptr);
        return false;
    }
    struct Closer {
        int fd;
        // Closes the socket on every return from this method.
        ~Closer() { close(fd); }
    } closer{s};
    ZRFmcLog(logChannel, "UZO UpdateFirmware: connect");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(cfg.eventPort);
    // The same timeout covers receive and send; 2500 ms becomes 2 s and 500000 µs.
    timeval tv{cfg.downloadTimeoutMs / 1000, (cfg.downloadTimeoutMs % 1000) * 1000};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    if (inet_pton(AF_INET, Address().c_str(), &addr.sin_addr) != 1 ||
        connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        Acc.SetError(2, 441, number, errno, 0, nullptr);
        return false;
    }
    const int lines = static_cast<int>(f.lines.size());
    UZO_CMD start = UZO_CMD::Make(startCode);
    // The start command carries the line count, and start code 48 adds line, node and mode in
    // bytes 8-10.
    start.Put32(4, static_cast<uint32_t>(lines));
    if (startCode == 48) {
        start.Put8(8, static_cast<uint8_t>(line));
        start.Put8(9, static_cast<uint8_t>(node));
        start.Put8(10, static_cast<uint8_t>(mode));
    }
    ZRFmcLog(logChannel, "UZO UpdateFirmware: write");
    // Commands and their answers are always 64 bytes.
    if (!SendRaw(s, start.bytes, 64)) return false;
    ZRFmcLog(logChannel, "UZO UpdateFirmware: read");
    UZO_CMD answer;
    bool timedOut = false;
    if (!ReadExact(s, answer.bytes, 64, &timedOut)) {
        if (timedOut) {
            ZRFmcLog(logChannel, "Read timeout");
            *retry = true;
        }
        return false;
    }
    // Only an answer byte of 1 accepts the download.
    if (answer.bytes[0] != 1) {
        ZRFmcLog(logChannel, "UZO UpdateFirmware: start refused (%d)", answer.bytes[0]);
        return false;
    }
    ZRFmcLog(logChannel, "UZO UpdateFirmware: sending data...");
    // Blocks hold 10 lines, or 9 when the line count is a multiple of 10. So 25 lines go out as
    // 10+10+5 and 30 lines as 9+9+9+3.
    const int perBlock = lines % 10 == 0 ? 9 : 10;
    uint32_t sum = 0;
    int sent = 0;
    std::vector<uint8_t> block, echo;
    char text[160];
    while (sent < lines) {
        const int count = std::min(perBlock, lines - sent);
        // A block is its line count in one byte, followed by each line with CR LF.
        block.assign(1, static_cast<uint8_t>(count));
        for (int i = 0; i < count; ++i) {
            const std::string& l = f.lines[static_cast<size_t>(sent + i)];
            block.insert(block.end(), l.begin(), l.end());
            block.push_back('\r');
            block.push_back('\n');
        }
        const bool last = sent + count == lines;
        if (!SendRaw(s, block.data(), static_cast<int>(block.size()))) return false;
        echo.assign(block.size(), 0);
        if (!ReadExact(s, echo.data(), static_cast<int>(echo.size()), &timedOut)) {
            ZRFmcLog(logChannel, "UZO UpdateFirmware: no echo of block at line %d%s", sent + 1,
                     timedOut ? " (timeout)" : "");
            return false;
        }
        // The board echoes each block. The first byte is the count, or 0xFE for the last block,
        // and every other byte must match what was sent.
        const uint8_t expected = last ? 0xFE : static_cast<uint8_t>(count);
        if (echo[0] != expected || !std::equal(echo.begin() + 1, echo.end(), block.begin() + 1)) {
            ZRFmcLog(logChannel, "UZO UpdateFirmware: echo of block at line %d differs", sent + 1);
            return false;
        }
        // The sum wraps at 2^32 and includes the count bytes and the CR LF pairs. It goes to the
        // board in the end command.
        for (uint8_t b : block) sum += b;  // the count byte and the lines' bytes
        sent += count;
        // Progress counts lines sent; after the first 10 of 25 lines it shows 40%.
        std::snprintf(text, sizeof(text), "Updating %s... %d%%", title, sent * 100 / lines);
        Show(text);
    }
    // A download begun with start code 14 ends with command 37, and any other start code ends with
    // 43.
    UZO_CMD end = UZO_CMD::Make(startCode == 14 ? 37 : 43);
    end.Put32(4, sum);
    if (!SendRaw(s, end.bytes, 64)) return false;
    if (!ReadExact(s, answer.bytes, 64, &timedOut) || answer.bytes[0] != 1) {
        ZRFmcLog(logChannel, "UZO UpdateFirmware: end refused");
        return false;
    }
    return true;
}

// ---- the manager's start and stop of all boards ----

bool ACC::ConnectUzo() {
    // A recovery download disconnects the field bus from inside a board's start-up, which
    // empties the list: the start-up walks its own copy.
    std::vector<UZO_BOARD*> list;
    for (UZO_BOARD* b : boards)
        if (b != nullptr) list.push_back(b);
    boardsInUse = list;
    // Boards start in slot order, and the first failure stops the rest.
    for (UZO_BOARD* b : list) {
        const int result = b->Init();
        if (result == 5) continue;
        // Whatever stopped the start-up is said, and the connect never fails without an error.
        ZRFmcLog(b->logChannel, "Start-up failed (%d)", result);
        // An error set during the start-up is kept. Otherwise a result of 6 reports 441 and any
        // other result 443.
        if (ErrorCode() == 0) SetError(2, result == 6 ? 441 : 443, b->number, 0, 0, nullptr);
        return false;
    }
    boardsInUse = list;
    // The heartbeat runs unless either switch is given.
    const bool heartbeat = !Switch("-no_watchdog") && !Switch("-no_heartbeat");
    for (UZO_BOARD* b : boardsInUse) {
        // A board without a command socket gets no run timeout and no threads.
        if (b->commandSocket < 0) continue;
        b->SetCommandTimeoutForRun();
        // The deadline is in place before the first read: a read begun without it would
        // never see a board that falls silent.
        if (heartbeat)
            b->SetEventTimeout();
        else
            b->SetPacketDeadline();
        // The threads start only once their read timeout is in place.
        b->StartCallbackThread();
        if (heartbeat) b->StartHeartbeatThread();
        b->StartRestoreThread();
    }
    // Boards are made operational only after every board's threads have started.
    for (UZO_BOARD* b : boardsInUse) b->SetOperational();
    return true;
}

bool ACC::DisconnectUzo() {
    // Stops in this order: the restore threads, the other threads, the heartbeat threads, each
    // disconnect, and then the wait for the callback threads.
    for (UZO_BOARD* b : boardsInUse) b->StopRestoreThread();
    for (UZO_BOARD* b : boardsInUse) b->StopThreads();
    for (UZO_BOARD* b : boardsInUse) {
        b->heartbeatRunning = 0;
        b->WaitHeartbeatThread();
    }
    for (UZO_BOARD* b : boardsInUse) b->Disconnect(true);
    for (UZO_BOARD* b : boardsInUse) b->WaitCallbackThread();
    boardsInUse.clear();
    return true;
}
