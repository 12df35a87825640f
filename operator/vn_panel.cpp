// The panel's frame: creation, the start hook, fonts and skin images, the boxes, the refresh
// with its scheduling, and the command table (see the design note in vn_panel.h).
#include "operator/vn_panel.h"

#include <cstdio>
#include <cstring>

#include <memory>
#include <string>

#include "frameworklib/app/zrf_app.h"
#include "frameworklib/log/zrf_log.h"
#include "frameworklib/parameters/zrf_parm.h"
#include "operator/layout_pages.h"
#include "operator/layout_view.h"
#include "operator/outq_print.h"
#include "operator/queue_load.h"
#include "operator/queue_views.h"
#include "operator/ui_pages.h"
#include "platform/gfx/font.h"
#include "platform/gui/message.h"
#include "platform/gui/window.h"
#include "printserver/jobstore/maintenance.h"
#include "printserver/jobstore/queue_dbase.h"
#include "printserver/jobstore/queue_entry.h"
#include "printserver/vn_parm_ids.h"
#include "printserver/vn_print_server.h"

bool (*VNpanel::YesNoBoxHook)(const char* text) = nullptr;

namespace {

// A box asked from another thread is shown by the user-interface thread.
constexpr uint32_t kMsgOkBox = platform::gui::msg::kApp + 0x60;

int Channel() {
    static const int channel = ZRFlog::Instance()->RegisterChannel("Varnolt");
    return channel;
}

// The eight panel fonts: height, width, weight and the face asked for, with the Debian face
// that stands in for it (metric-compatible where one exists).
struct FontSpec {
    int height, width, weight;
    const char* face;
    const char* substitute;
};
constexpr const char* kCalibri = "Carlito";                     // fonts-crosextra-carlito
constexpr const char* kArialNarrow = "Liberation Sans Narrow";  // fonts-liberation
constexpr FontSpec kFonts[VNpanel::kFontCount] = {
    {12, 0, 400, "Calibri", kCalibri},           // ruler figures
    {18, 0, 700, "Arial Narrow", kArialNarrow},  // names in the list rows
    {-19, 0, 400, "Calibri", kCalibri},          // active-job labels
    {-19, 0, 700, "Calibri", kCalibri},          // active-job values and header
    {-19, 8, 400, "Calibri", kCalibri},          // active-job print mode
    {-26, 0, 400, "Calibri", kCalibri},          // active-job layout name
    {-48, 0, 400, "Calibri", kCalibri},          // active-job mode letter, "READY TO PRINT"
    {-10, 5, 400, "Calibri", kCalibri},          // ruler figures
};

// The skin images the operator interface draws with (loaded once, kept by the cache).
constexpr const char* kSkinImages[] = {
    "BackGround",
    "Menu_delete",
    "Menu_delete[40,50]",
    "Menu_trashcan",
    "Menu_trashcan[40,50]",
    "Menu_archive",
    "Menu_archive[40,50]",
    "Menu_archive_out",
    "Menu_archive_out[40,50]",
    "OverObject",
    "OverObjectCurrent",
    "Menu_abort",
    "Menu_stop",
    "Menu_play",
    "Menu_play[40,50]",
    "Menu_pause",
    "Menu_pause[40,50]",
    "Menu_skip",
    "Menu_skip[40,50]",
    "Icon_play",
    "Icon_pause",
    "Icon_skip",
    "Icon_RulerUp",
    "Icon_RulerDown",
    "Icon_RulerNextUp",
    "Icon_RulerNextDown",
    "ScrollBar_Background",
    "ScrollBar_Color",
    "Sfondo_Active",
    "Sfondo_Active_Empty",
    "Ruler_Background",
    "Ruler_h_bkg",
    "Ruler_v_bkg",
    "separatore",
    "Scrollbar_handle2",
    "ObjMemoryLeak",
    "Icon_RemoveImage",
};

// A copy of the source-queue entry at a view index, taken under the queue's lock.
std::unique_ptr<QueueEntry> SourceEntryAt(int index) {
    QueueDbase* source = StoreQueues().source;
    if (source == nullptr || index < 0) return nullptr;
    std::lock_guard<QueueDbase> lock(*source);
    const QueueEntry* entry = source->Entry(index);
    return entry != nullptr ? std::make_unique<QueueEntry>(*entry) : nullptr;
}

std::unique_ptr<QueueEntry> SourceEntryNamed(const std::string& name) {
    QueueDbase* source = StoreQueues().source;
    if (source == nullptr || name.empty()) return nullptr;
    std::lock_guard<QueueDbase> lock(*source);
    const QueueEntry* entry = source->Find(name);
    return entry != nullptr ? std::make_unique<QueueEntry>(*entry) : nullptr;
}

}  // namespace

