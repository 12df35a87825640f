// VNpanel: the operator interface's one full-screen window (1920 x 1080, grid 24 x 18).
//
// It adds what the operator touches outside the page widgets: the touch areas and their
// dispatch, the command table (widget presses no page handled and the notifications the print
// server posts), the 500 ms refresh that schedules printing, the maintenance menu, the yes/no
// and OK boxes, dropped queue files, the print-mode, direction and profile choice lists, the
// disk-space figures, and the skin images and fonts the operator interface draws with. The
// views (output list, source list, layout editor) plug in through vn_views.h.
//
// Touch model (user-interface thread; design note)
//   idle (current area 0) -> pressed: a free-area press inside a touch area, with the print
//   server up, is offered to the three views' hit tests, which set the current area, the
//   touched item and the drag mode -> moves and a possible long press go to the view of the
//   current area -> release: the view's release, then area, item and drag mode back to 0.
//   Drag mode 5 marks a press that already acted. While a touch is open further presses are
//   ignored, and the refresh neither draws nor schedules.
//   A question asked during a touch (YesNoBox, OkBox) first ends the touch itself: the views
//   drop what the press holds and the release that follows, real or sent by the box, only
//   clears the press record. So the touch state is balanced whatever the answer and whether a
//   release arrives. A floating page or the keyboard opened from a
//   press ends the touch the same way (OpenFloatingPage, EditParameter), and a view whose
//   hit test opened one does not take the press up again afterwards (TouchEnded).
//   Presses come from one source at a time, the screen or a remote client (the framework's
//   "one hand at a time", zrf_wnd.h); "the finger" a touch ended by code waits for is the hand
//   of the source that owns the press (ZRFwnd::HandDown), never the other source's.
// Threads: everything runs on the user-interface thread, except code 52 with async set, which
// runs the job sender on the panel's command thread. Any other code the command thread offers
// is posted back to the user-interface thread, so no command handler runs on two threads.
// Other threads reach the panel through posted commands and error records only.
// Ownership: the fonts and the choice-list texts are the panel's; the skin images are shared
// with the framework's image cache; the views are borrowed (they live as long as the program).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "frameworklib/ui/zrf_panel.h"
#include "operator/vn_views.h"
#include "printserver/panel_command.h"
#include "printserver/print_mode.h"

class ImageJob;
class Layout;
class VNlayoutView;
class QueueEntry;
struct JobQueues;
namespace platform::gfx {
class Font;
}

// Touch areas of the panel.
enum VNtouchArea : int {
    VN_AREA_NONE = 0,
    VN_AREA_OUTQ = 1,     // output-queue list
    VN_AREA_EDITOR = 2,   // layout editor
    VN_AREA_SOURCEQ = 3,  // source-image list
    VN_AREA_ACTIVE = 4,   // active-job area
    VN_AREA_INFO = 6,     // information strip (disk bar, maintenance menu)
    VN_AREA_DEBUG = 7,    // debug strip
};

// Drag modes of a touch.
enum VNdragMode : int {
    VN_DRAG_NONE = 0,
    VN_DRAG_SCROLL = 1,
    VN_DRAG_SWIPE = 2,
    VN_DRAG_OUT = 3,
    VN_DRAG_REORDER = 4,
    VN_DRAG_CONSUMED = 5,
};

class VNpanel : public ZRFpanel {
  public:
    static constexpr int kWidth = 1920;
    static constexpr int kHeight = 1080;
    static constexpr int kGridColumns = 24;
    static constexpr int kGridRows = 18;
    static constexpr int kPrintModeListSize = 40;  // 39 names and the end mark
    static constexpr int kAreaMargin = 3;
    static constexpr int kControllerReady = 2;  // controller state from which the panel acts
    static constexpr int kAreaCount = 8;        // slots 0 and 5 stay empty
    static constexpr int kFontCount = 8;
    static constexpr int kSwipeThreshold = 10;  // px before a move is a swipe
    static constexpr int kDebugSwipe = 150;     // px of the debug strip's swipes
    static constexpr int kScrollBarWidth = 16;
    static constexpr int kScrollBarMinHandle = 12;
    static constexpr int kScrollBarSlack = 100;       // no bar unless the content is this much longer
    static constexpr std::size_t kDropPathMax = 200;  // characters of a dropped file's path
    static constexpr const char* kDebugQuestion =
        "<Activating the debug features could generate unexpected behaviours. Do you want to confirm?>";

    VNpanel();
    ~VNpanel() override;

