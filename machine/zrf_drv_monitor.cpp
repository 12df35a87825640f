// The driver monitor: a driver's I/O table as columns of PDO values and fields, changes shown
// bright and fading, fields forced and edited in place, and the driver's log switches in the
// title bar.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "frameworklib/ui/zrf_panel.h"
#include "machine/acc.h"
#include "machine/zrf_auto.h"
#include "machine/zrf_drv.h"
#include "machine/zrf_machine_internal.h"
#include "machine/zrf_monitors.h"
#include "platform/gui/window.h"

namespace gfx = platform::gfx;
namespace gui = platform::gui;
using zrfmon::Format;

namespace {

constexpr unsigned kCtrlFlag = 0x0008;  // Ctrl held, in the flags of a click

// Kinds 101–108 are the rows of received PDOs 1–8 and kinds 111–118 those of transmitted PDOs 1–8.
// For example, kind 113 is TX3 and selects tx[2] in BuildCells.
bool IsPdoRow(int kind) {
    return (kind >= 101 && kind <= 108) || (kind >= 111 && kind <= 118);
}

// Builds width ones shifted up to offset. Bits pushed past bit 63 are lost, so width 8 at offset
// 60 gives only the top four bits. Width 4 at offset 8 gives 0xF00. Width 64 or more is handled
// apart because a 64-bit shift is undefined.
uint64_t FieldMask(int width, int offset) {
    if (offset >= 64 || width <= 0) return 0;
    const uint64_t ones = width >= 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1;
    return ones << offset;
}

}  // namespace

// ---- the edit box ----

gfx::Rect ZRFdrvMonitorEditBox::Place() const {
    // Covers the same 56-pixel value area that DrawValues fills for a field, so typed digits
    // replace the shown value.
    return {column * ZRFdrvMonitor::kColumnWidth + 100, ZRF_MONITOR_TOP + row * ZRF_MONITOR_ROW, 56,
            ZRF_MONITOR_ROW};
}

namespace {
// The keyboard goes back to the panel once the box is closed.
void ReturnFocus() {
    if (thePanel != nullptr && thePanel->exists()) thePanel->set_focus();
}
}  // namespace

// Takes up to 20 decimal digits and backspace, and ignores every other character except Enter and
// Escape. On Enter, the text is parsed with strtoull, which saturates at the largest 64-bit value.
// The write happens only if Sync still finds the device and a cell still sits at the box's column
// and row, since the cells may have been rebuilt while typing. WriteField then cuts the number to
// the field's width.
void ZRFdrvMonitorEditBox::OnChar(unsigned ch) {
    if (!open) return;
    if (ch >= '0' && ch <= '9') {
        if (text.size() < 20) text += static_cast<char>(ch);
    } else if (ch == '\b') {
        if (!text.empty()) text.pop_back();
    } else if (ch == '\r' || ch == '\n') {
        open = false;
        if (owner != nullptr && !text.empty()) {
            std::lock_guard lock(ZRFmcLifeLock());
            if (owner->Sync())
                if (ZRFdrvMonitor::Cell* c = owner->CellAt(column, row))
                    owner->WriteField(*c, std::strtoull(text.c_str(), nullptr, 10));
        }
        text.clear();
        ReturnFocus();
        // Repaints so the closed box disappears from the window.
        if (owner != nullptr && owner->IsOpen()) owner->OnPaint();
    } else if (ch == 0x1B) {
        open = false;
        text.clear();
        ReturnFocus();
        if (owner != nullptr && owner->IsOpen()) owner->OnPaint();
    }
}

// ---- the monitor ----

void ZRFdrvMonitor::Forget(const ZRFdrv* d) {
    // Every monitor showing d drops its pointer. Sync then empties its cells and sets deviceGone,
    // so later paints show "no device" instead of reading d.
    for (ZRFdrvMonitor& m : drvMonitors) {
        if (m.driver != d) continue;
        m.driver = nullptr;
        m.Sync();
    }
}

// A second call closes the window. Opening needs a driver with a device and an I/O table, whose
// column and row counts size the window. For example, 2 columns and 10 rows give 2*kColumnWidth by
// 10*ZRF_MONITOR_ROW+25.
void ZRFdrvMonitor::Toggle(int x, int y, ZRFdrv* d) {
    std::lock_guard lock(ZRFmcLifeLock());
    if (IsOpen()) {
        Close();
        return;
    }
    if (d == nullptr || d->device == nullptr) return;
    int cols = 0, rowCount = 0;
    if (d->GetIOTable(&cols, &rowCount) == nullptr) return;
    driver = d;
    edit = {};
    edit.owner = this;
    BuildCells();
    deviceGone = false;
    titleFormat = gfx::text::kLeft;  // the title items take the right end
    Create(x, y, cols * kColumnWidth, rowCount * ZRF_MONITOR_ROW + 25, d->name);
    // The refresh timer starts only if Create produced a window.
    if (IsOpen()) set_timer(1, kPeriodMs);
}

