// ZRFpanel: the one full-screen touch panel of an application. It owns the 2048 widget
// slots, the geometry and layout grid, the skin, the pop-up stack and the window stack, and
// runs the user-interface loop.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "frameworklib/app/zrf_error.h"
#include "frameworklib/ui/zrf_messages.h"
#include "frameworklib/ui/zrf_skin.h"
#include "frameworklib/ui/zrf_wnd.h"
class ZRFlogwnd;
class ZRFparm;
class ZRFrpanel;
class UIeditor;

// End codes of the user-interface loop used by the framework.
inline constexpr int ZRF_END_EXIT = 4;
inline constexpr int ZRF_END_RESTART = 7;
inline constexpr int ZRF_POPUP_STACK = 5;

class ZRFpanel : public ZRFwnd {
  public:
    ZRFpanel();
    ~ZRFpanel() override;

    // Added hooks.
    virtual void InitPanel();
    virtual int ShowError(ZRFerror* error);
    virtual bool KeyChar(unsigned key, unsigned repeat, unsigned flags);

    // Set-up.
    void SetGeometry(int width, int height, int columns, int rows);
    void SetWindowSize(int w, int h);
    void EnableCursor() { cursorVisible = true; }
    static int GetScreenWidth();
    static int GetScreenHeight();
    void ParseSwitches();
    void UpdateGrid();

    // Running.
    int RunFullScreen();
    int RunWindowed(const char* title);
    void RegisterTouch();
    // Makes the remote-panel server for panel number n (port 9200 + n) and keeps it; false
    // when it cannot listen (it is kept all the same).
    bool CreateRemotePanel(int n);
    // Ends the user-interface loop with code (any thread); boxes open over it end unanswered.
    void EndModalLoop(int code) { end_modal(code); }

    // Pages.
    void ShowPage(const char* name);
    void ActivatePage(ZRFpage* page);
    void BuildPage(const char* name);
    void RebuildPage(ZRFpage* page);
    void UpdateAllPages(int id);
    void PublishPages();
    void RefreshPage(ZRFwnd* window, bool tick);

    // Widget slots (lists of ids ended by 0).
    int EnableWidgets(bool enable, int id, ...);
    int ShowWidgets(bool show, int id, ...);
    void SetBlink(bool on, int id, ...);
    void HidePageWidgets(const char* name);
    // Remote subscribers of slot id get a bit event (shared variables area, through the hook).
    void NotifyWidgetSubscribers(int id, bool on) {
        if (WidgetSubscribersHook) WidgetSubscribersHook(id, on);
    }
    static void (*WidgetSubscribersHook)(int id, bool on);
    ZRFwnd* TopPopup();
    int PushPopup(ZRFwnd* window);
    void PopPopup(ZRFwnd* window);

    // Modal boxes, keyboard and floating pages (bodies in zrf_msgbox.cpp, zrf_keyboard.cpp).
    int ConfirmBox(const char* text, const char* const* buttons, const char* const* icons = nullptr);
    int ErrorBox(const char* text, const char* secondText, const char* const* buttons,
                 const char* const* icons = nullptr);
    int InfoBox(const char* text, const char* const* buttons, const char* const* icons = nullptr, int = 0,
                int = 0);
    int ShowErrorBox(ZRFerror* error);
    bool ShowKeyboard(const char* title, ZRFparm* parameter, bool hidden);
    void ShowFloatingPage(const char* name, double width = 0, double height = 0);

    // Log-in: modes 0 and 2 log in, 1 and 3 log out; 0 and 1 show the page again.
    void Login(int mode, const char* password);
    // The service password of a date (default rule; the setting "ServicePasswordRule" may
    // replace it). Exposed for tests and the service staff's tool.
    static std::string ServicePassword(int year, int month, int day, int weekday);