    // ---- framework hooks ----
    void InitPanel() override;
    bool KeyChar(unsigned key, unsigned repeat, unsigned flags) override;
    void TouchDown(int freeArea, int x, int y) override;
    void DoubleTouch(int freeArea, int x, int y) override;
    void LongPress(int freeArea, int x, int y) override;
    void TouchMove(int freeArea, int x, int y) override;
    void TouchUp(int freeArea, int x, int y) override;
    void Refresh(bool tick) override;
    void Command(int code, int value, int async) override;
    int64_t handle_message(const platform::gui::Message& m) override;

    // ---- touch ----
    void TouchDispatch(int freeArea, int x, int y, bool isDouble);
    void SetTouchArea(int area, int x, int y, int w, int h);
    // The first of areas 1-7 that strictly contains the point; 0 when none.
    int HitTestArea(int x, int y) const;
    // The touch areas of the main page from the grid (cell w x h, origin ox, oy).
    void SetMainTouchAreas();
    // 0 below the threshold; else 1 right, 2 left, 4 down, 3 up.
    static int SwipeDirection(int x, int y, int x0, int y0, int* dx, int* dy);
    // The swipe-menu byte under x of an item shifted by its swipe offset; 0 when none.
    uint8_t SwipeMenuHit(int x, int area, int buttonWidth, const QueueEntry* entry);
    // Ends the open touch without a release (views drop what the press holds).
    void CancelTouch();
    bool TouchOpen() const { return touchArea != VN_AREA_NONE; }
    // True from a CancelTouch until the next press: the press in progress was ended (a box,
    // page or keyboard took its release), so nothing may take it up as a touch again.
    bool TouchEnded() const { return touchEnded_; }
    // A floating page or the keyboard opened from a press: the touch ends first, as for a
    // question, because the release goes to the page.
    void OpenFloatingPage(const char* name);
    bool EditParameter(const char* title, ZRFparm* parameter);

    // ---- commands that name an image (the RIP's automatic commands) ----
    // Codes 56-58 with the image's stored name (the index a command carries may be stale).
    // While a touch in the layout editor is open they wait, in their order, and run once it
    // ends: a layout is queued as the operator sees it when the finger is up.
    void ImageCommand(int code, const std::string& storedName);
    // Runs the image commands that waited, when no touch is open and no finger whose editor
    // touch was ended by code is still down.
    void RunWaitingImageCommands();
    // A touch in the editor ended by code (a box, a page change) is not a lifted finger: while
    // that finger stays down the image commands keep waiting, at most this long.
    static constexpr uint64_t kEndedTouchWaitMs = 30000;
    bool EndedTouchHeld();
    std::size_t WaitingImageCommands() const { return waitingImageCommands_.size(); }

    // ---- boxes used across the program ----
    bool YesNoBox(const char* text);
    int OkBox(const char* text);
    // An OK box shown once the user-interface thread's current loop (a box, a page) handles it;
    // while the start-up page is up (a controller restart) it is held until the main page is
    // back (PostHeldBoxes), so that no box hides the start-up page behind a picture of the main one.
    void PostOkBox(const std::string& text);
    void PostHeldBoxes();
    // Scripted answers (tests, remote tools): when set they answer instead of a box.
    static bool (*YesNoBoxHook)(const char* text);

    // ---- maintenance menu ----
    void MaintenanceMenu();
    // One item of the menu (1-based as shown; separators do nothing). Questions included.
    void MaintenanceItem(int item);
    // Maintenance procedures still running, and a bounded wait until none is.
    static int MaintenanceRunning();
    static bool WaitMaintenance(std::chrono::milliseconds timeout);
    // Shows the pop-up and returns the chosen item (1-based, 0 dismissed); tests script it.
    static int (*MaintenancePopupHook)(const char* const* items);

    // ---- dropped files ----
    // One dropped file: imports the queue entry and its companion files. False when refused.
    bool DropFile(const std::string& path);

    // ---- choice lists of parameters 32, 33 and 45 ----
    void BuildPrintModeList(const ImageJob* job, const Layout* layout);
    void BuildDirectionList(const ImageJob* job);
    // The controller's table record of the chosen print-mode list position (parameter 32);
    // false when the list is empty.
    bool ChosenPrintMode(PrintMode* mode) const;
    // Table index of a list position (-1 outside the list).
    int PrintModeTableIndex(int position) const;

    // ---- disk ----
    void UpdateDiskSpace();
    float DiskTotalMb() const { return diskTotal_.load(); }
    float DiskFreeMb() const { return diskFree_.load(); }
    void DrawScrollBar(ZRFdc* dc, const platform::gfx::Rect& rect, int total, int position, bool rightEdge);