// Callers must check the result before touching cells or PDOs. False means the device or its table
// is gone and every cell has been dropped. Cells are rebuilt when the device pointer, its serial
// or its table pointer differs from the last build.
bool ZRFdrvMonitor::Sync() {
    ACC_DEV* dev = driver != nullptr ? driver->device : nullptr;
    if (dev == nullptr || dev->ioTable == nullptr) {
        // Nothing of the old device may be read or written any more.
        cells.clear();
        edit.open = false;
        builtDevice = nullptr;
        builtTable = nullptr;
        deviceGone = true;
        return false;
    }
    if (dev != builtDevice || dev->serial != builtSerial || dev->ioTable != builtTable) {
        // Drawing may be under way: the window keeps its size (a driver's table is the same
        // after a reload).
        BuildCells();
        edit.open = false;
    }
    deviceGone = false;
    return true;
}

// Walks the table up to the first entry of kind 0. Kind 100 starts a new column with a title row.
// A PDO row picks rx or tx and restarts the bit offset at 0. Any other kind is a field |kind| bits
// wide. Entries without a name, or coming before any PDO row, take their bits but get no cell. For
// example, after kind 102 come 16, -8, an unnamed 8, then 1: these give offsets 0, 16, a gap at
// 24, and 32.
void ZRFdrvMonitor::BuildCells() {
    cells.clear();
    // Cleared first, so an early return leaves Sync comparing against nulls and rebuilding next
    // time.
    builtDevice = nullptr;
    builtTable = nullptr;
    if (driver == nullptr || driver->device == nullptr) return;
    ACC_DEV* dev = driver->device;
    builtDevice = dev;
    builtSerial = dev->serial;
    builtTable = dev->ioTable;
    int column = -1, row = 0, offset = 0;
    ACC_PDO* pdo = nullptr;
    bool received = false;
    for (const ACC_IO_ENTRY* e = dev->ioTable; e != nullptr && e->kind != 0; ++e) {
        Cell c;
        if (e->kind == 100) {
            ++column;
            row = 0;
            c.kind = Cell::kTitle;
            c.column = column;
            c.row = row++;
            c.name = e->name;
            cells.push_back(c);
            continue;
        }
        // Rows that come before any title row go into column 0.
        if (column < 0) column = 0;
        if (IsPdoRow(e->kind)) {
            received = e->kind <= 108;
            c.number = received ? e->kind - 100 : e->kind - 110;
            pdo = received ? &dev->rx[c.number - 1] : &dev->tx[c.number - 1];
            offset = 0;
            c.kind = Cell::kPdo;
            c.pdo = pdo;
            c.received = received;
            c.column = column;
            c.row = row++;
            cells.push_back(c);
            continue;
        }
        const int width = std::abs(e->kind);
        if (e->name != nullptr && pdo != nullptr) {
            c.kind = Cell::kField;
            c.name = e->name;
            c.pdo = pdo;
            c.received = received;
            c.code = e->kind;
            c.width = width;
            c.offset = offset;
            c.column = column;
            c.row = row++;
            // A field counts as forced when any of its bits is clear in the PDO's mask. A field at
            // offset 64 or beyond never counts as forced.
            c.forced = offset < 64 && (pdo->mask & FieldMask(width, offset)) != FieldMask(width, offset);
            cells.push_back(c);
        }
        // Advances for unnamed and skipped entries too, so later fields keep their bit positions.
        offset += width;
    }
}

// Linear search over the cells. Returns null when nothing occupies that column and row.
ZRFdrvMonitor::Cell* ZRFdrvMonitor::CellAt(int column, int row) {
    for (Cell& c : cells)
        if (c.column == column && c.row == row) return &c;
    return nullptr;
}

// A received PDO with a bound variable reads the variable. Every other PDO reads its value word.
uint64_t ZRFdrvMonitor::PdoLive(const Cell& c) {
    if (c.pdo == nullptr) return 0;
    if (c.received && c.pdo->variable != nullptr) return *c.pdo->variable;
    return c.pdo->value;
}

