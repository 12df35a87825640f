// The two queue list views of the main page: the output-queue list with its active-job card
// (touch areas 1 and 4, record OutQ) and the source-image list (touch area 3, record SourceQ).
// Their operations are free functions named after the record (OutQ_Draw, SourceQ_HitTest);
// the panel reaches them through the VNlistView adapters OutQ_View() and SourceQ_View().
//
// Gesture model (user-interface thread; design note)
//   press: the row under the finger is found under the shown queue's lock and remembered by
//   its stored name as well as by its index -> moves: scroll (1), swipe (2), drag out (3,
//   source list), reorder (4, output list) -> release: the row is found again by its name; a
//   row that left the queue meanwhile (the job sender took it, a maintenance thread removed
//   it) is not acted on, and no gesture ever acts on the entry that slid into its place.
//   Rows are read under the queue's lock and clamped to its count at every draw. The active-job
//   card's entry is found again by its name the same way; no touch holds a queue's lock from
//   one of its steps to the next (the print and the job receiver wait for none).
// Threads: everything runs on the user-interface thread except the loaders (boot thread) and
//   SourceQ_Busy(), which the RIP data receiver reads; the fields it reads are atomics.
// Lock order: queue locks (several through QueueLocks) before the panel's drawing lock;
//   nothing holds the drawing lock while it takes a queue's.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "operator/list_scroll.h"
#include "operator/vn_views.h"
#include "printserver/jobstore/queue_entry.h"

class QueueDbase;
class ZRFdc;
namespace platform::gfx {
class Bitmap;
}

struct QueueView {
    ListScroll scroll;
    std::unique_ptr<platform::gfx::Bitmap> dragImage;  // source list: the dragged-out picture
    int16_t dragImageWidth = 0, dragImageHeight = 0;
    QueueDbase* shown = nullptr;
    QueueDbase* active = nullptr;     // Out_Active.db
    QueueDbase* out = nullptr;        // Out.db
    QueueDbase* printed = nullptr;    // Out_Printed.db
    QueueDbase* receiving = nullptr;  // the images being received
    QueueDbase* source = nullptr;     // Source.db
    QueueDbase* archive = nullptr;
    QueueDbase* trash = nullptr;
    int32_t activeRect[4] = {};  // x, y, w, h
    int32_t listRect[4] = {};    // x, y, w, h
    int32_t scrollGrab = 0;
    int32_t pitch = 0;
    std::atomic<int32_t> openItem{0};  // index + 1 of the row whose menu is open
    int32_t buttonWidth = 0;
    int32_t reorderTarget = 0;
    int32_t dragY = 0;
    std::atomic<int32_t> marking{0};  // marked rows; marking mode while above 0
    // The gesture's rows by stored name (see the design note).
    std::string touchedName;
    std::string openName;
    std::string activeName;           // the active card's entry pressed, from its press to its release
    int32_t dragX = 0, dragPicY = 0;  // source list: where the drag picture is
};

extern QueueView OutQ;
extern QueueView SourceQ;

// ---- output-queue list ----
inline constexpr int kOutQPitch[3] = {106, 56, 31};
inline constexpr int kOutQButton[3] = {80, 40, 20};
inline constexpr int kActiveButton = 80;

void OutQ_Attach();  // points the record at the loaded queues (after OutQ_Load)
void OutQ_SetGeometry();
void OutQ_Reset();
void OutQ_Draw();
void OutQ_DrawItem(int row, bool erase);
void OutQ_DrawItemLarge(int x, int y, QueueEntry* entry, bool erase);
void OutQ_DrawItemMedium(int x, int y, QueueEntry* entry, bool erase);
void OutQ_DrawItemSmall(int x, int y, QueueEntry* entry, bool erase);
void OutQ_DrawActiveJob();
void OutQ_DrawActiveJobHeader();
void OutQ_UpdateToolbar();
void OutQ_HitTest(int area, int x, int y, bool isDouble);
void OutQ_TouchMove(int x, int y);
void OutQ_TouchUp(int x, int y);
void OutQ_LongPress();
void OutQ_SelectAll();
void OutQ_UnselectAll(int item);
bool OutQ_Action(int type);
void OutQ_EmptyTrash();
void OutQ_TouchCancel();
int OutQ_ViewMode();
// The swipe-menu bytes a row gets in the shown queue (rewritten at every drawing).
void OutQ_SetMenu(QueueEntry* entry);
// The card's buttons from the print state: [1] and [2] of the active entry's menu.
void OutQ_SetActiveMenu(QueueEntry* entry, uint8_t printState);
// Where the swipe offset of a released row comes to rest (k: 1 in the archive and trash).
int OutQ_SnapOffset(int offset, int buttonWidth, int k);
// The offset a finger distance gives, bent past the ends.
int OutQ_BendOffset(int dx, int buttonWidth, int k);
// A stored layout named by no other entry of the output queues (skipping marked entries of
// `skipMarkedIn`); only then may its file be deleted.
bool OutQ_LayoutUnshared(const std::string& storedName, QueueDbase* skipMarkedIn);
// The copies keyboard: returns the new value, or -1 when cancelled. Tests script it.
extern int (*OutQ_CopiesKeyboardHook)(int value, int minimum, int maximum);
// Opening a layout in the editor on a double press: true when all images are there.
extern bool (*OutQ_OpenLayoutHook)(const std::string& storedName);

// ---- source-image list ----
inline constexpr int kSourceQPitch[3] = {106, 56, 26};
inline constexpr int kSourceQButton[3] = {80, 40, 16};
inline constexpr int kReceivingPitch = 106;

void SourceQ_Attach();
void SourceQ_SetGeometry();
void SourceQ_Reset();
void SourceQ_Draw();
void SourceQ_DrawItem(int row, bool touched, ZRFdc* dc);
void SourceQ_DrawEntry(int x, int y, QueueEntry* entry, bool touched, ZRFdc* dc);
bool SourceQ_HitTest(int area, int x, int y);
void SourceQ_TouchMove(int x, int y);
void SourceQ_TouchUp();
int SourceQ_LongPress();
void SourceQ_SelectAll();
void SourceQ_UnselectAll(int item);
void SourceQ_Action(int code);
void SourceQ_UpdateToolbar();
void SourceQ_EmptyTrash();
void SourceQ_TouchCancel();
int SourceQ_ViewMode();
std::unique_ptr<platform::gfx::Bitmap> SourceQ_MakeDragImage();
// Receiving rows shown: as many as leave the list at least one row (never above the list).
int SourceQ_ReceivingShown();
// Marks or an open menu: the RIP receiver waits (bounded) before it changes the source queues.
bool SourceQ_Busy();
// Where a drag out of the list is dropped in the layout editor: the stored names of the
// images, in order. Returns how many were added. The layout editor installs it.
extern int (*SourceQ_DropOnEditorHook)(const std::vector<std::string>& storedNames);

// The adapters the panel calls.
VNlistView* OutQ_View();
VNlistView* SourceQ_View();
