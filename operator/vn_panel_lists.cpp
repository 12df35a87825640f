// The choice lists of the print-mode (parameter 32), direction (33) and profile (45) inputs,
// the disk-space figures and the list scroll bar.
//
// The print-mode list holds its own bounded copies of the names and, for every list position,
// the index of the record in the controller's table it came from, with that table kept
// beside it: a table whose letters are interleaved (A, B, A) still selects the chosen record,
// and a reconnect that replaces the controller's table leaves the labels valid.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "frameworklib/parameters/zrf_parm.h"
#include "operator/vn_panel.h"
#include "platform/os/paths.h"
#include "printserver/jobstore/image_job.h"
#include "printserver/jobstore/layout.h"
#include "printserver/vn_parm_ids.h"
#include "printserver/vn_print_server.h"

namespace {

// Does nothing when the id names no valid parameter, and writes only under the framework's
// parameter mutex.
void SetParameter(int id, int value) {
    ZRFparm* p = ZRFparm::ById(id);
    if (!ZRFparm::IsValid(p)) return;
    std::lock_guard lock(ZRFparm::Mutex());
    p->SetValue(value, false);
}

// Returns 0 for an unknown parameter, which reads as the first list position.
int ParameterValue(int id) {
    ZRFparm* p = ZRFparm::ById(id);
    if (!ZRFparm::IsValid(p)) return 0;
    std::lock_guard lock(ZRFparm::Mutex());
    return static_cast<int>(p->Value());
}

}  // namespace

// Keeps the table it read in printModeTable_, so the stored table indices keep pointing into the
// table the labels were copied from. The selection is the first position whose name equals the
// job's print mode, or else the layout's, and 0 when none matches.
void VNpanel::BuildPrintModeList(const ImageJob* job, const Layout* layout) {
    printModeTable_ = CurrentPrintModes();
    printModeCount_ = 0;
    firstMatchingMode = -1;
    int selection = 0;
    if (editor_->ImageCount() > 0) {
        std::string wanted;
        if (job != nullptr)
            wanted = job->printMode.Name();
        else if (layout != nullptr)
            wanted = layout->printMode.Name();
        const PrintModeList& table = *printModeTable_;
        // Only records of the layout's letter are listed, and the scan stops at the first record
        // whose letter is 0.
        for (std::size_t i = 0; i < table.size() && table[i].letter != 0; ++i) {
            if (table[i].letter != layoutLetter) continue;
            // More than 39 modes of one letter: the list shows the first 39.
            if (printModeCount_ >= kPrintModeListSize - 1) break;
            // firstMatchingMode is an int8_t, so a first match past table index 127 is not
            // recorded.
            if (firstMatchingMode < 0 && i <= 127) firstMatchingMode = static_cast<int8_t>(i);
            const std::string name = table[i].Name();
            auto& slot = printModeNames_[printModeCount_];
            // snprintf cuts a longer name to the slot and always terminates it.
            std::snprintf(slot.data(), slot.size(), "%s", name.c_str());
            printModeIndex_[printModeCount_] = static_cast<int16_t>(i);
            if (!wanted.empty() && name == wanted && selection == 0) selection = printModeCount_;
            ++printModeCount_;
        }
    }
    for (int i = 0; i < printModeCount_; ++i) printModeList[i] = printModeNames_[i].data();
    // An empty list still offers one empty label, so the input has a choice to show.
    if (printModeCount_ == 0) {
        printModeList[0] = "";
        printModeList[1] = nullptr;
    } else {
        printModeList[printModeCount_] = nullptr;
    }
    // This must come before BuildDirectionList, because ChosenPrintMode reads this parameter to
    // decide whether a third direction is offered.
    SetParameter(VN_PARM_PRINT_MODE, selection);
    if (!Offscreen() && slots[ID_PRINT_MODE].exists) slots[ID_PRINT_MODE].Draw();
    BuildDirectionList(job);
}