// Extracts width bits starting at offset. For example, 0x1234 with offset 4 and width 8 gives
// 0x23. PDO rows get the whole word.
uint64_t ZRFdrvMonitor::FieldValue(const Cell& c) const {
    const uint64_t v = PdoLive(c);
    if (c.kind != Cell::kField) return v;
    if (c.offset >= 64) return 0;
    const uint64_t shifted = v >> c.offset;
    return c.width >= 64 ? shifted : shifted & ((uint64_t{1} << c.width) - 1);
}

// One-bit fields show only their bit number, because the value is drawn as a circle. Codes -32,
// -16 and -8 truncate to signed types, so code -8 with 0xFF reads -1. Other widths print the word
// as long long. The leading spaces are stripped again by DrawValues.
std::string ZRFdrvMonitor::CellText(const Cell& c) const {
    switch (c.kind) {
        case Cell::kTitle:
            return c.name ? c.name : "";
        case Cell::kPdo:
            return Format("%s%d: 0x%016llX ", c.received ? "RX" : "TX", c.number,
                          static_cast<unsigned long long>(PdoLive(c)));
        case Cell::kField:
        default: {
            const uint64_t v = FieldValue(c);
            if (c.width == 1) return Format("bit %d", c.offset % 64);
            if (c.code == -32) return Format("         %d", static_cast<int32_t>(v));
            if (c.code == -16) return Format("         %d", static_cast<int16_t>(v));
            if (c.code == -8) return Format("         %d", static_cast<int8_t>(v));
            return Format("         %lld", static_cast<long long>(v));
        }
    }
}

// Returns the indices of the cells to draw. Title rows are returned only on a full paint. Other
// cells are returned on a full paint, or while their fade level is above kFadeDrawn. A value that
// differs from the one last shown restarts the fade at kFadeFull. A cell's first sighting does not
// flash, because seen is still false.
std::vector<int> ZRFdrvMonitor::Refresh(bool full) {
    std::lock_guard lock(ZRFmcLifeLock());
    std::vector<int> drawn;
    Sync();
    const bool debugAuto = ZRFmcDebugAuto();
    for (size_t i = 0; i < cells.size(); ++i) {
        Cell& c = cells[i];
        if (c.kind == Cell::kTitle) {
            if (full) drawn.push_back(static_cast<int>(i));
            continue;
        }
        if (debugAuto && c.kind == Cell::kField && c.received && c.number <= 8 && c.pdo != nullptr) {
            // Without a field bus every received field can be set by hand.
            c.forced = true;
            c.pdo->mask |= FieldMask(c.width, c.offset);
        }
        const uint64_t v = c.kind == Cell::kPdo ? PdoLive(c) : FieldValue(c);
        if (c.seen && v != c.shown) c.level = kFadeFull;
        c.shown = v;
        c.seen = true;
        // The level is kept before the decrement below, so DrawValues paints with the level this
        // refresh chose.
        c.drawnLevel = c.level;
        if (full || c.level > kFadeDrawn) drawn.push_back(static_cast<int>(i));
        // Counts down by one per refresh and stops at kFadeLow. A changed cell is therefore
        // redrawn on each refresh until its level reaches kFadeDrawn.
        if (c.level > kFadeLow) --c.level;
    }
    return drawn;
}

// Forcing clears the field's mask bits and copies the live bits into force, so the value holds
// where it was. For example, width 4 at offset 8 with live 0x0A00 puts 0xA00 into force. Unforcing
// sets the mask bits back and clears those force bits.
void ZRFdrvMonitor::SwitchForcing(Cell& c) {
    if (c.kind != Cell::kField || c.pdo == nullptr || c.offset >= 64) return;
    const uint64_t bits = FieldMask(c.width, c.offset);
    ACC_PDO& p = *c.pdo;
    if (!c.forced) {
        p.mask &= ~bits;
        p.force = (p.force & ~bits) | (PdoLive(c) & bits);
        c.forced = true;
    } else {
        p.mask |= bits;
        p.force &= ~bits;
        c.forced = false;
    }
    ACC_DEV* dev = driver != nullptr ? driver->device : nullptr;
    if (dev == nullptr) return;
    bool active = false;
    // The device option is on only while some received PDO, up to rxPdos and capped at kPdos, has
    // a mask that is not all ones.
    for (int n = 0; n < dev->rxPdos && n < ACC_DEV::kPdos; ++n)
        if (dev->rx[n].mask != ~uint64_t{0}) active = true;
    if (active)
        dev->options |= ACC_PDO_MASKFORCE;
    else
        dev->options &= ~static_cast<uint32_t>(ACC_PDO_MASKFORCE);
}

