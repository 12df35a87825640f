// Gateway-board function blocks and the formula compiler (design notes in uzo_fb.h).
#include "machine/uzo_fb.h"

#include <strings.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "machine/acc.h"
#include "machine/uzo_board.h"
#include "machine/zrf_machine_internal.h"

namespace {

// Each row is {pdo, direction, low-word name, high-word name}. The all-zero row ends the table,
// and FindSignal, LinkInput, LinkOutput and Create stop their walks at a pdo of 0. Here every
// input sits in PDOs 1 to 4 and the result is the low word of output PDO 1.
const UZO_FB_SIGNAL kSelectorSignals[] = {{1, 0, "index", "offset"},     {2, 0, "value[0]", "value[1]"},
                                          {3, 0, "value[2]", "value[3]"}, {4, 0, "value[4]", "value[5]"},
                                          {1, 1, "result", nullptr},      {0, 0, nullptr, nullptr}};
// The alert row has direction 2, so Create takes PDO 2 as this kind's alarm PDO.
const UZO_FB_SIGNAL kDeltaSignals[] = {{1, 0, "value1", "value2"},       {2, 0, "min_threshold", "max_threshold"},
                                       {3, 0, "min_clamp", "max_clamp"}, {1, 1, "result", nullptr},
                                       {2, 2, "alert", "alert_delta"},   {0, 0, nullptr, nullptr}};
// The first direction-2 row is PDO 4, so Create sets alarmPdo to 4 for PID blocks.
const UZO_FB_SIGNAL kPidSignals[] = {{1, 0, "value", "enable"}, {2, 0, "set_point", "ffwd"}, {3, 0, "kp", "ki"},
                                     {4, 0, "kd", "kff"},       {1, 1, "result", "error"},   {2, 1, "p", "i"},
                                     {3, 1, "d", "f"},          {4, 2, "alert", nullptr},    {0, 0, nullptr, nullptr}};
// This table has no direction-2 row, so alarmPdo stays 0 and the alarm report falls back to PDO 15
// with its last argument 0.
const UZO_FB_SIGNAL kComputeSignals[] = {{1, 0, "v1", "v2"}, {2, 0, "v3", "v4"}, {3, 0, "v5", "v6"},
                                         {4, 0, "v7", "v8"}, {1, 1, "r1", "r2"}, {2, 1, "r3", "r4"},
                                         {3, 1, "r5", "r6"}, {4, 1, "r7", "r8"}, {0, 0, nullptr, nullptr}};

// The names are in parameter index order, and the nullptr ends the list. The 11 names match the
// parameterCount of 11 set in the DELTA constructor.
const char* const kDeltaParameters[] = {"value1_mul", "value1_div",    "value2_mul",    "value2_div",
                                        "result_mul", "result_div",    "IN_RANGE",      "BELOW_MIN",
                                        "ABOVE_MAX",  "check_min_th.", "check_max_th.", nullptr};
// There are 15 entries before the nullptr, matching parameterCount 15, and the last two have empty
// names. Index 0 (setp_is_int) decides how set_point is stored; Prepare and both SetSetPoint
// overloads read it.
const char* const kPidParameters[] = {"setp_is_int", "min_i",      "max_i",        "value_mul",     "value_div",
                                      "ffwd_mul",    "ffwd_div",   "result_mul",   "result_div",    "update_timer",
                                      "check_timeout", "check_range", "dead_band", "",              "",
                                      nullptr};
// These are the names of computed[0] to computed[2] in that order, all filled in by
// UZO_FB_PID::Prepare.
const char* const kPidComputed[] = {"result scaled", "value scaled", "ffwd scaled", nullptr};
const char* const kComputeParameters[] = {"p1", "p2", "p3", "p4", "p5", "p6", "p7", "p8", nullptr};

// Copies a float's bit pattern into an int32 with memcpy, which avoids aliasing rules. Float
// values can then sit in the int32 parameter and image words.
int32_t FloatBits(float f) {
    int32_t v;
    std::memcpy(&v, &f, sizeof(v));
    return v;
}
// The inverse of FloatBits: reads an int32 word back as the float whose bits it holds.
float BitsFloat(int32_t v) {
    float f;
    std::memcpy(&f, &v, sizeof(f));
    return f;
}

// Fields of a signal descriptor.
struct Signal {
    // Bit layout of a descriptor: bit 0 is the direction, bits 1-3 the line, 4-9 the node, 10-13
    // the PDO, 14-20 the bit offset and 21-26 the width. FindSignal builds its descriptors in
    // exactly this layout.
    uint32_t direction, line, node, pdo, bit, width;
    explicit Signal(uint32_t a)
        : direction(a & 1),
          line((a >> 1) & 7),
          node((a >> 4) & 63),
          pdo((a >> 10) & 15),
          bit((a >> 14) & 127),
          width((a >> 21) & 63) {}
    // Returns which 32-bit word of the PDO the bit offset falls in. A bit of 32 gives word 1 and a
    // bit of 0 gives word 0.
    uint32_t Word() const { return (bit >> 5) & 3; }
};

// Gives a non-negative remainder for the 10-bit address fields. C++ % keeps the sign of v, so -8 %
// 1024 is -8, and adding 1024 before reducing again gives 1016. Without this, a node or block
// number of 0 would make (x-1)*8 negative and spill into the upper bits.
uint32_t Mod1024(int64_t v) {
    return static_cast<uint32_t>(((v % 1024) + 1024) % 1024);
}

}  // namespace

