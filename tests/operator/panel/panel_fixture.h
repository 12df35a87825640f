// Set-up of the main-panel tests: the headless window system on a test clock, a work folder
// with the job store on drive D:, the generated Default skin, the nine queues loaded once,
// a small application object standing for the print server (its state, print status and
// the commands posted to the panel), scripted answers for the boxes and recording views.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "frameworklib/app/zrf_app.h"
#include "frameworklib/parameters/zrf_parm.h"
#include "operator/vn_panel.h"
#include "printserver/jobstore/queue_dbase.h"
#include "printserver/jobstore/queue_entry.h"
#include "printserver/vn_print_server.h"

namespace ptest {

extern std::atomic<uint64_t> now;

// D:\Varnolt of the tests.
std::filesystem::path Store();
void WriteFile(const std::filesystem::path& p, const std::string& bytes);
std::string ReadFile(const std::filesystem::path& p);

// Queue entries: an image entry (source queues) and a layout entry (output queues).
QueueEntry ImageEntry(const std::string& name);
QueueEntry LayoutEntry(const std::string& name, uint8_t state);
std::string EntryBytes(const QueueEntry& e);
// The files of a complete received image: ".image" (stored name, state, header), ".index", ".data".
void MakeImageFiles(const std::string& name);
// A complete image of w x h dots at 600 dpi, mode 'A', named jobName inside, with a 16 x 16
// preview in the colour given: diagonal stripes on white, or the colour all over.
enum class PreviewFill { Striped, Solid };
void MakeImageWithPreview(const std::string& name, const std::string& jobName, int32_t w, int32_t h,
                          uint8_t r, uint8_t g, uint8_t b, PreviewFill fill = PreviewFill::Striped,
                          int32_t repeatLength = 0);
std::vector<std::string> Names(QueueDbase* q);
std::vector<int> States(QueueDbase* q);

// The print server as the panel sees it, and the application that posts commands.
class TestServer : public ZRFapp, public VNprintServer {
  public:
    TestServer();
    ~TestServer() override;
    VarnoltInfo Info() const override { return info; }
    uint8_t ControllerState() const override { return state.load(); }
    std::string ExtendedCommands() const override { return extended; }
    std::string ControllerAddress() const override { return "127.0.0.1"; }
    int ControllerPortBase() const override { return 9100; }
    bool NoPrinter() const override { return true; }
    PrintStatus& Status() override { return status; }
    void SyncJobStoreSettings() override {}
    void SetPrintRequest(int request, uint32_t colour, const char* text, const std::string& entry = {}) override {
        requests.push_back(request);
        requestEntries.push_back(entry);
        status.Ask(static_cast<uint8_t>(request), entry);
        status.colour = colour;
        status.SetText(text);
    }
    std::string Version() const override { return "4.5.7"; }
    void SetDiskSpace(float totalMb, float freeMb) override {
        diskTotal = totalMb;
        diskFree = freeMb;
    }
    // Panel commands posted since the test began (code, value).
    std::vector<std::pair<int, int>> Posted() const;
    bool WasPosted(int code) const;

    VarnoltInfo info;
    std::atomic<uint8_t> state{2};
    PrintStatus status;
    float diskTotal = 0, diskFree = 0;
    std::string extended;       // the controller's extended command letters
    std::vector<int> requests;  // print requests made (3 stop, 4 abort)
    std::vector<std::string> requestEntries;  // the entry each request was asked on
};

// The parameters the floating pages (Settings, ImageProperties) edit, as the program makes
// them, with values that make long texts.
struct FloatingPageParameters {
    FloatingPageParameters();
    int32_t mediaWidth = 1800, spacing[2] = {10, 10}, step[2] = {1200, 1200}, tiles[2] = {100, 100};
    uint8_t unit = 0, imperial = 0, fraction[2] = {8, 8};
    double repeat[2] = {101.6, 101.6};
    std::vector<std::unique_ptr<ZRFparm>> v;
};

// A list view that records what the panel asks of it (calls as "Name" or "Name:arg").
class RecordingList : public VNlistView {
  public:
    void HitTest(int area, int x, int y, bool isDouble) override;
    void TouchMove(int, int) override { calls.push_back("TouchMove"); }
    void TouchUp(int, int) override { calls.push_back("TouchUp"); }
    void LongPress() override { calls.push_back("LongPress"); }
    void ReleaseGrab() override { calls.push_back("ReleaseGrab"); }
    void TouchCancel() override;
    void CloseMenus() override { calls.push_back("CloseMenus"); }
    bool MenuOpen() const override { return menuOpen; }
    void SetGeometry() override { calls.push_back("SetGeometry"); }
    void Reset() override { calls.push_back("Reset"); }
    void Draw() override { calls.push_back("Draw"); }
    void SelectAll() override { calls.push_back("SelectAll"); }
    void UnselectAll() override { calls.push_back("UnselectAll"); }
    void Action(int type) override { calls.push_back("Action:" + std::to_string(type)); }
    void EmptyTrash() override { calls.push_back("EmptyTrash"); }

    std::vector<std::string> calls;
    bool menuOpen = false;
    int area = 0;               // the touch area this view claims
    bool locks = false;         // its press takes Out_Active.db's lock, as the active area does
    const char* ask = nullptr;  // its press asks this question
    bool answer = false;
    QueueDbase* locked = nullptr;
    VNpanel* panel = nullptr;
};

class RecordingEditor : public VNeditorView {
  public:
    int ImageCount() const override { return images; }
    bool CanUndo() const override { return false; }
    void Undo() override { calls.push_back("Undo"); }
    void Redo() override { calls.push_back("Redo"); }
    void SetLayoutName(const std::string& n) override { calls.push_back("Name:" + n); }
    bool AddImage(const std::string& n) override {
        calls.push_back("Add:" + n);
        return true;
    }
    bool QueueLayout(int state) override {
        calls.push_back("Queue:" + std::to_string(state));
        return true;
    }
    bool SaveToArchive() override {
        calls.push_back("Archive");
        return true;
    }
    void Clear() override { calls.push_back("Clear"); }
    void NestAll() override { calls.push_back("Nest"); }
    void ToggleGrid() override { calls.push_back("Grid"); }
    void Tick() override { calls.push_back("Tick"); }
    std::vector<std::string> calls;
    int images = 0;
};

// A panel on the headless screen with the job store emptied, the print server up and the
// recording views attached; box answers come from `answers` (the texts asked are kept).
class PanelTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // A touch through the window system: press, optional move, release (run at once).
    void Press(int x, int y);
    void Move(int x, int y);
    void Release(int x, int y);

    std::unique_ptr<TestServer> server_;
    std::unique_ptr<VNpanel> panel_;
    RecordingList out_, src_;
    RecordingEditor editor_;
    static std::deque<bool> answers;
    static std::vector<std::string> asked;
};

}  // namespace ptest