VNpanel* TheVNpanel() {
    return dynamic_cast<VNpanel*>(thePanel);
}

VNpanel::VNpanel() : layoutView_(std::make_unique<VNlayoutView>(this)) {
    RegisterOperatorPages();
    RegisterLayoutPages();
    // The two queue lists and the panel's own layout editor.
    outputView_ = OutQ_View();
    sourceView_ = SourceQ_View();
    editor_ = layoutView_.get();
}
VNpanel::~VNpanel() = default;  // the fonts go with their owners, then the framework's part

bool VNpanel::ServerReady() {
    const VNprintServer* server = VNprintServer::Instance();
    return server != nullptr && server->ControllerState() >= kControllerReady;
}

void VNpanel::AttachViews(VNlistView* output, VNlistView* source, VNeditorView* editor) {
    outputView_ = output != nullptr ? output : &defaultList_[0];
    sourceView_ = source != nullptr ? source : &defaultList_[1];
    editor_ = editor != nullptr ? editor : layoutView_.get();
}

// ---- start hook ----

void VNpanel::InitPanel() {
    areaMargin = kAreaMargin;
    directionNames[0] = "Uni";
    directionNames[1] = "Bidi";
    directionNames[2] = "SmartBidi";
    const bool wy = theApp != nullptr && theApp->HasSwitch("-WY");
    bootPicture = wy ? "BootGround_WY" : "BootGround";
    LoadPanelImages();
    LoadPanelFonts();

    printModeList[0] = "";
    printModeList[1] = nullptr;
    printModeCount_ = 0;
    directionList[0] = "";
    directionList[1] = nullptr;
    profileList[0] = "<Any profile>";
    profileList[1] = nullptr;
    touchArea = touchedItem = dragMode = 0;
    layoutLetter = layoutLevels = 0;
    releaseOnly_ = false;

    sourceView_->Zero();
    editor_->Zero();
    outputView_->Zero();
    if (VNprintServer* server = VNprintServer::Instance()) server->Status().Clear();
    ShowPage("StartupPage");
}

void VNpanel::LoadPanelImages() {
    skinImages.clear();
    // Missing images are drawn as nothing: a skin may leave some out.
    skinImages.push_back(LoadImage(bootPicture, true, true));
    for (const char* name : kSkinImages) skinImages.push_back(LoadImage(name, true, true));
}

void VNpanel::LoadPanelFonts() {
    for (int i = 0; i < kFontCount; ++i) {
        platform::gfx::FontDesc d;
        d.face = kFonts[i].substitute;
        d.height = kFonts[i].height;
        d.width = kFonts[i].width;
        d.weight = kFonts[i].weight;
        fonts_[i] = std::make_unique<platform::gfx::Font>(d);
    }
}

const platform::gfx::Font* VNpanel::PanelFont(int index) const {
    return index >= 0 && index < kFontCount ? fonts_[index].get() : nullptr;
}

std::string VNpanel::PanelFontFile(int index) const {
    const platform::gfx::Font* f = PanelFont(index);
    return f != nullptr ? f->file() : std::string();
}

bool VNpanel::KeyChar(unsigned, unsigned, unsigned) {
    return false;  // the framework's keys apply (Esc ends the loop, H and S the cursor)
}

// ---- boxes ----