// ---- kinds ----

UZO_FB_SELECTOR::UZO_FB_SELECTOR() {
    kind = SELECTOR;
    // SendInputs sends as many input PDOs as inputPdoCount says, so all four selector inputs go
    // out.
    inputPdoCount = 4;
    parameterCount = 0;
    signals = kSelectorSignals;
}

UZO_FB_DELTA::UZO_FB_DELTA() {
    kind = DELTA;
    inputPdoCount = 3;
    parameterCount = 11;
    signals = kDeltaSignals;
    parameterNames = kDeltaParameters;
    // The defaults follow kDeltaParameters: every mul and div is 1, IN_RANGE is 0, BELOW_MIN is
    // -1, ABOVE_MAX is 1, and both checks are off.
    static const int32_t kDefaults[11] = {1, 1, 1, 1, 1, 1, 0, -1, 1, 0, 0};
    std::memcpy(parameters, kDefaults, sizeof(kDefaults));
    // The clamps start at INT32_MIN and INT32_MAX, so no result is clamped until they are set.
    inputs[2][0] = static_cast<int32_t>(0x80000000u);  // min_clamp
    inputs[2][1] = 2147483647;                         // max_clamp
}

UZO_FB_PID::UZO_FB_PID() {
    kind = PID;
    inputPdoCount = 4;
    parameterCount = 15;
    signals = kPidSignals;
    parameterNames = kPidParameters;
    computedNames = kPidComputed;
    // The defaults follow kPidParameters. setp_is_int is 0, so set_point is held as a float. min_i
    // and max_i are -100 and 100 as float bits. Every scaling pair is 1/1, update_timer is 1, both
    // checks are 0, and dead_band is 0.0. The two unnamed entries are 1.
    const int32_t defaults[15] = {0, FloatBits(-100.0f), FloatBits(100.0f), 1, 1, 1, 1, 1, 1, 1, 0, 0,
                                  FloatBits(0.0f), 1, 1};
    std::memcpy(parameters, defaults, sizeof(defaults));
    // floatFlags is indexed 0-7 for input words, 8-15 for output words, 16-31 for parameters and
    // 32-39 for computed values. Input words 4-7 (PDOs 3 and 4) are kp, ki, kd and kff.
    for (int w : {4, 5, 6, 7}) floatFlags[w] = 1;              // kp, ki, kd, kff
    // Output words 9-13 run from the high word of PDO 1 (error) through p, i and d to the low word
    // of PDO 4 (f).
    for (int w : {1, 2, 3, 4, 5}) floatFlags[8 + w] = 1;       // error, p, i, d, f
    // Parameters 1, 2 and 12 are min_i, max_i and dead_band.
    for (int p : {1, 2, 12}) floatFlags[16 + p] = 1;           // min_i, max_i, dead_band
    for (int c : {0, 1, 2}) floatFlags[32 + c] = 1;            // computed values
    // set_point is input word 2, the low word of PDO 2. Prepare recomputes this flag from
    // setp_is_int.
    floatFlags[2] = 1;                                         // set_point (setp_is_int is 0)
}

