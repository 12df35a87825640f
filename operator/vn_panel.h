// VNpanel: the operator interface's one full-screen window (1920 x 1080, grid 24 x 18).
//
// This file holds the panel's frame: creation, the start hook, the label lists of the
// parameters the print server creates, the yes/no and OK boxes, the command dispatcher and
// the start-up gate (nothing acts while the controller state is below 2). The views (queue
// lists, layout editor, touch areas) plug into the dispatcher and the touch hooks.
//
// Threads: everything runs on the user-interface thread; other threads reach the panel only
// through posted commands and error records.
#pragma once

#include <cstdint>

#include "frameworklib/ui/zrf_panel.h"
#include "printserver/panel_command.h"

class VNpanel : public ZRFpanel {
  public:
    static constexpr int kWidth = 1920;
    static constexpr int kHeight = 1080;
    static constexpr int kGridColumns = 24;
    static constexpr int kGridRows = 18;
    static constexpr int kPrintModeListSize = 40;  // 39 names and the end mark
    static constexpr int kAreaMargin = 3;
    static constexpr int kControllerReady = 2;  // controller state from which the panel acts

    VNpanel();
    ~VNpanel() override;

    // ---- framework hooks ----
    void InitPanel() override;
    bool KeyChar(unsigned key, unsigned repeat, unsigned flags) override;
    void Refresh(bool tick) override;
    void Command(int code, int value, int async) override;

    // ---- boxes used across the program ----
    bool YesNoBox(const char* text);
    int OkBox(const char* text);
    // A replacement for the boxes (tests); without it YesNoBox asks in the framework's confirm
    // box, and answers no while the panel has no window, so no destructive action runs unasked.
    static bool (*YesNoBoxHook)(const char* text);

    // True from controller state 2 on (the print server is up).
    static bool ServerReady();

    // ---- label lists of parameters 32, 33 and 45 (filled by the views) ----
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
    int32_t areas[8][4] = {};
    int32_t lastCopiesSeen = -1;

    // Command codes handled so far (tests).
    int CommandsHandled() const { return commandsHandled_; }

  private:
    int commandsHandled_ = 0;
};

// The program's panel (thePanel as a VNpanel), null before it is built.
VNpanel* TheVNpanel();