    // ---- views ----
    // A null view leaves the do-nothing list, or for the editor the panel's own layout editor.
    void AttachViews(VNlistView* output, VNlistView* source, VNeditorView* editor);
    VNlayoutView* LayoutView() { return layoutView_.get(); }
    VNlistView& OutputView() { return *outputView_; }
    VNlistView& SourceView() { return *sourceView_; }
    VNeditorView& Editor() { return *editor_; }

    // ---- fonts ----
    const platform::gfx::Font* PanelFont(int index) const;
    // The face a font slot asks for and the substitute it resolved to ("" before InitPanel).
    std::string PanelFontFile(int index) const;

    // True from controller state 2 on (the print server is up).
    static bool ServerReady();
    // True while the framework rebuilds hidden pages for the web clients: no side effects.
    bool Offscreen() const { return buildingPages.load(); }

    // ---- label lists of parameters 32, 33 and 45 ----
    const char* printModeList[kPrintModeListSize] = {"", nullptr};
    const char* directionList[4] = {"", nullptr, nullptr, nullptr};
    const char* profileList[2] = {"<Any profile>", nullptr};
    const char* directionNames[3] = {"Uni", "Bidi", "SmartBidi"};

    // ---- state the views share ----
    int32_t areaMargin = kAreaMargin;
    int32_t layoutLetter = 0;
    int32_t layoutLevels = 0;
    int8_t firstMatchingMode = -1;
    int32_t touchArea = 0;
    int32_t touchedItem = 0;
    int32_t dragMode = 0;
    int32_t areas[kAreaCount][4] = {};
    struct Press {
        int32_t down = 0, x = 0, y = 0;
    } presses[2];
    int32_t lastCopiesSeen = -1;
    std::string bootPicture = "BootGround";
    std::vector<ZRFimage> skinImages;  // held so the cache keeps them while the panel lives

    // Command codes handled so far (tests; read from any thread).
    int CommandsHandled() const { return commandsHandled_.load(); }

  private:
    std::vector<std::string> heldBoxes_;  // PostOkBox texts waiting for the main page
    void LoadPanelFonts();
    void LoadPanelImages();
    void RedrawViews();
    // Starts the first layout of "Out.db" in play when nothing prints and the operator is not
    // at the output list; true when it was started.
    bool SchedulePrint();
    void ApplySettingsPage();
    // True when the entry was taken; *stored gets the stored name its record holds.
    bool ImportEntry(const std::string& path, int queueIndex, std::string* stored);
    void CopyCompanions(const std::string& path, const std::string& stored);
    void StartMaintenance(int (*procedure)(const JobQueues&));

    void DoImageCommand(int code, const std::string& storedName);
    void RetryFailedImageCommands();

    std::atomic<int> commandsHandled_{0};
    std::deque<std::pair<int, std::string>> waitingImageCommands_;  // code, stored name
    bool runningWaiting_ = false;
    // Image commands whose layout could not be saved, tried again every 2 s by the tick.
    std::deque<std::pair<int, std::string>> failedImageCommands_;
    std::chrono::steady_clock::time_point nextImageRetry_{};
    bool toldNotSaved_ = false;  // the operator was told that such a layout could not be saved
    bool releaseOnly_ = false;  // the touch was ended early: its release only clears the press
    bool touchEnded_ = false;   // the press in progress was ended by CancelTouch
    // An editor touch was ended by code while its finger stayed down, and when.
    bool endedTouchHeld_ = false;
    uint64_t endedTouchAt_ = 0;  // platform::tick_ms
    void NoteEndedTouch();
    std::array<std::unique_ptr<platform::gfx::Font>, kFontCount> fonts_;
    std::atomic<float> diskTotal_{0.0f}, diskFree_{0.0f};
    // The print-mode list's own copies of the names and the table positions they came from;
    // the table they index is kept with them (a reconnect replaces the current one).
    std::array<std::array<char, kPrintModeNameSize + 1>, kPrintModeListSize - 1> printModeNames_{};
    std::array<int16_t, kPrintModeListSize - 1> printModeIndex_{};
    int printModeCount_ = 0;
    std::shared_ptr<const PrintModeList> printModeTable_;

    VNlistView defaultList_[2];
    VNeditorView defaultEditor_;
    std::unique_ptr<VNlayoutView> layoutView_;  // the layout editor, unless another is attached
    VNlistView* outputView_ = &defaultList_[0];
    VNlistView* sourceView_ = &defaultList_[1];
    VNeditorView* editor_ = &defaultEditor_;
};

// The program's panel (thePanel as a VNpanel), null before it is built.
VNpanel* TheVNpanel();
