// On-screen keyboard editing one parameter: a keypad for numeric parameters, a full keyboard
// with shift and caps lock otherwise; a parameter may bring a page of extra keys. Only what
// the parameter accepts can be typed; Enter commits (when the text parses), Esc cancels.
#pragma once

#include <cstdint>
#include <string>

#include "frameworklib/ui/zrf_wnd.h"

class ZRFparm;

// Command ids of the keys.
inline constexpr int ZRF_KEY_TITLE = 4999;
inline constexpr int ZRF_KEY_ENTER = 10000;
inline constexpr int ZRF_KEY_ESC = 10001;
inline constexpr int ZRF_KEY_DEFAULT = 10002;
inline constexpr int ZRF_KEY_BACKSPACE = 10003;
inline constexpr int ZRF_KEY_CLEAR = 10005;
inline constexpr int ZRF_KEY_CAPS = 10006;
inline constexpr int ZRF_KEY_SHIFT_LEFT = 10007;
inline constexpr int ZRF_KEY_SHIFT_RIGHT = 10008;
inline constexpr int ZRF_KEY_CHAR = 10009;  // + the character code
inline constexpr int ZRF_KEYBOARD_TEXT_MAX = 99;
// Screens up to this width get the full-screen keyboard.
inline constexpr int ZRF_KEYBOARD_FULL_WIDTH = 1024;

class ZRFkeyboard : public ZRFwnd {
  public:
    ZRFkeyboard(const char* title, ZRFparm* parameter, bool hidden);
    ~ZRFkeyboard() override;

    // Builds, runs and deletes a keyboard: 1 confirmed, 0 cancelled.
    static int Run(const char* title, ZRFparm* parameter, bool hidden);

    bool IsValid() const { return valid != 0; }
    void SetValue(int value);
    void DrawEntry();
    void UpdateKeys();
    // A limit of a numeric parameter as the keypad shows it ("Max: ", "Min: ").
    static std::string LimitText(const ZRFparm* parameter, double value);
    // A typed character (screen key or physical keyboard); true when accepted.
    bool Type(unsigned c, bool screenKey);

    void TouchDown(int free, int x, int y) override;
    void TouchUp(int free, int x, int y) override;
    void Refresh(bool tick) override;
    void Command(int id, int value, int async) override;
    int64_t handle_message(const platform::gui::Message& m) override;

    ZRFwnd* savedWindow = nullptr;
    uint8_t shift = 0, capsLock = 0, shiftUsed = 0;
    ZRFparm* parameter = nullptr;
    const char* title = nullptr;
    int32_t hidden = 0;
    char text[100] = {};
    char logPrefix[80] = {};
    uint8_t cursor = 0, length = 0;
    uint8_t valid = 2;
    int16_t x = 0, y = 0, width = 0, height = 0, marginX = 0, marginY = 0, cellW = 0, cellH = 0, columns = 0,
            rows = 0;
    bool numeric = false;
    bool floating = false;
    // The text field on the screen.
    platform::gfx::Rect field;

  private:
    void AddKey(int id, const char* text, const char* icon, int px, int py, int w, int h, uint32_t flags,
                bool visible);
    void Changed();
    ZRFpage* extraPage = nullptr;
};

// Floating window showing a registered page near the last touch until a touch outside it.
class ZRFfloatpage : public ZRFwnd {
  public:
    explicit ZRFfloatpage(ZRFpage* page);
    ~ZRFfloatpage() override;

    // Shows the registered page of that name until closed; width / height (grid cells) other
    // than 0 first become the page's float size. Unknown names do nothing.
    static void Show(const char* name, double width, double height);
    int Run();

    void TouchDown(int free, int x, int y) override;
    void Refresh(bool tick) override;
    void Command(int id, int value, int async) override;

    ZRFpage* page = nullptr;
    int16_t x = 0, y = 0, width = 0, height = 0;
};

// Asks for a password on a hidden keyboard (the text is never logged); false when cancelled.
bool ZRFaskPassword(std::string* password);

// Backdrop of floating keyboards and pages: the screen behind, blurred inside rect, a soft
// shadow and the "Floating_ground" frame over rect.
void ZRFfloatingBackdrop(ZRFwnd* window, const platform::gfx::Rect& rect);
// The backdrop is a picture of what was behind when the floating window opened: a region of
// the panel that keeps changing (a clock) is carried into each floating page or keypad above
// it, as long as none of them covers it (a box or a full keyboard hides it anyway).
void ZRFcarryIntoFloating(const platform::gfx::Rect& region);