bool VNpanel::YesNoBox(const char* text) {
    // The question ends the touch that asked it, so nothing of it stays open whatever the
    // answer and whether the release arrives.
    CancelTouch();
    if (YesNoBoxHook != nullptr) return YesNoBoxHook(text);
    static const char* const kButtons[] = {"<No>", "<Yes>", nullptr};
    static const char* const kIcons[] = {"ZRF/Icon_Cancel[40,40]", "ZRF/Icon_OK[40,40]", nullptr};
    return ConfirmBox(text != nullptr ? text : "", kButtons, kIcons) == 1;
}

int VNpanel::OkBox(const char* text) {
    const char* t = text != nullptr ? text : "";
    ZRFlog::Instance()->Print(Channel(), "OkBox: %s", t);
    if (platform::gui::System::running() && !platform::gui::System::is_ui_thread()) {
        // The job store may ask from the boot thread or a server thread: the box is shown by
        // the user-interface thread and the caller goes on.
        post(kMsgOkBox, 0, 0, std::make_shared<std::string>(t));
        return 0;
    }
    if (InfoBoxHook != nullptr) return InfoBoxHook(t);
    CancelTouch();
    static const char* const kButtons[] = {"<Ok>", nullptr};
    return InfoBox(t, kButtons);
}

void VNpanel::PostOkBox(const std::string& text) {
    ZRFlog::Instance()->Print(Channel(), "OkBox (posted): %s", text.c_str());
    const VNprintServer* server = VNprintServer::Instance();
    if (server != nullptr && server->ControllerState() < kControllerReady) {
        heldBoxes_.push_back(text);
        return;
    }
    post(kMsgOkBox, 0, 0, std::make_shared<std::string>(text));
}

void VNpanel::PostHeldBoxes() {
    for (const std::string& text : heldBoxes_) post(kMsgOkBox, 0, 0, std::make_shared<std::string>(text));
    heldBoxes_.clear();
}

// ---- messages ----

int64_t VNpanel::handle_message(const platform::gui::Message& m) {
    if (m.id == WM_ZRF_COMMAND && m.payload &&
        (m.wparam == ID_ADD_IMAGE_TO_QUEUE || m.wparam == ID_ADD_IMAGE_TO_LAYOUT ||
         m.wparam == ID_ADD_IMAGE_AND_PRINT)) {
        // The RIP's automatic commands carry the image's stored name beside its index.
        ++commandsHandled_;
        ImageCommand(static_cast<int>(m.wparam), *static_cast<const std::string*>(m.payload.get()));
        return 0;
    }
    if (m.id == platform::gui::msg::kDropFiles) {
        if (m.payload) DropFile(*static_cast<const std::string*>(m.payload.get()));
        return 0;
    }
    if (m.id == kMsgOkBox) {
        if (m.payload) OkBox(static_cast<const std::string*>(m.payload.get())->c_str());
        return 0;
    }
    return ZRFpanel::handle_message(m);
}

// ---- refresh and scheduling ----

void VNpanel::RedrawViews() {
    sourceView_->Draw();
    editor_->Draw();
    outputView_->Draw();
}

void VNpanel::Refresh(bool tick) {
    // A rebuild of hidden pages for the web clients runs here too (off the screen, maybe off
    // the user-interface thread): nothing is drawn or scheduled then.
    if (Offscreen()) return;
    VNprintServer* server = VNprintServer::Instance();
    if (server != nullptr) server->SyncJobStoreSettings();
    if (!ServerReady()) return;
    if (tick) QueueDbase::RetryFailedSaves();  // a queue whose save failed is saved again
    if (!tick) {
        const bool images = editor_->ImageCount() > 0;
        EnableWidgets(images, ID_PRINT_MODE, ID_PRINT_DIR, ID_COPIES, ID_PRINT, ID_PRINT_SUSPENDED, ID_SAVE,
                      ID_PUZZLE, ID_CLEAR, 0);
        EnableWidgets(editor_->CanUndo(), ID_UNDO, 0);
        EnableWidgets(editor_->CanRedo(), ID_REDO, 0);
    }
    if (TouchOpen()) return;
    if (!tick) {
        RedrawViews();
        return;
    }
    RunWaitingImageCommands();  // those that waited for a touch whose release never came
    RetryFailedImageCommands();
    SchedulePrint();
    outputView_->DrawActiveJobHeader();
    if (server != nullptr) {
        PrintStatus& status = server->Status();
        const int32_t copies = status.copiesTotal.load();
        if (status.state.load() == kPrintBusy && copies != lastCopiesSeen) {
            ZRFlog::Instance()->Print(Channel(),
                                      "OutQ_DrawAcrtiveJobMessage: changed number of requested copies %d/%d",
                                      copies, lastCopiesSeen);
            outputView_->DrawActiveJob();
            lastCopiesSeen = copies;
        }
        if (status.state.load() == kPrintIdle) lastCopiesSeen = -1;
    }
    if (QueueDbase* receiving = StoreQueues().receiving; receiving != nullptr && receiving->Count() > 0)
        sourceView_->Draw();
    editor_->Tick();
}

