// UndoStack: the layout editor's history. Each change is an UndoAction that reverts and
// re-applies itself; actions pushed while a group is open share its number, and one Undo or
// Redo takes the whole group.
//
// Every action checks its index against the editor before it applies. An action that cannot
// be applied any more (its image was deleted, its index is stale) is dropped together with
// the rest of its group, so the history never acts on the wrong image.
//
// Threads: the user-interface thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "operator/layout_editor.h"

class UndoAction {
  public:
    virtual ~UndoAction() = default;
    // False when the action cannot be applied to the editor as it is now.
    virtual bool Redo(LayoutEditor& editor) { return true; }
    virtual bool Undo(LayoutEditor& editor) { return true; }
    int32_t group = 0;
};

class UndoAction_AddImage : public UndoAction {
  public:
    explicit UndoAction_AddImage(PlacementDots p) : placement(std::move(p)) {}
    bool Undo(LayoutEditor& editor) override;  // removes the last image
    bool Redo(LayoutEditor& editor) override;  // adds it again at the end
    PlacementDots placement;
};

class UndoAction_RemoveImage : public UndoAction {
  public:
    UndoAction_RemoveImage(int32_t i, PlacementDots p) : index(i), placement(std::move(p)) {}
    bool Undo(LayoutEditor& editor) override;  // puts it back at its index
    bool Redo(LayoutEditor& editor) override;  // removes it again
    int32_t index;
    PlacementDots placement;
};

class UndoAction_ImageProperties : public UndoAction {
  public:
    UndoAction_ImageProperties(int32_t i, const PlacedImage& copy) : index(i), entry(copy) {}
    bool Undo(LayoutEditor& editor) override { return Swap(editor); }
    bool Redo(LayoutEditor& editor) override { return Swap(editor); }
    int32_t index;
    PlacedImage entry;

  private:
    bool Swap(LayoutEditor& editor);
};

class UndoAction_SetLayoutName : public UndoAction {
  public:
    explicit UndoAction_SetLayoutName(std::string n) : name(std::move(n)) {}
    bool Undo(LayoutEditor& editor) override { return Swap(editor); }
    bool Redo(LayoutEditor& editor) override { return Swap(editor); }
    std::string name;

  private:
    bool Swap(LayoutEditor& editor);
};

class UndoStack {
  public:
    explicit UndoStack(LayoutEditor& editor) : editor_(editor) {}

    void Push(std::unique_ptr<UndoAction> action);
    void BeginGroup();
    void EndGroup();
    void Undo();
    void Redo();
    bool CanUndo() const { return !undo_.empty(); }
    bool CanRedo() const { return !redo_.empty(); }
    std::size_t UndoSize() const { return undo_.size(); }
    std::size_t RedoSize() const { return redo_.size(); }
    bool GroupOpen() const { return open_; }

  private:
    using List = std::vector<std::unique_ptr<UndoAction>>;
    // Moves the last action of `from` and the rest of its group to `to`; an action that fails
    // is dropped with the rest of its group.
    void Step(List& from, List& to, bool undo);

    LayoutEditor& editor_;
    bool open_ = false;
    int32_t groupCounter_ = 0;
    List undo_;
    List redo_;
};

// Opens a group for its lifetime.
class UndoGroup {
  public:
    explicit UndoGroup(UndoStack& s) : s_(s) { s_.BeginGroup(); }
    ~UndoGroup() { s_.EndGroup(); }
    UndoGroup(const UndoGroup&) = delete;
    UndoGroup& operator=(const UndoGroup&) = delete;

  private:
    UndoStack& s_;
};
