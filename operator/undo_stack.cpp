/*
 * Applies the layout editor's history actions and moves them between the undo and redo lists. Each
 * action checks its index against the editor before it changes anything and returns false when it
 * cannot apply. Push clears the redo list, EndGroup refreshes the page once per group, and Step
 * moves a whole group per Undo or Redo.
 */
#include "operator/undo_stack.h"

#include <utility>

bool UndoAction_AddImage::Undo(LayoutEditor& editor) {
    if (editor.Count() == 0) return false;
    // Redo appends at Count(), so the image this action added is taken to be the last one.
    return editor.RemoveImage(editor.Count() - 1);
}

bool UndoAction_AddImage::Redo(LayoutEditor& editor) {
    return editor.AddImage(editor.Count(), placement);
}

bool UndoAction_RemoveImage::Undo(LayoutEditor& editor) {
    // An index equal to Count() is allowed, since putting the image back at the end is valid.
    if (index < 0 || index > editor.Count()) return false;
    return editor.AddImage(index, placement);
}

bool UndoAction_RemoveImage::Redo(LayoutEditor& editor) {
    if (index < 0 || index >= editor.Count()) return false;
    return editor.RemoveImage(index);
}

bool UndoAction_ImageProperties::Swap(LayoutEditor& editor) {
    if (index < 0 || index >= editor.Count()) return false;
    // Swapping lets one method serve both directions: afterwards entry holds the editor's old
    // values, ready for the opposite step.
    PlacedImage& e = editor.images[static_cast<std::size_t>(index)];
    std::swap(e.x, entry.x);
    std::swap(e.y, entry.y);
    std::swap(e.repeatWidth, entry.repeatWidth);
    std::swap(e.repeatLength, entry.repeatLength);
    std::swap(e.repeatWidthPx, entry.repeatWidthPx);
    std::swap(e.repeatLengthPx, entry.repeatLengthPx);
    std::swap(e.stepX, entry.stepX);
    std::swap(e.stepY, entry.stepY);
    return true;
}

bool UndoAction_SetLayoutName::Swap(LayoutEditor& editor) {
    std::swap(editor.name, name);
    editor.UpdateLayoutName();
    return true;
}

void UndoStack::Push(std::unique_ptr<UndoAction> action) {
    if (!action) return;
    // Group 0 means ungrouped, and Step takes one such action per call.
    action->group = open_ ? groupCounter_ : 0;
    undo_.push_back(std::move(action));
    redo_.clear();
    // Inside a group the page follows once, when the group closes.
    if (!open_) editor_.Host().Refresh();
}

void UndoStack::EndGroup() {
    if (!open_) return;
    open_ = false;
    editor_.Host().Refresh();
}

void UndoStack::BeginGroup() {
    open_ = true;
    // Each group gets a fresh number, so Step never merges neighbouring groups.
    ++groupCounter_;
}

void UndoStack::Step(List& from, List& to, bool undo) {
    if (from.empty()) return;
    // With groups 3,3,5,5 at the back, one Undo applies both 5s and stops at the first 3.
    const int32_t g = from.back()->group;
    bool failed = false;
    do {
        std::unique_ptr<UndoAction> a = std::move(from.back());
        from.pop_back();
        if (!failed) failed = !(undo ? a->Undo(editor_) : a->Redo(editor_));
        if (!failed) to.push_back(std::move(a));
        // A failed action and what is left of its group are dropped: applying the rest
        // would act on images the history no longer describes.
    } while (!from.empty() && g != 0 && from.back()->group == g);
}

void UndoStack::Undo() {
    Step(undo_, redo_, true);
    editor_.Host().Redraw();
    editor_.Host().Refresh();
}

void UndoStack::Redo() {
    Step(redo_, undo_, false);
    editor_.Host().Redraw();
    editor_.Host().Refresh();
}
