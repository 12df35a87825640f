// The window-facing part of ZRFpage: the defaults of its virtual operations. The table
// builders, the registry and the layout overrides belong to the pages area.
#include "frameworklib/ui/zrf_page.h"

#include "frameworklib/ui/zrf_wnd.h"

ZRFpage* ZRFpageTable[ZRF_PAGE_TABLE_SIZE] = {};

ZRFpage::ZRFpage() = default;
ZRFpage::~ZRFpage() = default;

void ZRFpage::BuildWidgets() {
    // The description is used as it is; flattening repeated and group rows is the pages area's.
    if (!rows) rows = const_cast<ZRFwidgetDef*>(staticDescription);
}

void ZRFpage::DrawBackground(ZRFwnd* wnd) {
    if (!wnd) return;
    wnd->SetBackground(nullptr);
    wnd->RestoreBackground(0, 0, 0, 0);
}

void ZRFpage::Shown() {}
void ZRFpage::Hidden() {}
void ZRFpage::Update(bool) {}
bool ZRFpage::Command(int id, bool async) {
    return DefaultCommand(id, async);
}
bool ZRFpage::DefaultCommand(int, bool) {
    return false;
}
void ZRFpage::Describe(ZRFpage*, bool) {}
void ZRFpage::ApplyOverrides(ZRFwidgetDef*) {}
void ZRFpage::LoadLayout() {}
