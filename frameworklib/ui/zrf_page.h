// ZRFpage and the widget row ZRFwidgetDef: the record and the eight virtual operations the
// windows and the panel call. The table builders, the registry and the layout overrides
// belong to the pages area, which extends these files.
#pragma once

#include <cstdint>

class ZRFwnd;
class ZRFpage;

struct ZRFwidgetDef {
    int16_t id = 0;
    uint8_t repeat = 0;
    uint8_t ownership = 0;
    uint32_t flags = 0;
    double stepX = 0, stepY = 0;
    double x = 0, y = 0, width = 0, height = 0;
    const char* icon = nullptr;
    char* name = nullptr;
    char* text = nullptr;  // null ends the table
    ZRFpage* owner = nullptr;
    uint8_t tag = 0;
};

// The page table: at most 63 pages, null-terminated.
inline constexpr int ZRF_PAGE_TABLE_SIZE = 64;
extern ZRFpage* ZRFpageTable[ZRF_PAGE_TABLE_SIZE];

class ZRFpage {
  public:
    ZRFpage();
    virtual ~ZRFpage();

    virtual void BuildWidgets();
    virtual void DrawBackground(ZRFwnd* window);
    virtual void Shown();
    virtual void Hidden();
    virtual void Update(bool tick);
    virtual bool Command(int id, bool async);
    virtual bool DefaultCommand(int id, bool async);
    virtual void Describe(ZRFpage* target, bool offscreen);
    // Applies the page's layout overrides to rows (pages area).
    void ApplyOverrides(ZRFwidgetDef* rows);
    // Reads the skin's layout override file of the page (pages area).
    void LoadLayout();

    const ZRFwidgetDef* staticDescription = nullptr;
    ZRFwidgetDef* rows = nullptr;
    int32_t count = 0;
    int32_t capacity = 0;
    char name[64] = {};
    int32_t highlightId = 0;
    double floatWidth = 0, floatHeight = 0;
    double extentX = 0, extentY = 0;
    ZRFwnd* window = nullptr;
    ZRFwnd* keyboard = nullptr;
    ZRFpage* describing = nullptr;
};