bool VNpanel::SchedulePrint() {
    // Scheduling waits while an output item is touched or has its menu open.
    if (touchedItem == 0 && !outputView_->MenuOpen() && OutQ_SchedulePrint(GetAsyncCommand() != 0) &&
        ServerReady()) {
        outputView_->Reset();
        outputView_->Draw();
        return true;
    }
    return false;
}

// ---- commands ----

// Invariant: no RIP image command changes the layout while a touch in the editor is open or its
// finger is still down after code ended it (bounded), and they act in the order they came.
void VNpanel::ImageCommand(int code, const std::string& storedName) {
    if (touchArea == VN_AREA_EDITOR || EndedTouchHeld() || runningWaiting_ || !waitingImageCommands_.empty()) {
        waitingImageCommands_.emplace_back(code, storedName);
        ZRFlog::Instance()->Print(Channel(), "Command %d (%s) waits for the touch in the layout editor to end",
                                  code, storedName.c_str());
        return;
    }
    DoImageCommand(code, storedName);
}

// Invariant: a RIP request to queue a layout (codes 56 and 58) is settled (Source.db's command
// cleared) once its layout is queued, or once it is refused for what it is (too wide, too long,
// an image that does not fit the layout), said once; only a layout that could not be saved (a
// full disk) keeps the request, tried again by the tick and carried out by the next start, and
// the operator is told once until such layouts are queued again.
void VNpanel::DoImageCommand(int code, const std::string& storedName) {
    if (code != ID_ADD_IMAGE_TO_QUEUE && code != ID_ADD_IMAGE_AND_PRINT) {
        if (code == ID_ADD_IMAGE_TO_LAYOUT && editor_->AddImage(storedName)) RefreshPage(this, false);
        return;
    }
    const std::unique_ptr<QueueEntry> entry = SourceEntryNamed(storedName);
    if (!entry) {
        ZRFlog::Instance()->Print(Channel(), "Command %d: no image %s in Source.db", code, storedName.c_str());
        return;
    }
    // The request this command carries out: the layout made now gets its mark.
    const uint64_t mark = entry->PendingCommand() != 0 ? entry->RequestMark() : 0;
    const JobHeader header = entry->Header();
    const std::string ripJob(header.name, strnlen(header.name, sizeof header.name));
    OutQAdd result = OutQAdd::Refused;
    if (code == ID_ADD_IMAGE_TO_QUEUE) {
        // A layout of its own holding only this image, queued to play.
        const OutQ_ForRequest request(mark, ripJob);
        result = OutQ_AddImage(entry.get());
    } else if (editor_->AddImage(storedName)) {  // else refused with the editor's box
        // Into the operator's layout, which is queued to play and cleared (the clearing is
        // one undo step, so the composition can be brought back).
        const OutQ_ForRequest request(mark, ripJob);
        if (editor_->QueueLayout(1)) {
            editor_->Clear();
            result = OutQAdd::Queued;
        } else {
            result = editor_->QueueNotSaved() ? OutQAdd::NotSaved : OutQAdd::Refused;
            // The RIP's image leaves the editor again: the operator's layout stays as it was, a
            // refused layout does not take in later jobs, and a retry adds the image anew.
            editor_->RemoveLastImage();
        }
        RefreshPage(this, false);
    }
    if (result == OutQAdd::NotSaved) {
        ZRFlog::Instance()->Print(Channel(), "Command %d: the layout of image %s could not be saved; tried again",
                                  code, storedName.c_str());
        if (!toldNotSaved_) {
            toldNotSaved_ = true;
            std::fprintf(stderr,
                         "varnolt: the layout of image %s could not be saved (disk full?); the RIP's request is "
                         "kept and tried again\n",
                         storedName.c_str());
            if (theApp != nullptr)
                theApp->PostError(QueueDbase::kErrorQueueSave, 0, 0, 0, ("layout of " + storedName).c_str());
        }
        failedImageCommands_.emplace_back(code, storedName);
        return;
    }
    if (result == OutQAdd::Refused)
        ZRFlog::Instance()->Print(Channel(), "Command %d: the layout of image %s was refused; not queued", code,
                                  storedName.c_str());
    // Printing starts now rather than at the next refresh tick.
    if (result == OutQAdd::Queued && ServerReady() && !TouchOpen()) SchedulePrint();
    // Source.db no longer carries the request, once Out.db (holding its layout) is saved.
    SettleImageCommand(StoreQueues(), storedName, mark);
}