    // Skins.
    void SelectSkin(const char* name);
    // The folder that holds the skins ("Skins" in the working directory, else the build's).
    static std::string SkinsRoot();
    void LoadFonts();
    void LoadSkinImages();
    static ZRFimage LoadImage(const char* name, bool useCache, bool optional);
    static ZRFimage LoadImage(const std::string& name, bool useCache, bool optional);
    static std::string FrameworkImagePath(const char* name);
    // Cursor of the UI editor for the edge bits of ZRFwidget::HitBorder.
    static platform::gui::CursorShape EditorCursor(int edges);
    static std::unique_ptr<platform::gfx::Font> CreatePrivateFont(const char* family, int size,
                                                                  const char* style);

    int64_t handle_message(const platform::gui::Message& m) override;

    // Window stack (every framework window pushes itself when created). Another thread uses
    // the top window only while it holds it (HoldTopWindow, then ReleaseWindow): a window
    // leaving the stack (a box ending) waits until no thread holds it.
    void PushWindow(ZRFwnd* w);
    void RemoveWindow(ZRFwnd* w);
    ZRFwnd* TopWindow();
    ZRFwnd* HoldTopWindow();
    void ReleaseWindow(ZRFwnd* w);

    // Fields.
    struct PopupStack {
        int32_t stamp = 0;
        std::mutex lock;
        ZRFwnd* windows[ZRF_POPUP_STACK] = {};
        int32_t stamps[ZRF_POPUP_STACK] = {};
    } popupStack;
    bool pagesBuilt = false;
    std::unique_ptr<ZRFwidget[]> slots;
    std::string skinName = "Default";
    std::string skinFolder = "Skins/Default";
    std::string defaultSkinFolder = "Skins/Default";
    int16_t windowX = 0, windowY = 0;
    int16_t width = 1920;
    int16_t logWidth = 0;
    int16_t height = 1080;
    int16_t gridColumns = 24, gridRows = 18;
    int16_t windowWidth = 1920, windowHeight = 1080;
    int16_t marginX = 0, marginY = 0;
    int16_t cellWidth = 0, cellHeight = 0;  // the grid cell; hides ZRFwnd's (0 on the panel)
    bool cursorVisible = false;
    bool swipeOpensLog = true;
    UIeditor* uiEditor = nullptr;
    ZRFrpanel* remotePanel = nullptr;
    std::deque<ZRFwnd*> windowStack;  // written on the user-interface thread under windowStackMutex
    std::mutex windowStackMutex;
    std::condition_variable windowReleased;
    ZRFlogwnd* logWindow = nullptr;
    // Set by "-headless" or when no display can be opened.
    bool headless = false;

    // Where other areas plug in: the log window, machine control's monitors (F1-F3, which
    // 0-2), the UI editor (F4), the modal boxes and the on-screen keyboard. Null = not there.
    virtual void ShowLog() {
        if (ShowLogHook) ShowLogHook();
    }
    static void (*ShowLogHook)();
    // Places the log window over the panel in its light theme / back beside the panel area
    // (bodies with the log window).
    void ShowLogAt(int x, int y, int w, int h);
    void HideLog();
    // Makes the log window as a child of the panel (RunFullScreen / RunWindowed).
    static void (*CreateLogWindowHook)(ZRFpanel* panel);
    // Makes the UI editor when the skin images are loaded.
    static void (*CreateEditorHook)(ZRFpanel* panel);
    static void (*MonitorToggleHook)(int which);
    static void (*EditorToggleHook)();
    // Arrow keys while the UI editor edits a widget (virtual-key code, Shift held).
    static void (*EditorKeyHook)(unsigned key, bool shift);
    static int (*ShowErrorBoxHook)(ZRFerror* error);
    static int (*InfoBoxHook)(const char* text);
    // Asks for the password with hidden input; false when cancelled.
    static bool (*AskPasswordHook)(std::string* password);

    // Service log-in: "<date>" (the default) is the date rule; any other text is the
    // password itself. The application sets it from its settings.
    std::string servicePasswordSetting = "<date>";

  protected:
    void OnKeyDown(unsigned key);
    void OnChar(unsigned key, unsigned repeat, unsigned flags);
    void OnButtonMessage(int64_t wParam, int64_t lParam);

  private:
    int Run(const char* title, bool fullScreen);
};

// The process-wide panel, set by the constructor.
extern ZRFpanel* thePanel;
