// PanelCommand: the codes the main panel's Command receives: widget presses that no page
// handled and the notifications the print server posts from its threads.
#pragma once

enum PanelCommand : int {
    ID_OUTQ_VIEW_CHANGED = 2,
    ID_OUTQ_SELECT_ALL = 8,
    ID_OUTQ_UNSELECT_ALL = 9,
    ID_OUTQ_TRASH_JOB = 10,
    ID_OUTQ_DELETE_JOB = 11,
    ID_OUTQ_ARCHIVE_JOB = 12,
    ID_OUTQ_ARCHIVE_OUT_JOB = 13,
    ID_OUTQ_PLAY_JOB = 14,
    ID_OUTQ_PAUSE_JOB = 15,
    ID_OUTQ_SKIP_JOB = 16,
    ID_LAYOUT_NAME = 17,
    ID_SOURCEQ_VIEW_CHANGED = 20,
    ID_SOURCEQ_SELECT_ALL = 25,
    ID_SOURCEQ_UNSELECT_ALL = 26,
    ID_SOURCEQ_TRASH_JOB = 27,
    ID_SOURCEQ_DELETE_JOB = 28,
    ID_SOURCEQ_ARCHIVE_JOB = 29,
    ID_SOURCEQ_ARCHIVE_OUT_JOB = 30,
    ID_PRINT_MODE = 32,
    ID_PRINT_DIR = 33,
    ID_COPIES = 34,
    ID_PRINT = 36,
    ID_PRINT_SUSPENDED = 37,
    ID_SAVE = 38,
    ID_UNDO = 39,
    ID_REDO = 40,
    ID_CLEAR = 41,
    ID_PUZZLE = 42,
    ID_GRID = 43,
    ID_SETTINGS = 44,
    ID_PRINTER_INFO_CHANGED = 46,
    ID_DISKINFO = 48,
    ID_START_PRINT = 52,
    ID_JOB_JOINED = 54,
    ID_QUEUES_CHANGED = 55,
    ID_ADD_IMAGE_TO_QUEUE = 56,
    ID_ADD_IMAGE_TO_LAYOUT = 57,
    ID_ADD_IMAGE_AND_PRINT = 58,
    ID_PRINT_ENDED = 59,
    ID_MAINTENANCE_ENDED = 60,  // a rebuild or purge ended: the lists are read again
};

// End codes of the user-interface loop.
enum PanelEndCode : int {
    VN_END_NONE = 0,
    VN_END_RESTART = 3,
    VN_END_EXIT = 4,     // the operator's exit
    VN_END_UPDATE = 5,   // an update package arrived over the control port
    VN_END_RESTORE = 7,  // parameters restored from the web
};