void UZO_FB_PID::Prepare() {
    // Keeps the set_point flag in step with setp_is_int, since that parameter may have changed
    // since construction.
    floatFlags[2] = parameters[0] == 0 ? 1 : 0;
    // "result scaled" is the sum of output words 2-5 (p, i, d and f), each read as a float.
    computed[0] = BitsFloat(OutputWord(2)) + BitsFloat(OutputWord(3)) + BitsFloat(OutputWord(4)) +
                  BitsFloat(OutputWord(5));
    // A div of 0 gives 0 instead of dividing by zero. For example, mul 2, value 150 and div 3 give
    // 100.0.
    auto scaled = [](int32_t mul, int32_t value, int32_t div) {
        return div == 0 ? 0.0f : static_cast<float>(mul) * static_cast<float>(value) / static_cast<float>(div);
    };
    // The value word (input word 0) and the ffwd word (input word 3) are read as integers and
    // scaled by their mul/div parameters, indexes 3/4 and 5/6.
    computed[1] = scaled(parameters[3], InputWord(0), parameters[4]);
    computed[2] = scaled(parameters[5], InputWord(3), parameters[6]);
}

void UZO_FB_PID::SetSetPoint(int32_t value) {
    // When setp_is_int is nonzero the integer is stored as is. Otherwise it is converted, so 5 is
    // stored as the bits of 5.0f.
    SetInputWord(2, parameters[0] != 0 ? value : FloatBits(static_cast<float>(value)));
}

void UZO_FB_PID::SetSetPoint(float value) {
    // In integer mode the float is truncated toward zero, so 2.7f is stored as 2.
    SetInputWord(2, parameters[0] != 0 ? static_cast<int32_t>(value) : FloatBits(value));
}

UZO_FB_COMPUTE::UZO_FB_COMPUTE() {
    kind = COMPUTE;
    inputPdoCount = 4;
    parameterCount = 8;
    signals = kComputeSignals;
    parameterNames = kComputeParameters;
}

// ---- the base ----

namespace {
// The atomic counter gives every block a distinct serial even when blocks are made on different
// threads. The first serial is 1.
std::atomic<uint64_t> g_blockSerial{0};
}  // namespace

UZO_FB::UZO_FB() : serial(++g_blockSerial) {}

UZO_FB::~UZO_FB() {
    Leave();
}

void UZO_FB::Leave() {
    std::lock_guard life(ZRFmcLifeLock());  // its board cannot be released meanwhile
    if (board == nullptr) return;
    std::unique_lock lock(board->blocksMutex);
    // The board's restore thread may be making it again: it is left once that is done.
    board->blockMade.wait(lock, [this] { return board->making != this; });
    // The slot is set to null rather than erased, so every other block keeps its list position.
    // Init skips the null slots.
    for (UZO_FB*& b : board->blocks)
        if (b == this) b = nullptr;
    // board is cleared last. The derived destructor's Leave runs first, and the base destructor's
    // second Leave then returns at the null check.
    board = nullptr;
}

bool UZO_FB::Attach(ACC* manager, int boardIndex, const char* blockName) {
    // The name is copied before any check, so it is set even when Attach fails. snprintf cuts it
    // to 31 characters plus the terminator.
    std::snprintf(name, sizeof(name), "%s", blockName != nullptr ? blockName : "");
    std::lock_guard life(ZRFmcLifeLock());
    if (manager == nullptr || boardIndex < 0 || boardIndex >= ACC::kBoards ||
        manager->boards[boardIndex] == nullptr)
        return false;
    board = manager->boards[boardIndex];
    std::lock_guard lock(board->blocksMutex);
    // Resetting both report ids to 0 makes Create ask MapInAt for new entries on this board.
    outputReportId = alarmReportId = 0;  // entries of another board's list
    board->blocks.push_back(this);
    // The block's 1-based list position serves as its number until Create replaces it with the
    // number the board answers.
    blockNumber = static_cast<int32_t>(board->blocks.size());
    return true;
}