void VNpanel::RetryFailedImageCommands() {
    if (failedImageCommands_.empty() || TouchOpen()) return;
    const auto now = std::chrono::steady_clock::now();
    if (now < nextImageRetry_) return;
    nextImageRetry_ = now + std::chrono::seconds(2);
    std::deque<std::pair<int, std::string>> failed;
    failed.swap(failedImageCommands_);
    for (const auto& [code, name] : failed)
        if (SourceEntryNamed(name)) DoImageCommand(code, name);  // an image gone meanwhile is dropped
    if (failedImageCommands_.empty() && toldNotSaved_) {
        toldNotSaved_ = false;
        ZRFlog::Instance()->Print(Channel(), "The layouts the RIP asked for that could not be saved are queued now");
    }
}

void VNpanel::RunWaitingImageCommands() {
    if (runningWaiting_) return;
    runningWaiting_ = true;
    // A command that shows a box runs a loop of its own: what arrives meanwhile queues behind.
    while (!waitingImageCommands_.empty() && !TouchOpen() && !EndedTouchHeld()) {
        const auto [code, name] = waitingImageCommands_.front();
        waitingImageCommands_.pop_front();
        DoImageCommand(code, name);
    }
    runningWaiting_ = false;
}

void VNpanel::ApplySettingsPage() {
    ShowFloatingPage("Settings", 0, 0);
    editor_->ApplySettings();
}