// The value is shifted into place and cut to the field. For example, 0x1F into width 4 at offset 8
// places 0xF00. Force always takes the new bits. Only received PDOs also get them in the variable
// and the value word.
void ZRFdrvMonitor::WriteField(Cell& c, uint64_t value) {
    if (c.kind != Cell::kField || c.pdo == nullptr || c.offset >= 64) return;
    const uint64_t bits = FieldMask(c.width, c.offset);
    const uint64_t placed = (value << c.offset) & bits;
    ACC_PDO& p = *c.pdo;
    // A forced field keeps the value written: the force value holds it, and a received PDO's
    // live word shows it at once.
    p.force = (p.force & ~bits) | placed;
    if (c.received) {
        if (p.variable != nullptr) *p.variable = (*p.variable & ~bits) | placed;
        p.value = (p.value & ~bits) | placed;
    }
}

// Clicks above ZRF_MONITOR_TOP fall on the title bar and are ignored. Column and row come from
// integer division of the pixel position. Only field cells react. Ctrl switches forcing. A plain
// click on a forced one-bit field flips that bit, and on a wider forced field it opens the edit
// box. A plain click on an unforced field does nothing.
void ZRFdrvMonitor::OnClick(unsigned flags, gfx::Point p) {
    if (p.y < ZRF_MONITOR_TOP || p.x < 0) return;
    std::lock_guard lock(ZRFmcLifeLock());
    if (!Sync()) return;
    Cell* c = CellAt(p.x / kColumnWidth, (p.y - ZRF_MONITOR_TOP) / ZRF_MONITOR_ROW);
    if (c == nullptr || c->kind != Cell::kField) return;
    // Ctrl counts whether it arrives in the click's flags or is read live from the keyboard.
    const bool ctrl = (flags & kCtrlFlag) != 0 || gui::System::key_down(gui::vk::kControl);
    if (ctrl) {
        SwitchForcing(*c);
    } else if (c->forced) {
        if (c->width == 1) {
            WriteField(*c, FieldValue(*c) ^ 1);
        } else {
            edit.open = true;
            edit.owner = this;
            edit.column = c->column;
            edit.row = c->row;
            edit.text.clear();
            // Focus brings the keystrokes to handle_message, which passes them to the edit box.
            if (exists()) set_focus();
        }
    }
    if (IsOpen()) OnPaint();
}

// The order gives the indices OnMenu expects: LOG is 0, the digits 1–5, then TX 6, RX 7 and DICT
// 8. Digit n is lit when the debug level equals n.
std::vector<ZRFmenuItem> ZRFdrvMonitor::MenuItems() const {
    std::lock_guard lock(ZRFmcLifeLock());
    const int level = driver ? driver->debugLevel : 0;
    const ACC_DEV* dev = driver ? driver->device : nullptr;
    static const char* const kDigits[5] = {"1", "2", "3", "4", "5"};
    std::vector<ZRFmenuItem> out;
    out.push_back({"LOG", level != 0});
    for (int n = 1; n <= 5; ++n) out.push_back({kDigits[n - 1], level == n});
    out.push_back({"TX", dev != nullptr && dev->logTx});
    out.push_back({"RX", dev != nullptr && dev->logRx});
    out.push_back({"DICT", dictLit});
    return out;
}

void ZRFdrvMonitor::OnMenu(int item) {
    std::lock_guard lock(ZRFmcLifeLock());
    if (driver == nullptr) return;
    ACC_DEV* dev = driver->device;
    // Item 0 (LOG) sets level 0, which turns logging off. Items 1–5 set that level.
    if (item >= 0 && item <= 5) {
        driver->debugLevel = static_cast<int8_t>(item);
    } else if (item == 6 && dev != nullptr) {
        dev->logTx = !dev->logTx;
    } else if (item == 7 && dev != nullptr) {
        dev->logRx = !dev->logRx;
    } else if (item == 8) {
        // DICT is painted lit while the dump runs. It is cleared afterwards and repainted unlit
        // below.
        dictLit = true;
        if (IsOpen()) OnPaint();
        driver->DumpParameters();
        dictLit = false;
    } else {
        return;
    }
    if (IsOpen()) OnPaint();
    // Only a handled item reaches this point. Unknown items return earlier and save nothing.
    if (ZRFauto::instance != nullptr) ZRFauto::instance->SaveDebugFlags();
}