namespace {

// The image words are shared with the board's callback thread: each is loaded and stored
// whole (a PDO's two words may be seen from different packets).
int32_t LoadWord(const int32_t& w) {
    // Relaxed order: the load is whole, but it gives no ordering against other memory.
    return std::atomic_ref<const int32_t>(w).load(std::memory_order_relaxed);
}
void StoreWord(int32_t& w, int32_t v) {
    std::atomic_ref<int32_t>(w).store(v, std::memory_order_relaxed);
}
// Word 0 fills bits 0-31 and word 1 fills bits 32-63. These are two separate loads.
uint64_t LoadPdo(const int32_t (&words)[2]) {
    return static_cast<uint32_t>(LoadWord(words[0])) |
           static_cast<uint64_t>(static_cast<uint32_t>(LoadWord(words[1]))) << 32;
}
void StorePdo(int32_t (&words)[2], uint64_t v) {
    StoreWord(words[0], static_cast<int32_t>(static_cast<uint32_t>(v)));
    StoreWord(words[1], static_cast<int32_t>(static_cast<uint32_t>(v >> 32)));
}

}  // namespace

// The i & 3 keeps the index in 0-3, so an index of 5 reads PDO 2 rather than memory past the
// array.
uint64_t UZO_FB::Input(int i) const {
    return LoadPdo(inputs[i & 3]);
}
uint64_t UZO_FB::Output(int i) const {
    return LoadPdo(outputs[i & 3]);
}
void UZO_FB::SetInput(int i, uint64_t value) {
    StorePdo(inputs[i & 3], value);
}
void UZO_FB::SetInputWord(int word, int32_t value) {
    // word / 2 picks the PDO and word % 2 picks the low or high word, so word 5 is the high word
    // of PDO 3. Indexes outside 0-7 are ignored.
    if (word >= 0 && word < 8) StoreWord(inputs[word / 2][word % 2], value);
}
int32_t UZO_FB::InputWord(int word) const {
    // An out-of-range word reads as 0.
    return word >= 0 && word < 8 ? LoadWord(inputs[word / 2][word % 2]) : 0;
}
int32_t UZO_FB::OutputWord(int word) const {
    return word >= 0 && word < 8 ? LoadWord(outputs[word / 2][word % 2]) : 0;
}

void UZO_FB::TakeWord(bool input, int i, uint64_t value) {
    if (i < 0 || i > 3) return;
    // The output image belongs wholly to the board, so both words are stored without masking.
    if (!input) {
        StorePdo(outputs[i], value);
        return;
    }
    // Only the linked words are the board's; the others belong to the program and are left
    // untouched, so a word the loop sets at the same time is never written back stale.
    for (int w = 0; w < 2; ++w) {
        // Word 0 uses the low half of the PDO's link mask and word 1 the high half.
        const auto mask = static_cast<uint32_t>(linkMasks[i] >> (32 * w));
        if (mask == 0) continue;
        int32_t& word = inputs[i][w];
        const auto bits = static_cast<uint32_t>(value >> (32 * w));
        // A full mask replaces the word without reading it. A partial mask keeps the word's
        // current bits outside the mask.
        const uint32_t kept = mask == 0xFFFFFFFFu ? 0 : static_cast<uint32_t>(LoadWord(word)) & ~mask;
        StoreWord(word, static_cast<int32_t>(kept | (bits & mask)));
    }
}

uint32_t UZO_FB::FindSignal(const char* signal) const {
    if (signals == nullptr || signal == nullptr) return 0;
    for (const UZO_FB_SIGNAL* s = signals; s->pdo != 0; ++s) {
        const bool low = s->low != nullptr && strcasecmp(s->low, signal) == 0;
        // When a name matches a row's low word, that match wins over its high word.
        const bool high = !low && s->high != nullptr && strcasecmp(s->high, signal) == 0;
        if (!low && !high) continue;
        return (s->direction == 1 ? 1u : 0u) | 5u << 1 | (static_cast<uint32_t>(blockNumber) & 63) << 4 |
               static_cast<uint32_t>((s->pdo - 1) & 15) << 10 | (high ? 32u : 0u) << 14 | 32u << 21;
    }
    return 0;
}

