// The output queue's part of the print flow: a received image becomes a one-image layout queued
// to play, the 500 ms tick moves the first playable layout to "Out_Active.db", and the panel's
// command thread prints it.
//
// Threads: OutQ_AddImage, OutQ_AddLayout and OutQ_SchedulePrint run on the user-interface
// thread (posted commands and the refresh tick); OutQ_PrintActive runs on the panel's command
// thread. The queues lock themselves; two-queue moves take both locks in the store's order.
#pragma once

#include <cstdint>

class Layout;
class QueueEntry;
struct PrintContext;

// Code 56: a new layout holding the entry's image at 0, 0, queued to play. False when the image
// is not complete or the layout cannot be saved.
bool OutQ_AddImage(const QueueEntry* sourceEntry);
// Adds the stored layout to "Out.db" in the given state and saves the queue.
bool OutQ_AddLayout(Layout* layout, uint8_t state);
// The scheduling rule: skipped while the command thread is busy or "Out_Active.db" holds an
// entry; otherwise the first 'play' entry before any 'pause' moves to "Out_Active.db" and, once
// the controller is up, ID_START_PRINT is posted. True when an entry moved.
bool OutQ_SchedulePrint(bool commandThreadBusy);
// What the job sender takes from the application.
PrintContext OutQ_PrintContext();
// Code 52 on the command thread: prints the entry of "Out_Active.db".
void OutQ_PrintActive();