int VNpanel::PrintModeTableIndex(int position) const {
    // For example, with 3 entries listed, position 5 or -1 gives -1.
    return position >= 0 && position < printModeCount_ ? printModeIndex_[position] : -1;
}

bool VNpanel::ChosenPrintMode(PrintMode* mode) const {
    const int index = PrintModeTableIndex(ParameterValue(VN_PARM_PRINT_MODE));
    // The index is checked against the kept table, so a stale position yields false instead of a
    // read past its end.
    if (index < 0 || !printModeTable_ || index >= static_cast<int>(printModeTable_->size())) return false;
    if (mode != nullptr) *mode = (*printModeTable_)[index];
    return true;
}

void VNpanel::BuildDirectionList(const ImageJob* job) {
    const bool images = editor_->ImageCount() > 0;
    if (!images) {
        SetParameter(VN_PARM_PRINT_DIR, 0);
        directionList[0] = "";
        directionList[1] = nullptr;
    } else {
        directionList[0] = directionNames[0];
        directionList[1] = directionNames[1];
        directionList[2] = nullptr;
    }
    if (job != nullptr) SetParameter(VN_PARM_PRINT_DIR, job->header.direction);
    PrintMode chosen;
    // Direction 2 is offered only while images are present, the job was not matched by letter, and
    // the chosen mode allows it. Otherwise a value of 2 is lowered to 1.
    if (images && (job == nullptr || job->matchedByLetter == 0) && ChosenPrintMode(&chosen) &&
        chosen.direction == 2) {
        directionList[2] = directionNames[2];
        directionList[3] = nullptr;
    } else if (ParameterValue(VN_PARM_PRINT_DIR) == 2) {
        SetParameter(VN_PARM_PRINT_DIR, 1);
    }
    if (!Offscreen() && slots[ID_PRINT_DIR].exists) slots[ID_PRINT_DIR].Draw();
}

void VNpanel::UpdateDiskSpace() {
    std::error_code ec;
    const std::filesystem::space_info s = std::filesystem::space(platform::native_path("D:\\"), ec);
    if (ec) return;
    // Bytes are shown in MiB: 500,000,000,000 bytes gives about 476,837. On an error the previous
    // figures stay.
    const float total = static_cast<float>(static_cast<double>(s.capacity) / 1024.0 / 1024.0);
    const float free = static_cast<float>(static_cast<double>(s.available) / 1024.0 / 1024.0);
    diskTotal_ = total;
    diskFree_ = free;
    if (VNprintServer* server = VNprintServer::Instance()) server->SetDiskSpace(total, free);
}

void VNpanel::DrawScrollBar(ZRFdc* dc, const platform::gfx::Rect& rect, int total, int position,
                            bool rightEdge) {
    const int v = rect.h;
    // No bar is drawn while the content is shorter than the view plus kScrollBarSlack.
    if (dc == nullptr || v <= 0 || total < v + kScrollBarSlack) return;
    // The handle is v*v/total, at least kScrollBarMinHandle. For example, with v=400 and
    // total=1600 the handle is 100, and position 800 puts its top 200 below rect.y. The 64-bit
    // products keep large totals from overflowing.
    const int handle = std::max(static_cast<int>(static_cast<int64_t>(v) * v / total), kScrollBarMinHandle);
    const int x = rightEdge ? rect.x + rect.w - kScrollBarWidth : rect.x;
    const int top = rect.y + static_cast<int>(static_cast<int64_t>(v) * position / total);
    // A bitmap that fails to load is skipped, so the bar can be drawn without its background or
    // its handle.
    if (ZRFimage back = LoadImage("ScrollBar_Background", true, true))
        dc->DrawBitmapStretched(x, rect.y, kScrollBarWidth, v, back.get(), 255, false);
    if (ZRFimage colour = LoadImage("ScrollBar_Color", true, true))
        dc->DrawBitmapStretched(x, top, kScrollBarWidth, handle, colour.get(), 255, false);
}