void UZO_FB::LinkInput(const char* signal, uint32_t source) {
    if (signals == nullptr || signal == nullptr) return;
    for (const UZO_FB_SIGNAL* s = signals; s->pdo != 0; ++s) {
        // Every matching row adds a link, and nothing stops after the first. Calling LinkInput
        // again with the same name adds a second link with the same offset.
        if (s->low != nullptr && strcasecmp(s->low, signal) == 0) {
            linkMasks[s->pdo - 1] |= 0xFFFFFFFFull;
            // Offsets are byte offsets into the image: pdo*8-8 for the low word and pdo*8-4 for
            // the high word, so the high word of PDO 2 is offset 12.
            inputLinks.push_back({s->pdo * 8 - 8, source});
        }
        if (s->high != nullptr && strcasecmp(s->high, signal) == 0) {
            linkMasks[s->pdo - 1] |= 0xFFFFFFFF00000000ull;
            inputLinks.push_back({s->pdo * 8 - 4, source});
        }
    }
}

void UZO_FB::LinkOutput(uint32_t destination, const char* signal) {
    if (signals == nullptr || signal == nullptr) return;
    for (const UZO_FB_SIGNAL* s = signals; s->pdo != 0; ++s) {
        // These use the same byte offsets as LinkInput. No mask is set, because TakeWord always
        // takes outputs whole.
        if (s->low != nullptr && strcasecmp(s->low, signal) == 0) outputLinks.push_back({s->pdo * 8 - 8, destination});
        if (s->high != nullptr && strcasecmp(s->high, signal) == 0)
            outputLinks.push_back({s->pdo * 8 - 4, destination});
    }
}

bool UZO_FB::WriteObject(int index, int subindex, int32_t value) {
    if (board == nullptr) return false;
    return board->WriteSdo(5, blockNumber, index, subindex, 4, &value);
}

bool UZO_FB::WriteParameter(int index) {
    // The range check is against kParameters (16), not parameterCount. The subindex is 1-based, so
    // parameter 0 goes to subindex 1 of 0xF001.
    if (index < 0 || index >= kParameters) return false;
    return WriteObject(0xF001, index + 1, parameters[index]);
}