void VNpanel::Command(int code, int value, int async) {
    ++commandsHandled_;
    // Only the print runs on the command thread; every other handler runs on the
    // user-interface thread alone, so the views' state is never touched from two threads.
    if (async) {
        if (code == ID_START_PRINT) {
            OutQ_PrintActive();
        } else {
            ZRFlog::Instance()->Print(Channel(), "Command %d (%d) handed from the command thread to the panel",
                                      code, value);
            if (theApp != nullptr) theApp->PostCommand(code, value);
        }
        return;
    }
    // Rule of the output toolbar's play, pause and skip: Out.db, the trash, the others.
    auto byShown = [this](int out, int trash, int other) {
        const VNshownQueue q = outputView_->Shown();
        return q == VNshownQueue::Current ? out : q == VNshownQueue::Trash ? trash : other;
    };
    switch (code) {
        case ID_OUTQ_VIEW_CHANGED:
            outputView_->SetGeometry();
            outputView_->Reset();
            outputView_->UnselectAll();
            break;
        case ID_OUTQ_SELECT_ALL:
            outputView_->SelectAll();
            outputView_->Draw();
            break;
        case ID_OUTQ_UNSELECT_ALL:
            outputView_->UnselectAll();
            outputView_->Draw();
            break;
        case ID_OUTQ_TRASH_JOB:
            outputView_->Action(2);
            break;
        case ID_OUTQ_DELETE_JOB:
            outputView_->Action(1);
            break;
        case ID_OUTQ_ARCHIVE_JOB:
            outputView_->Action(6);
            break;
        case ID_OUTQ_ARCHIVE_OUT_JOB:
            outputView_->Action(7);
            break;
        case ID_OUTQ_PLAY_JOB:
            outputView_->Action(byShown(8, 3, 11));
            break;
        case ID_OUTQ_PAUSE_JOB:
            outputView_->Action(byShown(9, 4, 12));
            break;
        case ID_OUTQ_SKIP_JOB:
            outputView_->Action(byShown(10, 5, 13));
            break;
        case ID_LAYOUT_NAME:
            if (ZRFparm* p = ZRFparm::ById(VN_PARM_LAYOUT_NAME); ZRFparm::IsValid(p))
                editor_->SetLayoutName(p->Text(false));
            break;
        case ID_SOURCEQ_VIEW_CHANGED:
            sourceView_->SetGeometry();
            sourceView_->Reset();
            sourceView_->CloseMenus();
            break;
        case ID_SOURCEQ_SELECT_ALL:
            sourceView_->SelectAll();
            sourceView_->Draw();
            break;
        case ID_SOURCEQ_UNSELECT_ALL:
            sourceView_->UnselectAll();
            sourceView_->Draw();
            break;
        case ID_SOURCEQ_TRASH_JOB:
            sourceView_->Action(2);
            break;
        case ID_SOURCEQ_DELETE_JOB:
            sourceView_->Action(1);
            break;
        case ID_SOURCEQ_ARCHIVE_JOB:
            sourceView_->Action(6);
            break;
        case ID_SOURCEQ_ARCHIVE_OUT_JOB:
            sourceView_->Action(7);
            break;
        case ID_PRINT_MODE:
            BuildDirectionList(nullptr);
            break;
        case ID_PRINT:
            if (editor_->ImageCount() > 0) editor_->QueueLayout(1);
            break;
        case ID_PRINT_SUSPENDED:
            if (editor_->ImageCount() > 0) editor_->QueueLayout(2);
            break;
        case ID_SAVE:
            if (editor_->ImageCount() > 0) {
                editor_->SaveToArchive();
                outputView_->Reset();
            }
            break;
        case ID_UNDO:
            editor_->Undo();
            break;
        case ID_REDO:
            editor_->Redo();
            break;
        case ID_CLEAR:
            editor_->Clear();
            RefreshPage(this, false);
            break;
        case ID_PUZZLE:
            editor_->NestAll();
            break;
        case ID_GRID:
            editor_->ToggleGrid();
            break;
        case ID_SETTINGS:
            ApplySettingsPage();
            break;
        case ID_PRINTER_INFO_CHANGED:
            if (const VNprintServer* server = VNprintServer::Instance()) {
                const std::string name = server->Info().Name();
                SelectSkin(name.empty() ? nullptr : name.c_str());
                // The media the controller reports may have changed: the editor's scale follows
                // the width now in use (once the main page has laid the editor out).
                if (areas[VN_AREA_EDITOR][2] > 0 && !TouchOpen()) editor_->SetGeometry();
                if (server->ControllerState() > kControllerReady) RedrawViews();
            }
            break;
        case ID_START_PRINT:
            ExecuteAsync(ID_START_PRINT, false);
            break;
        case ID_JOB_JOINED:
        case ID_PRINT_ENDED:
            outputView_->Reset();
            break;
        case ID_QUEUES_CHANGED:
            sourceView_->Reset();
            UpdateDiskSpace();
            RefreshPage(this, false);
            break;
        case ID_MAINTENANCE_ENDED:
            // A rebuild or purge changed the queues behind the views' backs.
            outputView_->Reset();
            sourceView_->Reset();
            UpdateDiskSpace();
            RefreshPage(this, false);
            break;
        case ID_ADD_IMAGE_TO_QUEUE:
        case ID_ADD_IMAGE_TO_LAYOUT:
        case ID_ADD_IMAGE_AND_PRINT:
            // Without the stored name (a command posted by index only) the name is read at
            // the index now; index 0 is the first image of the queue like any other.
            if (auto entry = SourceEntryAt(value)) ImageCommand(code, std::string(entry->Name()));
            break;
        default:
            // Codes handled by the pages or carrying only a bound parameter.
            break;
    }
}
