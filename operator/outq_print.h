// The output queue's part of the print flow: a received image becomes a one-image layout queued
// to play, the 500 ms tick moves the first playable layout to "Out_Active.db", and the panel's
// command thread prints it.
//
// No layout wider than the media in use is queued, started or joined to a running print: the
// queuing refuses it wherever it comes from (the editor, a RIP job queued alone or added to the
// layout then queued), with the box naming the RIP job; the scheduling and the command thread
// pass it over (state skip) with a message, and the job sender asks before it joins one. A
// layout is as wide as the widest it prints: each image's own width counts beside its repeat
// (the editor cuts an image wider than the media to a repeat as wide as the media).
//
// Threads: OutQ_AddImage, OutQ_AddLayout and OutQ_SchedulePrint run on the user-interface
// thread (posted commands and the refresh tick); OutQ_PrintActive runs on the panel's command
// thread. The queues lock themselves; two-queue moves take both locks in the store's order.
#pragma once

#include <cstdint>
#include <string>

class Layout;
class QueueEntry;
struct PrintContext;

// What became of a layout to be queued: queued (in "Out.db", whose save a full disk may still
// delay), refused for what it is (wider than the media, an image that is not complete or cannot
// be placed: trying again changes nothing), or not saved (its file could not be written, a
// full disk: it may work later).
enum class OutQAdd { Queued, Refused, NotSaved };

// Code 56: a new layout holding the entry's image at 0, 0, queued to play.
OutQAdd OutQ_AddImage(const QueueEntry* sourceEntry);
// Adds the stored layout to "Out.db" in the given state, saves the queue and shows the new row.
// A layout wider than the media in use is refused with a message (and its file removed).
OutQAdd OutQ_AddLayout(Layout* layout, uint8_t state);
// While one lives (user-interface thread), the next layout queued is the one made for the RIP
// request of that mark (QueueEntry::RequestMark): its queue entry carries the mark. Only the
// first layout queued takes it, so one queued from a box's loop meanwhile does not.
// ripJob names the RIP's job the layout is made for: a refusal says which job it was.
class OutQ_ForRequest {
  public:
    explicit OutQ_ForRequest(uint64_t mark, const std::string& ripJob = {});
    ~OutQ_ForRequest();
    OutQ_ForRequest(const OutQ_ForRequest&) = delete;
    OutQ_ForRequest& operator=(const OutQ_ForRequest&) = delete;
};
// The media width in use, mm: the operator's setting (parameter 74), never wider than the media
// the controller reports; the controller's width while no setting is made; 0 when neither is
// known.
int OutQ_MediaWidthMm();
// True when a layout this many dots wide at this resolution lies within the media (mm).
bool OutQ_FitsMedia(int64_t widthDots, int xResolution, int mediaMm);
// The same for a queued layout against the media in use (true while no media is known).
bool OutQ_EntryFitsMedia(const QueueEntry& entry);
// The scheduling rule: skipped while the command thread is busy or "Out_Active.db" holds an
// entry; otherwise the first 'play' entry before any 'pause' moves to "Out_Active.db" and, once
// the controller is up, ID_START_PRINT is posted. True when an entry moved.
bool OutQ_SchedulePrint(bool commandThreadBusy);
// What the job sender takes from the application.
PrintContext OutQ_PrintContext();
// Code 52 on the command thread: prints the entry of "Out_Active.db".
void OutQ_PrintActive();