bool UZO_FB::Create(UZO_BOARD* b) {
    // A restore makes the block again on its own board: the pointer is not written then (the
    // block's destructor reads it meanwhile).
    if (board != b) board = b;
    if (b == nullptr) return false;
    UZO_CMD c = UZO_CMD::Make(UZO_FB_NEW);
    // The block's kind goes in bytes 4-7 of the command.
    c.Put32(4, static_cast<uint32_t>(kind));
    UZO_CMD r;
    // A block maybe made is recorded before the command goes out: one made whose answer never
    // comes is deleted by the next restore or start.
    int expected = b->NoteBlockExpected();
    bool made = b->SendCmd(c, &r);
    // Refused: the board may be full of blocks no record names (a run whose record was lost):
    // those are deleted and the block asked for once more.
    if (!made && r.bytes[0] != 0) {
        b->ForgetBlockMade(expected);
        if (b->DeleteBlocksNotRecorded()) {
            // Clearing the answer keeps a byte left over from the first try from being read as the
            // second try's answer.
            r = UZO_CMD();
            expected = b->NoteBlockExpected();
            made = b->SendCmd(c, &r);
            if (!made && r.bytes[0] != 0) b->ForgetBlockMade(expected);
        }
    }
    if (!made) {
        ZRFmcLog(b->logChannel, "Function block %s: UZO_FB_NEW failed", name);
        return false;
    }
    // The board's number from answer byte 1 replaces the list position set by Attach. It is the
    // node number that every later write in this method uses.
    blockNumber = r.bytes[1];
    b->NoteBlockMade(blockNumber);
    b->ForgetBlockMade(expected);
    // A block made anew (also after a reconnect) holds none of its inputs yet: each goes out once.
    for (bool& s : sentOnce) s = false;
    // Logs the failing step and returns false, so each step can end Create with return
    // failed(...).
    auto failed = [&](const char* what, int n) {
        ZRFmcLog(b->logChannel, "Function block %s (%d): %s %d failed", name, blockNumber, what, n);
        return false;
    };
    // Only parameterCount parameters are written, so a SELECTOR writes none.
    for (int i = 0; i < parameterCount; ++i)
        if (!WriteParameter(i)) return failed("parameter", i + 1);
    int n = 0;
    // Links are numbered from 1 and used as the subindex of objects 0xF101 and 0xF102.
    for (const Link& l : inputLinks) {
        ++n;
        const Signal a(l.signal);
        const int64_t address = a.line == 5 ? (static_cast<int64_t>(a.node) - 1) * 8 + a.pdo * 2 + a.Word()
                                            : (static_cast<int64_t>(a.node) - 1) * 16 + a.pdo * 2 + a.Word();
        // The fields are packed as direction at bit 30, line at bit 24, width at bit 16,
        // bit-in-word (bit & 31) at bit 11, and the address in the low 10 bits.
        const uint32_t word1 = 0x80000000u | a.direction << 30 | a.line << 24 | a.width << 16 | (a.bit & 31) << 11 |
                               Mod1024(address);
        // This names this block's own word: (blockNumber-1)*8 + offset/4. An offset of 12 is word
        // 3, so block 3 gives 19. It has a 5 where word1 carries the source's line.
        const uint32_t word2 = 0x85000000u | a.width << 16 |
                               Mod1024((static_cast<int64_t>(blockNumber) - 1) * 8 + l.offset / 4);
        if (!WriteObject(0xF101, n, static_cast<int32_t>(word1)) ||
            !WriteObject(0xF102, n, static_cast<int32_t>(word2)))
            return failed("input link", n);
    }
    n = 0;
    for (const Link& l : outputLinks) {
        ++n;
        const Signal a(l.signal);
        const uint32_t source = 0xC5000000u | a.width << 16 |
                                Mod1024((static_cast<int64_t>(blockNumber) - 1) * 8 + l.offset / 4);
        const uint32_t destination =
            0xC0000000u | a.line << 24 | a.width << 16 | (a.bit & 31) << 11 |
            Mod1024((static_cast<int64_t>(a.node) - 1) * 16 + a.pdo * 2 + a.Word());
        if (!b->MapPdoToPdo(source, destination)) return failed("output link", n);
    }
    // The entries keep their numbers from before (the board may keep them): only their source
    // changes to the block made anew.
    outputReportId = b->MapInAt(outputReportId, 5, blockNumber, 0, 15, 14, 0, 0);
    // MapInAt returning 0 means the entry was not made.
    if (outputReportId == 0) return failed("output report", 1);
    if (signals != nullptr) {
        // Takes the first direction-2 row of the table. If there is none, alarmPdo keeps its
        // value, which is 0 for a new block.
        for (const UZO_FB_SIGNAL* s = signals; s->pdo != 0; ++s) {
            if (s->direction == 2) {
                alarmPdo = s->pdo;
                break;
            }
        }
    }
    alarmReportId =
        b->MapInAt(alarmReportId, 5, blockNumber, 1, alarmPdo != 0 ? alarmPdo : 15, 14, 0, alarmPdo != 0 ? 1 : 0);
    if (alarmReportId == 0) return failed("alarm report", 1);
    // A block window open across a reconnect keeps its fast reports.
    // (A rate not confirmed is sent again by the restore before the board is in step.)
    const int32_t rate = std::atomic_ref<int32_t>(refreshRate).load();
    sentRate = rate == 0 || SendRefresh(b, {outputReportId, alarmReportId, alarmPdo}, rate) ? rate : -1;
    return true;
}

void UZO_FB::SetOutputRefresh(int rate) {
    if (signals == nullptr || board == nullptr) return;
    // The block's serial goes with the rate, so the board can tell this block from one later made
    // in its place.
    board->SendOutputRefresh(serial, rate);
}

UZO_FB::RefreshPlan UZO_FB::PlanRefresh(int rate) {
    // A block without a signal table gets an all-zero plan and its rate is not stored.
    if (signals == nullptr) return {};
    std::atomic_ref<int32_t>(refreshRate).store(rate);
    return {outputReportId, alarmReportId, alarmPdo};
}

bool UZO_FB::SendRefresh(UZO_BOARD* b, const RefreshPlan& p, int rate) {
    // Both entries are always sent, and the result is true only when both succeed. With a rate of
    // 0 the alarm entry goes back to its alarm PDO, or to 15, as Create maps it.
    const bool output = b->SetMapInRate(p.output, 15, 14, rate, rate != 0 ? 1 : 0);
    return b->SetMapInRate(p.alarm, rate != 0 ? 15 : (p.alarmPdo != 0 ? p.alarmPdo : 15), 14, rate,
                           (rate != 0 || p.alarmPdo != 0) ? 1 : 0) &&
           output;
}