int64_t ZRFdrvMonitor::handle_message(const gui::Message& m) {
    // While the edit box is open, typed characters go to it and not to the window.
    if (m.id == gui::msg::kChar && edit.open) {
        edit.OnChar(static_cast<unsigned>(m.wparam));
        if (IsOpen()) OnPaint();
        return 0;
    }
    return HUDwnd::handle_message(m);
}

void ZRFdrvMonitor::DrawLayout(HUDdc* dc) {
    zrfmon::DrawItems(this, dc, MenuItems());
}

// Refresh runs under the lock and also sets deviceGone through Sync. Titles are drawn in white and
// centred. PDO rows are drawn in hex. Fields are drawn as a name 90 pixels wide and a value at
// +100. One-bit fields show a circle that is filled when the bit is set. Forced cells use a
// near-black colour. All other cells use a grey from their fade level. The edit box is drawn last,
// over its field's value.
void ZRFdrvMonitor::DrawValues(HUDdc* dc) {
    std::lock_guard lock(ZRFmcLifeLock());
    const std::vector<int> drawn = Refresh(fullPaint);
    dc->set_font(smallFont.get());
    const gfx::Rgb body{0x80, 0x80, 0x80};
    if (deviceGone) {
        gfx::Rect r{5, ZRF_MONITOR_TOP, width - 10, ZRF_MONITOR_ROW};
        dc->set_text_background(true, body);
        dc->set_text_colour({0xFF, 0xFF, 0xFF});
        dc->fill(r, body);
        dc->draw_text("no device", r, gfx::text::kLeft | gfx::text::kSingleLine);
        return;
    }
    for (const int i : drawn) {
        const Cell& c = cells[i];
        const int x = c.column * kColumnWidth, y = ZRF_MONITOR_TOP + c.row * ZRF_MONITOR_ROW;
        const uint8_t level = static_cast<uint8_t>(c.drawnLevel);
        const gfx::Rgb colour = c.forced ? gfx::Rgb{0x00, 0x00, 0x01} : gfx::Rgb{level, level, level};
        dc->set_text_background(true, body);
        dc->set_text_colour(colour);
        if (c.kind == Cell::kTitle) {
            gfx::Rect r{x + 5, y, kColumnWidth - 10, ZRF_MONITOR_ROW};
            dc->set_text_colour({0xFF, 0xFF, 0xFF});
            dc->draw_text(CellText(c), r, gfx::text::kCenter | gfx::text::kSingleLine);
            continue;
        }
        if (c.kind == Cell::kPdo) {
            gfx::Rect r{x + 5, y, kColumnWidth - 10, ZRF_MONITOR_ROW};
            dc->fill(r, body);
            dc->draw_text(CellText(c), r, gfx::text::kLeft | gfx::text::kSingleLine);
            continue;
        }
        gfx::Rect name{x + 5, y, 90, ZRF_MONITOR_ROW};
        dc->fill(name, body);
        dc->draw_text(c.name ? c.name : "", name, gfx::text::kLeft | gfx::text::kSingleLine);
        gfx::Rect value{x + 100, y, 56, ZRF_MONITOR_ROW};
        dc->fill(value, body);
        if (c.width == 1) {
            const gfx::Pen pen{colour, 1, false};
            const gfx::Rgb fillColour = colour;
            dc->ellipse({x + 100, y + 3, 8, 8}, &pen, FieldValue(c) ? &fillColour : nullptr);
            gfx::Rect t{x + 112, y, 44, ZRF_MONITOR_ROW};
            dc->draw_text(CellText(c), t, gfx::text::kLeft | gfx::text::kSingleLine);
        } else {
            std::string text = CellText(c);
            // Removes the padding so the number aligns to the right edge of its box.
            const size_t start = text.find_first_not_of(' ');
            text = start == std::string::npos ? "" : text.substr(start);
            dc->draw_text(text, value, gfx::text::kRight | gfx::text::kSingleLine);
        }
    }
    if (edit.open) {
        gfx::Rect box = edit.Place();
        dc->fill(box, {0xFF, 0xFF, 0xFF});
        dc->set_text_background(true, {0xFF, 0xFF, 0xFF});
        dc->set_text_colour({0x01, 0x01, 0x01});
        dc->draw_text(edit.text, box, gfx::text::kRight | gfx::text::kSingleLine);
    }
}
