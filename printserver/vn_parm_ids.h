// Parameter IDs of the print server and the operator interface (the application creates the
// parameters; the panel and the views reach them by these IDs).
#pragma once

enum VNparmId : int {
    VN_PARM_OUTQ_VIEW_MODE = 2,
    VN_PARM_LAYOUT_NAME = 17,
    VN_PARM_LAYOUT_GRID = 18,
    VN_PARM_LAYOUT_LOCK = 19,
    VN_PARM_SOURCEQ_VIEW_MODE = 20,
    VN_PARM_PRINT_MODE = 32,
    VN_PARM_PRINT_DIR = 33,
    VN_PARM_COPIES = 34,
    VN_PARM_PROFILE = 45,
    VN_PARM_REP_X = 60,
    VN_PARM_REP_Y = 61,
    VN_PARM_STEP_X = 62,
    VN_PARM_STEP_Y = 63,
    VN_PARM_REP_X_N = 64,
    VN_PARM_REP_Y_N = 65,
    VN_PARM_STEP_X_N = 66,
    VN_PARM_STEP_Y_N = 67,
    VN_PARM_MEDIA_WIDTH = 74,
    VN_PARM_LAYOUT_UNIT = 75,
    VN_PARM_NEST_X = 78,
    VN_PARM_NEST_Y = 79,
    VN_PARM_REPEAT_UNIT = 80,
    VN_PARM_REPEAT_UNIT_IMPERIAL = 81,
    VN_PARM_XXX1 = 98,
};