void UZO_FB::SendInputs() {
    if (board == nullptr) return;
    // An input PDO is sent when it has not yet gone out since Create or its value has changed
    // since the last send.
    for (int i = 0; i < inputPdoCount && i < 4; ++i) {
        const uint64_t v = Input(i);
        if (sentOnce[i] && v == lastSent[i]) continue;
        UZO_PDO_RECORD r;
        r.line = 5;
        r.node = static_cast<uint8_t>(blockNumber);
        r.pdo = static_cast<uint8_t>(i + 1);
        r.value = v;
        // lastSent and sentOnce stay as they were, so the next cycle tries this PDO again.
        if (!board->QueuePdo(r)) continue;  // a full buffer: sent with the next cycle
        lastSent[i] = v;
        sentOnce[i] = true;
        Acc.txSent.fetch_add(1, std::memory_order_relaxed);
    }
}

// ---- compute blocks ----

bool UZO_FB_COMPUTE::Create(UZO_BOARD* b) {
    // The base Create runs first, so blockNumber is the board's new number before the instructions
    // are written.
    if (!UZO_FB::Create(b)) return false;
    for (int i = 0; i < instructionCount; ++i) {
        // Instruction i goes to subindex i+1 of object 0xF003, and the first failure ends Create.
        if (!WriteObject(0xF003, i + 1, static_cast<int32_t>(instructions[i]))) {
            ZRFmcLog(b->logChannel, "Function block %s (%d): instruction %d failed", name, blockNumber, i + 1);
            return false;
        }
    }
    return true;
}

// Compiles statements ending in ';'. v, r, p and t set the operand kind (0-3), and a digit 1-8
// sets its index (0-7). '=' stores the destination in bits 8-13, and an operator stores its
// character in bits 0-7 with the operand before it in bits 14-19. ';' stores the last operand in
// bits 20-25. "r1=v1+v2;" gives 0x0040012B.
bool UZO_FB_COMPUTE::CompileFormula(const char* text) {
    instructionCount = 0;
    uint32_t word = 0;
    // Kind 3 and index 15 fill their 2-bit and 4-bit fields with ones, and an operand a statement
    // leaves out keeps these values.
    uint32_t kindBits = 3, indexBits = 15;  // -1 in their fields
    // isFloat resets only at ';', so after an 'f' every later field of that statement gets its
    // float bit. formulaFloat never resets, so bit 29 is set on this and every later statement.
    bool isFloat = false, formulaFloat = false, fits = true;
    auto field = [&word](int shift, uint32_t width, uint32_t value) {
        const uint32_t mask = ((1u << width) - 1) << shift;
        // The old bits are cleared and the value is masked to the field's width, so a field
        // written twice keeps the last value.
        word = (word & ~mask) | ((value << shift) & mask);
    };
    // A null or empty text leaves no instructions and returns true.
    for (const char* p = text; p != nullptr && *p != 0; ++p) {
        const char c = *p;
        switch (c) {
            case 'v': kindBits = 0; break;
            case 'r': kindBits = 1; break;
            case 'p': kindBits = 2; break;
            case 't': kindBits = 3; break;
            case 'f':
                isFloat = true;
                formulaFloat = true;
                break;
            case '=':
                field(8, 2, kindBits);
                field(10, 4, indexBits);
                field(26, 1, isFloat ? 1 : 0);
                break;
            case '%': case '&': case '*': case '+': case '-': case '/': case '<': case '>': case '^': case '|':
                field(0, 8, static_cast<uint8_t>(c));
                field(14, 2, kindBits);
                field(16, 4, indexBits);
                field(27, 1, isFloat ? 1 : 0);
                break;
            case ';':
                field(20, 2, kindBits);
                field(22, 4, indexBits);
                field(28, 1, isFloat ? 1 : 0);
                field(29, 1, formulaFloat ? 1 : 0);
                // Statements past 64 are dropped and the result is false, while the earlier ones
                // stay.
                if (instructionCount < kInstructions)
                    instructions[instructionCount++] = word;
                else
                    fits = false;
                isFloat = false;
                kindBits = 3;
                indexBits = 15;
                break;
            default:
                // Only '1' to '8' count as indexes. '0', '9', spaces and any other characters are
                // skipped.
                if (c >= '1' && c <= '8') indexBits = static_cast<uint32_t>(c - '1');
                break;
        }
    }
    return fits;
}
