// Drawing helpers shared by the two queue list views: translated text, the middle-shortened
// name line, skin images and the entry icon. All draw on the given context; the caller holds
// the panel's draw lock.
#pragma once

#include <string>
#include <vector>

#include "frameworklib/ui/zrf_dc.h"

class QueueEntry;
class VNpanel;

namespace qview {

// The translated text in (x, y, w, h).
void Text(ZRFdc& dc, const std::string& text, int x, int y, int w, int h, unsigned format);
// Width of the translated line in the current font.
int TextWidth(ZRFdc& dc, const std::string& text);
// One translated line in a box it may not leave: a text too wide steps down through the skin's
// smaller fonts (never below the tiny one), then is cut with an ellipsis. A column's slot (from
// ColumnSlot, 0 none) is where the stepping starts.
void FittedText(ZRFdc& dc, const std::string& text, int x, int y, int w, int h, unsigned format,
                int columnSlot = 0);
// Lines of one kind down a list share one size: the skin font slot of the largest of the
// current font's smaller ones in which every one of the translated texts fits w px (the
// smallest when none does), or 0 when they all fit the current font.
int ColumnSlot(ZRFdc& dc, const std::vector<std::string>& texts, int w);
// One line shortened in the middle with " ... " until it is at most `limit` px wide.
std::string Shortened(ZRFdc& dc, const std::string& text, int limit);
void DrawShortened(ZRFdc& dc, const std::string& text, int x, int y, int w, int h, int limit);
void Skin(ZRFdc& dc, const char* name, int x, int y, int alpha);
// Stretched to width w at the image's own height.
void SkinWide(ZRFdc& dc, const char* name, int x, int y, int w);
void SkinStretched(ZRFdc& dc, const char* name, int x, int y, int w, int h, int alpha);
void Icon(ZRFdc& dc, const QueueEntry& entry, int x, int y, int w, int h);
int Parameter(int id);
// Panel font slot or a framework font flag when the panel font is missing.
void Font(ZRFdc& dc, VNpanel* panel, int slot);
// The panel on the screen, null when there is none to draw on.
VNpanel* Screen();

}  // namespace qview
