// The print server's web server for the browser test: the application object started as the
// program starts it (parameters, queues, the RIP data server and the HTTP server, both on
// ports of their own), one job received from the simulated RIP with texts that must not turn
// into mark-up, layout entries in the output queues, and machine control's monitor pages with
// a phase and a PID loop but no scheduler. Prints what the test needs on stdout
// and runs until its standard input closes. A line "drop <path>" on its standard input takes
// the received job out of the store (entry and files) and drops the file at <path> on the
// panel, as the operator drops a saved entry; it answers "dropped <1|0> entries <count>".
//
//   web_pages_server <folder> <web content folder>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include "app/vn_app.h"
#include "frameworklib/http/zrf_http.h"
#include "frameworklib/parameters/zrf_parm.h"
#include "machine/zrf_auto.h"
#include "machine/zrf_pid.h"
#include "operator/queue_load.h"
#include "operator/vn_panel.h"
#include "platform/os/paths.h"
#include "printserver/jobstore/image_job.h"
#include "printserver/jobstore/queue_dbase.h"
#include "printserver/jobstore/store_paths.h"
#include "printserver/print_mode.h"
#include "tools/simpeers/sim_rip.h"

namespace {

// The data server tells the panel about every queue change; the server waits on that.
std::mutex g_mutex;
std::condition_variable g_cv;

bool Posted(uint32_t, int64_t, int64_t, std::shared_ptr<void>) {
    std::lock_guard lock(g_mutex);
    g_cv.notify_all();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <working folder> <web content folder>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path dir = std::filesystem::absolute(argv[1]);
    const std::string content = std::filesystem::absolute(argv[2]).string();
    std::error_code ec;
    std::filesystem::create_directories(dir / "d", ec);
    std::filesystem::current_path(dir, ec);
    if (ec) {
        std::fprintf(stderr, "web_pages_server: cannot use folder %s: %s\n", argv[1], ec.message().c_str());
        return 1;
    }
    platform::set_drive_root('D', (dir / "d").string());

    ZRFapp::SetPostHook(&Posted);
    ZRFauto::InstallFrameworkHooks();  // as the program's main does
    // Machine control as the print server has it: no scheduler; a phase and a PID loop whose
    // names must not turn into mark-up on the monitor pages.
    static ZRFphase phase("<b>Feed</b>", "<i>Idle</i>", "Running", nullptr);
    static ZRFpid loop("Web <tension>");
    static VNapp app;  // the process's application object
    app.SetArguments("varnolt", {"-headless", "-no_printer", "-http_port:0"});
    app.DataPath = content;
    app.CreateParameters();
    app.BootStart();
    PrintMode mode;
    mode.letter = 'A';
    std::snprintf(mode.name, sizeof mode.name, "Standard");
    mode.xResolution = 600;
    mode.yResolution = 600;
    mode.dotsPerPixel = 2;
    SetCurrentPrintModes({mode});
    if (!app.dataServer.Listen("VN-DataPort", 0, true, false, true)) {
        std::fprintf(stderr, "web_pages_server: the data server did not open\n");
        return 1;
    }
    app.OpenWebServer();
    if (app.HttpServer == nullptr || app.HttpServer->LocalPort() <= 0) {
        std::fprintf(stderr, "web_pages_server: the HTTP server did not open\n");
        return 1;
    }
    app.AddUser(0, "boss", "bosspw", "bosspw", 3);
    app.AddUser(1, "chief", "chiefpw", "chiefpw", 4);
    app.AddUser(1, "dev", "devpw", "devpw", 5);

    sim::SimRip rip("127.0.0.1", static_cast<uint16_t>(app.dataServer.LocalPort()), 0, 0, 0);
    sim::JobSpec job;
    job.name = "<script>alert('job')</script>";
    job.text = "<img src=x onerror=alert(1)>";
    if (!rip.sendJob(job)) {
        std::fprintf(stderr, "web_pages_server: the simulated RIP could not send its job\n");
        return 1;
    }
    const JobQueues q = StoreQueues();
    bool filed = false;
    {
        std::unique_lock lock(g_mutex);
        filed = g_cv.wait_for(lock, std::chrono::seconds(20), [&] { return q.source->Count() >= 1; });
    }
    if (!filed) {
        std::fprintf(stderr, "web_pages_server: the job did not reach the source queue\n");
        return 1;
    }
    std::string stored;
    {
        std::lock_guard<QueueDbase> lock(*q.source);
        stored = std::string(q.source->Entry(0)->Name());
    }
    QueueEntry e;
    e.SetName("1700000000-1");
    e.SetLayoutName("Layout <b>bold</b>");
    e.SetMode(mode);
    q.out->Append(e, true);

    ZRFparm::Find("Settings.Printing.ImagePreload")->SetText("100", true);
    ZRFparm::Save(true);

    std::cout << "http_port " << app.HttpServer->LocalPort() << "\n"
              << "stored " << stored << "\n"
              << "image " << StoreFile(kStoreSource, stored, ".image") << "\n"
              << "index " << StoreFile(kStoreData, stored, ".index") << "\n"
              << "data " << StoreFile(kStoreData, stored, ".data") << "\n"
              << "parameters " << (dir / "Settings.par").string() << "\n"
              << "ready" << std::endl;
    std::unique_ptr<VNpanel> panel;  // made for the first drop: the panel's drop without a window
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.rfind("drop ", 0) != 0) continue;
        if (!panel) {
            panel = std::make_unique<VNpanel>();
            panel->AttachViews(nullptr, nullptr, nullptr);
        }
        {
            std::lock_guard<QueueDbase> lock(*q.source);
            for (int32_t i = q.source->Count() - 1; i >= 0; --i)
                if (std::string(q.source->Entry(i)->Name()) == stored) q.source->Remove(i, true);
        }
        DeleteImageFiles(stored.c_str());
        const bool dropped = panel->DropFile(line.substr(5));
        std::cout << "dropped " << (dropped ? 1 : 0) << " entries " << q.source->Count() << std::endl;
    }
    std::_Exit(0);  // the servers' threads end with the process
}
