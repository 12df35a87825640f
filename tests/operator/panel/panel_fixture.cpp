/*
 * Sets up a shared, headless panel environment for the panel tests and gives them helpers.
 * SetupOnce runs once per process: it points the clock at `now`, builds a temporary store tree,
 * starts the headless window system, sets up the skin and loads the queues. Each PanelTest::SetUp
 * then empties the queues and the yes/no answer record and builds a fresh TestServer and VNpanel.
 * Posted commands are caught by a post hook into a list guarded by a mutex, which TestServer
 * reads. The remaining helpers write queue records and image files into the store and drive the
 * mouse through the headless backend.
 */
#include "panel_fixture.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <span>

#include "frameworklib/ui/zrf_msgbox.h"
#include "frameworklib/ui/zrf_skin.h"
#include "operator/queue_load.h"
#include "platform/gui/headless.h"
#include "platform/gui/window.h"
#include "platform/os/clock.h"
#include "platform/os/paths.h"
#include "printserver/jobstore/image_job.h"
#include "printserver/jobstore/queue_dbase.h"
#include "printserver/vn_parm_ids.h"

namespace fs = std::filesystem;
namespace gui = platform::gui;

namespace ptest {

// Fake tick count read by the platform tick source installed in SetupOnce. Press advances it by
// 1000 before every touch, so tests control elapsed time.
std::atomic<uint64_t> now{80'000'000};
// YesNoBoxHook takes answers in order and gives false once they run out. It also appends each
// prompt to `asked`, with a null prompt stored as an empty string.
std::deque<bool> PanelTest::answers;
std::vector<std::string> PanelTest::asked;

namespace {

// Stays empty until SetupOnce has run, which makes it the run-once guard.
fs::path g_work;
// Guards g_posted for RecordPost, TestServer's constructor and Posted.
std::mutex g_postMutex;
std::vector<std::pair<int, int>> g_posted;

// Keeps only WM_ZRF_COMMAND messages, as (w, l) narrowed to int. It ignores the payload and
// reports every post as handled.
bool RecordPost(uint32_t message, int64_t w, int64_t l, std::shared_ptr<void>) {
    std::lock_guard lock(g_postMutex);
    if (message == WM_ZRF_COMMAND) g_posted.emplace_back(static_cast<int>(w), static_cast<int>(l));
    return true;
}

// Process-wide: the window system, the folders, the skin and the nine queues (loaded once,
// as the program does; each test empties them).
void SetupOnce() {
    if (!g_work.empty()) return;
    platform::set_tick_source([] { return now.load(); });
    g_work = fs::temp_directory_path() / ("vn_panel_" + std::to_string(::getpid()));
    // The folder name holds the process id; anything left under that name is removed before the
    // tree is rebuilt.
    fs::remove_all(g_work);
    fs::create_directories(g_work / "d" / "Varnolt");
    for (const char* f : {"data", "layout", "receiving", "source"})
        fs::create_directories(g_work / "d" / "Varnolt" / f);
    // Both the current directory and the D drive root point into the work folder, so store paths
    // resolve inside it.
    fs::current_path(g_work);
    platform::set_drive_root('D', (g_work / "d").string());
    gui::System::init(gui::BackendKind::Headless, {1920, 1080});
    ZRFskin& s = ZRFgetSkin();
    s.skinName = "Default";
    s.skinFolder = "Skins/Default";
    s.defaultSkinFolder = "Skins/Default";
    s.dataFolder = VARNOLT_BINARY_DIR;
    s.embedded = false;
    ZRFclearImageCache();
    // The queues load only after the folders exist, and only once per process; ClearQueues empties
    // them for every later test.
    SourceQ_Load();
    OutQ_Load();
    // Leaves the work folder before deleting it. The error_code overloads keep a failed cleanup
    // from throwing at exit.
    std::atexit([] {
        std::error_code ec;
        fs::current_path(fs::temp_directory_path(), ec);
        fs::remove_all(g_work, ec);
    });
}

void ClearQueues() {
    const JobQueues& q = StoreQueues();
    // Every queue is cleared with true except the receiving queue, which gets false. A null queue
    // is skipped.
    for (QueueDbase* queue : {q.receiving, q.source, q.sourceArchive, q.sourceTrash, q.out, q.outActive,
                              q.outPrinted, q.outArchive, q.outTrash})
        if (queue != nullptr) queue->Clear(queue != q.receiving);
}

}  // namespace

fs::path Store() {
    return g_work / "d" / "Varnolt";
}

void WriteFile(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    // Reads the whole file as bytes; a file that cannot be opened yields an empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

QueueEntry ImageEntry(const std::string& name) {
    QueueEntry e;
    e.SetName(name);
    JobHeader h;
    std::snprintf(h.name, sizeof h.name, "image %s", name.c_str());
    h.width = 800;
    h.height = 600;
    h.xResolution = h.yResolution = 600;
    h.modeLetter = 'A';
    h.dotsPerPixel = 2;
    e.SetHeader(h);
    return e;
}

void MakeImageWithPreview(const std::string& name, const std::string& jobName, int32_t w, int32_t h,
                          uint8_t r, uint8_t g, uint8_t b, PreviewFill fill, int32_t repeatLength) {
    JobHeader hd;
    hd.repeatLength = repeatLength;
    std::snprintf(hd.name, sizeof hd.name, "%s", jobName.c_str());
    hd.width = w;
    hd.height = h;
    hd.xResolution = hd.yResolution = 600;
    hd.dotsPerPixel = 2;
    hd.modeLetter = 'A';
    hd.previewWidth = 16;
    hd.previewHeight = 16;
    // Record layout: a name field of kNameSize bytes, one status byte set to kJobComplete, then
    // the serialized header. The 16x16 RGB preview (768 bytes) is appended after it.
    std::string image(QueueEntry::kNameSize + 1 + kJobHeaderSize, '\0');
    std::memcpy(image.data(), name.data(), name.size());
    image[QueueEntry::kNameSize] = static_cast<char>(kJobComplete);
    hd.Serialize(std::span<uint8_t, kJobHeaderSize>(
        reinterpret_cast<uint8_t*>(image.data()) + QueueEntry::kNameSize + 1, kJobHeaderSize));
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
            // Solid colours every pixel. Otherwise (x + y) % 8 < 4 makes diagonal bands four
            // pixels wide: (0,3) is coloured and (0,4) is white.
            const bool coloured = fill == PreviewFill::Solid || (x + y) % 8 < 4;
            image += static_cast<char>(coloured ? r : 255);
            image += static_cast<char>(coloured ? g : 255);
            image += static_cast<char>(coloured ? b : 255);
        }
    // The index and data files hold 16 filler bytes each, written next to the image file.
    WriteFile(Store() / "source" / (name + ".image"), image);
    WriteFile(Store() / "data" / (name + ".index"), std::string(16, 'i'));
    WriteFile(Store() / "data" / (name + ".data"), std::string(16, 'd'));
}

// Same record as MakeImageWithPreview, but with a fixed header and no preview pixels.
void MakeImageFiles(const std::string& name) {
    JobHeader h;
    std::snprintf(h.name, sizeof h.name, "job %s", name.c_str());
    h.width = 1000;
    h.height = 100;
    h.xResolution = h.yResolution = 600;
    h.dotsPerPixel = 2;
    h.modeLetter = 'A';
    std::string image(QueueEntry::kNameSize + 1 + kJobHeaderSize, '\0');
    std::memcpy(image.data(), name.data(), name.size());
    image[QueueEntry::kNameSize] = static_cast<char>(kJobComplete);
    h.Serialize(std::span<uint8_t, kJobHeaderSize>(
        reinterpret_cast<uint8_t*>(image.data()) + QueueEntry::kNameSize + 1, kJobHeaderSize));
    WriteFile(Store() / "source" / (name + ".image"), image);
    WriteFile(Store() / "data" / (name + ".index"), std::string(16, 'i'));
    WriteFile(Store() / "data" / (name + ".data"), std::string(16, 'd'));
}

QueueEntry LayoutEntry(const std::string& name, uint8_t state) {
    QueueEntry e;
    e.SetName(name);
    e.SetLayoutName("layout " + name);
    e.SetImageCount(1);
    e.SetCopies(1);
    e.SetState(state);
    return e;
}

std::string EntryBytes(const QueueEntry& e) {
    std::string rec(QueueEntry::kSize, '\0');
    e.Serialize(
        std::span<uint8_t, QueueEntry::kSize>(reinterpret_cast<uint8_t*>(rec.data()), QueueEntry::kSize));
    return rec;
}

std::vector<std::string> Names(QueueDbase* q) {
    // The queue stays locked while Count and Entry are read, so the names come from one consistent
    // state.
    std::lock_guard<QueueDbase> lock(*q);
    std::vector<std::string> names;
    for (int32_t i = 0; i < q->Count(); ++i) names.emplace_back(q->Entry(i)->Name());
    return names;
}

std::vector<int> States(QueueDbase* q) {
    std::lock_guard<QueueDbase> lock(*q);
    std::vector<int> states;
    for (int32_t i = 0; i < q->Count(); ++i) states.push_back(q->Entry(i)->State());
    return states;
}

// ---- the floating pages' parameters ----

FloatingPageParameters::FloatingPageParameters() {
    // Null-terminated choice labels; static storage keeps them alive for as long as any parameter
    // built from them.
    static const char* const kRepeatUnits[] = {"<Millimetres>", "<Meters>", nullptr};
    static const char* const kImperial[] = {"<Inches>", nullptr};
    static const char* const kSteps[] = {"0",   "1/2", "1/3", "1/4",     "1/5",
                                         "1/6", "1/7", "1/8", "<Other>", nullptr};
    v.push_back(std::make_unique<ZRFparm>("", 0, 1800, 1800, &mediaWidth, VN_PARM_MEDIA_WIDTH, "%.0lf"));
    v.push_back(std::make_unique<ZRFparm>("", 0, 10, 3200, &spacing[0], VN_PARM_NEST_X, "%.0lf"));
    v.push_back(std::make_unique<ZRFparm>("", 0, 10, 3200, &spacing[1], VN_PARM_NEST_Y, "%.0lf"));
    v.push_back(std::make_unique<ZRFparm>("", 0, 0, 1, &unit, VN_PARM_REPEAT_UNIT, kRepeatUnits, "%.0lf"));
    v.push_back(
        std::make_unique<ZRFparm>("", 0, 0, 0, &imperial, VN_PARM_REPEAT_UNIT_IMPERIAL, kImperial, "%.0lf"));
    // The X and Y parameters take consecutive ids (base + i) and bind to element i of each
    // two-element field.
    for (int i = 0; i < 2; ++i) {
        v.push_back(std::make_unique<ZRFparm>("", 0, 101.6, 3200, &repeat[i], VN_PARM_REP_X + i, "%.3lf"));
        v.push_back(std::make_unique<ZRFparm>("", 0, 1200, 10000, &step[i], VN_PARM_STEP_X + i, "%.0lf"));
        v.push_back(std::make_unique<ZRFparm>("", 0, 100, 100, &tiles[i], VN_PARM_REP_X_N + i, "%.0lf"));
        v.push_back(
            std::make_unique<ZRFparm>("", 0, 8, 8, &fraction[i], VN_PARM_STEP_X_N + i, kSteps, "%.0lf"));
    }
}

// ---- the print server ----

TestServer::TestServer() {
    // Clears the previous test's posts before installing the hook, so Posted shows only this
    // server's lifetime.
    VNprintServer::Register(this);
    {
        std::lock_guard lock(g_postMutex);
        g_posted.clear();
    }
    ZRFapp::SetPostHook(RecordPost);
}

TestServer::~TestServer() {
    // Undoes the constructor in reverse order: the hook first, then the registration.
    ZRFapp::SetPostHook(nullptr);
    VNprintServer::Unregister(this);
}

std::vector<std::pair<int, int>> TestServer::Posted() const {
    std::lock_guard lock(g_postMutex);
    return g_posted;
}

// Scans a locked copy of the posts, so the mutex is not held during the loop.
bool TestServer::WasPosted(int code) const {
    for (const auto& p : Posted())
        if (p.first == code) return true;
    return false;
}

// ---- recording views ----

void RecordingList::HitTest(int a, int, int, bool isDouble) {
    // Every call is recorded, even one aimed at another area or made without a panel.
    calls.push_back(isDouble ? "HitTest:double" : "HitTest");
    if (a != area || panel == nullptr) return;
    panel->touchArea = a;
    panel->dragMode = VN_DRAG_SCROLL;
    // Holds the Out_Active queue lock to simulate a touch that keeps it; TouchCancel releases it.
    if (locks) {
        locked = StoreQueues().outActive;
        locked->Lock();
    }
    // The prompt goes through YesNoBox, so the answer comes from the front of `answers`.
    if (ask != nullptr) answer = panel->YesNoBox(ask);
}

void RecordingList::TouchCancel() {
    calls.push_back("TouchCancel");
    if (locked != nullptr) {
        locked->Unlock();
        locked = nullptr;
    }
}

// ---- the panel ----

void PanelTest::SetUp() {
    // SetupOnce must come first, because ClearQueues needs the queues it loads.
    SetupOnce();
    ClearQueues();
    answers.clear();
    asked.clear();
    VNpanel::YesNoBoxHook = [](const char* text) {
        asked.emplace_back(text != nullptr ? text : "");
        if (answers.empty()) return false;
        const bool a = answers.front();
        answers.pop_front();
        return a;
    };
    // The server exists before the panel, and the views are attached before InitPanel.
    server_ = std::make_unique<TestServer>();
    panel_ = std::make_unique<VNpanel>();
    panel_->SetGeometry(VNpanel::kWidth, VNpanel::kHeight, VNpanel::kGridColumns, VNpanel::kGridRows);
    panel_->UpdateGrid();
    panel_->create(nullptr, {0, 0, 1920, 1080}, "panel", 0);
    panel_->LoadFonts();
    panel_->LoadSkinImages();
    ZRFinstallModalHooks();
    out_.panel = src_.panel = panel_.get();
    out_.area = VN_AREA_OUTQ;
    src_.area = VN_AREA_SOURCEQ;
    panel_->AttachViews(&out_, &src_, &editor_);
    panel_->InitPanel();
    // Processes the events queued by window creation, so each test starts idle.
    gui::System::pump();
}

void PanelTest::TearDown() {
    // Lifts any button a test left pressed, so the next test does not start mid-drag.
    gui::System::headless()->mouse_up(0, 0);
    gui::System::pump();
    panel_.reset();
    // Empties the page table so the next test cannot reach pages that belonged to the destroyed
    // panel.
    for (ZRFpage*& p : ZRFpageTable) p = nullptr;
    server_.reset();
    VNpanel::YesNoBoxHook = nullptr;
    VNpanel::MaintenancePopupHook = nullptr;
}

void PanelTest::Press(int x, int y) {
    // Spacing touches 1000 ticks apart keeps every press a single touch.
    now += 1000;  // never a double touch unless a test wants one
    gui::System::headless()->mouse_down(x, y);
    gui::System::pump();
}

void PanelTest::Move(int x, int y) {
    gui::System::headless()->mouse_move(x, y);
    gui::System::pump();
}

void PanelTest::Release(int x, int y) {
    gui::System::headless()->mouse_up(x, y);
    gui::System::pump();
}

}  // namespace ptest
