// ZRFpage: a named screen of the touch panel. Its widget table (rows of ZRFwidgetDef) is
// filled by Describe / BuildWidgets on every activation; the window makes its widgets from
// it. Eight virtual operations follow the page's life. Layout overrides per skin
// ("<skin>/Layout/<page>.pld") move and restyle the page's widgets.
//
// Grid units of a row: x or y of exactly -1 continues after the widget made before in the
// same window; 4096 or more is an absolute pixel value (low 12 bits); other values are
// cells. A size of 0 is one cell (replaced by the text or icon size of the widget).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class ZRFwnd;
class ZRFpage;
class ZRFwidget;

struct ZRFwidgetDef {
    int16_t id = 0;
    uint8_t repeat = 1;     // a row stands for one widget unless it says otherwise
    uint8_t ownership = 0;  // bit 0: name allocated for the row, bit 1: text allocated
    uint32_t flags = 0;     // ZRFwidgetFlags; 0xFFFFFFFF in a description marks a group row
    double stepX = 0, stepY = 0;
    double x = 0, y = 0, width = 0, height = 0;
    const char* icon = nullptr;
    char* name = nullptr;
    char* text = nullptr;  // null ends the table; in a group row the included description
    ZRFpage* owner = nullptr;
    uint8_t tag = 0;
};

inline constexpr uint8_t ZRF_ROW_OWNS_NAME = 1;
inline constexpr uint8_t ZRF_ROW_OWNS_TEXT = 2;
inline constexpr uint32_t ZRF_ROW_GROUP = 0xFFFFFFFFu;

// The page table: at most 63 pages, null-terminated.
inline constexpr int ZRF_PAGE_TABLE_SIZE = 64;
extern ZRFpage* ZRFpageTable[ZRF_PAGE_TABLE_SIZE];

// One override of a page's widget.
struct ZRFlayoutOverride {
    int32_t id = 0;  // 0 until resolved by name
    char name[128] = {};
    int16_t x = 0, y = 0, width = 0, height = 0;
    int32_t flags = 0;
};

// Flag bits an override keeps from the row (the others come from the override).
inline constexpr uint32_t ZRF_OVERRIDE_KEEP = 0xccfc5c07u;
// Table growth of the AddWidgets family and the most rows one call adds.
inline constexpr int ZRF_TABLE_GROWTH = 25;
inline constexpr int ZRF_ADD_WIDGETS_MAX = 16;
inline constexpr int ZRF_ADD_WIDGETS_TEXTS = 14;
// Override file limits: records, name and flag token lengths.
inline constexpr int ZRF_OVERRIDE_MAX_RECORDS = 2048;
inline constexpr int ZRF_OVERRIDE_NAME_MAX = 127;
inline constexpr int ZRF_OVERRIDE_FLAGS_MAX = 511;

// Flag names of the override files, in the order the writer uses.
struct ZRFflagName {
    const char* name;
    uint32_t value;
    uint32_t mask;
};
extern const ZRFflagName ZRFoverrideFlagNames[];
extern const int ZRFoverrideFlagNameCount;

// Override file text: writing and reading (exposed for tests and tools). Names are written
// with blanks, '%' and control characters escaped as %XX, so they read back whole.
std::string ZRFformatOverrides(const std::vector<ZRFlayoutOverride>& overrides);
// False when the text is not a valid override file (nothing is taken then).
bool ZRFparseOverrides(const std::string& text, std::vector<ZRFlayoutOverride>* overrides);
// "A|B|C" flag names of a flag word, as the writer forms them.
std::string ZRFflagNames(uint32_t flags);

class ZRFpage {
  public:
    ZRFpage();
    virtual ~ZRFpage();

    // Virtual operations, in their order.
    virtual void BuildWidgets();
    virtual void DrawBackground(ZRFwnd* window);
    virtual void Shown();
    virtual void Hidden();
    virtual void Update(bool tick);
    virtual bool Command(int id, bool async);
    virtual bool DefaultCommand(int id, bool async);
    virtual void Describe(ZRFpage* target, bool offscreen);

    // Registry (first empty slot; false when the table is full).
    static bool Register(ZRFpage* page, const char* name);
    static ZRFpage* Find(const char* name);

    // Table builders. AddWidgets(count, stepX, stepY, x, y, w, h, icon, flags, id, name,
    // text, further texts..., nullptr) -> new count.
    int AddWidgets(int count, double stepX, double stepY, double x, double y, double width, double height,
                   const char* icon, uint32_t flags, int id, const char* name, const char* text, ...);
    int AddWidgetCopies(int count, double stepX, double stepY, double x, double y, double width,
                        double height, const char* icon, uint32_t flags, int id, const char* name,
                        const char* text, ...);
    void FreeWidgets();
    int AddDescription(const ZRFwidgetDef* description);
    // Ends an AddWidgets table (clears rows[count]).
    void EndTable();
    ZRFpage* EmbedPage(const char* name, int highlightId);
    ZRFwidget* FindWidget(int id);
    bool SetRowName(int id, char* name);
    bool SetRowNames(int id1, char* name1, int id2, char* name2, int id3, char* name3, int id4, char* name4,
                     int id5, char* name5);

    // Layout overrides.
    void LoadLayout();
    int SaveLayout();
    std::string LayoutPath() const;
    void SetOverride(int id, int x, int y, int width, int height, uint32_t flags);
    void RemoveOverride(int id);
    void ApplyOverrides(ZRFwidgetDef* rows);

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
    int32_t overrideCount = 0;
    std::vector<ZRFlayoutOverride> overrides;

  private:
    int AddRows(bool copies, int count, double stepX, double stepY, double x, double y, double width,
                double height, const char* icon, uint32_t flags, int id, const char* name,
                const std::vector<const char*>& texts);
    void Grow(int needed);
    // Rows the static description's rows stand for, flattened.
    static int CountFlat(const ZRFwidgetDef* d);
    int Flatten(const ZRFwidgetDef* d, ZRFwidgetDef* out, double ox, double oy);
    std::vector<ZRFwidgetDef> table_;  // storage of rows (rows == table_.data() when set)
};
