// The print server's pages over loopback: overview, every queue listing, downloads of each
// kind, refused download names, and texts from the RIP and the queues printed escaped.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "operator/queue_load.h"
#include "operator/vn_panel.h"
#include "platform/os/paths.h"
#include "printserver/jobstore/queue_dbase.h"
#include "printserver/jobstore/store_paths.h"
#include "printserver/web/vn_web_pages.h"
#include "tools/simpeers/sim_rip.h"
#include "web_fixture.h"

namespace {

using webtest::WebServerTest;

constexpr const char* kHostileName = "<script>alert('n')</script>&\"x";
constexpr const char* kHostileText = "<img src=x onerror=alert(1)>";

size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

std::string ReadAll(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class PrintServerPages : public WebServerTest {
  protected:
    // One job from the simulated RIP with hostile texts, and one layout entry of each output
    // queue (the trash one failed), so every listing has rows.
    void Fill() {
        sim::SimRip rip("127.0.0.1", static_cast<uint16_t>(dataPort_), 0, 0, 0);
        sim::JobSpec job;
        job.name = kHostileName;
        job.text = kHostileText;
        ASSERT_TRUE(rip.sendJob(job));
        ASSERT_TRUE(WaitSourceCount(1));
        const JobQueues q = StoreQueues();
        {
            std::lock_guard<QueueDbase> lock(*q.source);
            stored_ = std::string(q.source->Entry(0)->Name());
        }
        layout_ = "1700000000-7";
        for (QueueDbase* out : {q.out, q.outPrinted, q.outArchive, q.outTrash}) {
            QueueEntry e;
            e.SetName(layout_);
            e.SetLayoutName(kHostileText);
            e.SetMode(CurrentPrintModes()->at(0));
            e.SetFailed(out == q.outTrash ? 1 : 0);
            out->Append(e, true);
        }
        std::ofstream(StoreFile(kStoreLayout, layout_, ".layout"), std::ios::binary) << "layout-bytes";
    }
    std::string stored_, layout_;
};

TEST_F(PrintServerPages, OverviewAndEveryQueueListingEscapeTheirTexts) {
    Fill();
    httptest::Response r = Get("/varnolt/info.html");
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("Varnolt info (4.5.7)"), std::string::npos);
    EXPECT_NE(r.body.find("<a href=\"/varnolt/parameters\" style=\"text-decoration:none\">Parms</a>"),
              std::string::npos);
    EXPECT_NE(r.body.find("Recent items:</a></strong></td><td class=\"text-justify\">1 ("),
              std::string::npos);
    EXPECT_NE(r.body.find("Trash items:</a></strong></td><td class=\"text-justify\">1</td>"),
              std::string::npos);
    EXPECT_EQ(Get("/varnolt/info").body, r.body);

    const struct {
        const char* key;
        const char* title;
        bool source;
    } kQueues[] = {
        {"src-recent", "Source queue: recent items", true},
        {"src-archive", "Source queue: archived items", true},
        {"src-trash", "Source queue: trash items", true},
        {"out-queued", "Output queue: queued items", false},
        {"out-printed", "Output queue: printed items", false},
        {"out-archive", "Output queue: archived items", false},
        {"out-trash", "Output queue: trash items", false},
    };
    for (const auto& k : kQueues) {
        SCOPED_TRACE(k.key);
        r = Get(std::string("/varnolt/dbase-") + k.key);
        ASSERT_EQ(r.status, 200);
        EXPECT_NE(r.body.find(k.title), std::string::npos);
        // Well formed: one head, one body, every opened row closed.
        EXPECT_EQ(Count(r.body, "</thead>"), 1u);
        EXPECT_EQ(Count(r.body, "<tbody>"), 1u);
        EXPECT_EQ(Count(r.body, "<tr"), Count(r.body, "</tr>"));
        // Nothing from the RIP or the queue reaches the page as mark-up.
        EXPECT_EQ(r.body.find("<script>alert"), std::string::npos);
        EXPECT_EQ(r.body.find("<img"), std::string::npos);
        if (std::string(k.key) == "src-recent") {
            EXPECT_NE(r.body.find("<td>&lt;script&gt;alert(&#39;n&#39;)&lt;/script&gt;&amp;&quot;x</td>"),
                      std::string::npos)
                << r.body;
            EXPECT_NE(r.body.find("<td>&lt;img src=x onerror=alert(1)&gt;</td>"), std::string::npos);
            EXPECT_NE(r.body.find("'download_job/1_data_" + stored_ + ".data' ,"), std::string::npos);
            EXPECT_NE(r.body.find("'download_job_Source.db_" + stored_ + "',"), std::string::npos);
            EXPECT_NE(r.body.find("Save data ...</button>"), std::string::npos);
            // A visitor without a log-in is told how to get one; a logged-in one is not.
            EXPECT_NE(r.body.find("Log in to save job data."), std::string::npos);
            EXPECT_NE(r.body.find("<a href=\"access\">"), std::string::npos);
            const httptest::Response in = Get(std::string("/varnolt/dbase-") + k.key, "op:oppw");
            EXPECT_NE(in.body.find("Save data ...</button>"), std::string::npos);
            EXPECT_EQ(in.body.find("Log in to save job data."), std::string::npos);
        }
        if (!k.source) {
            EXPECT_NE(r.body.find("<td>Standard &lt;fast&gt;</td>"), std::string::npos);
            EXPECT_NE(r.body.find("'download_job/0_layout_" + layout_ + ".layout' ,"), std::string::npos);
            EXPECT_EQ(r.body.find("class='danger'") != std::string::npos, std::string(k.key) == "out-trash");
        }
    }
    // Level 0: rows without the download scripts and buttons; no key: not this page (404).
    r = Get("/varnolt/dbase-out-trash?level=0");
    EXPECT_NE(r.body.find("class='danger'"), std::string::npos);
    EXPECT_EQ(r.body.find("Save data"), std::string::npos);
    EXPECT_EQ(r.body.find("var links"), std::string::npos);
    EXPECT_EQ(Get("/varnolt/dbase").status, 404);
}

TEST_F(PrintServerPages, DownloadsOfEveryKindNeedALogIn) {
    Fill();
    const JobQueues q = StoreQueues();
    // Each link of the listings, with the file it must give.
    const struct {
        std::string target;
        std::filesystem::path file;  // empty: the queue entry
        std::string downloadName;
    } kLinks[] = {
        {"download_job/0_data_" + stored_ + ".index", StoreFile(kStoreData, stored_, ".index"),
         stored_ + ".index+0_data"},
        {"download_job/1_data_" + stored_ + ".data", StoreFile(kStoreData, stored_, ".data"),
         stored_ + ".data+1_data"},
        {"download_job/0_source_" + stored_ + ".image", StoreFile(kStoreSource, stored_, ".image"),
         stored_ + ".image+0_source"},
        {"download_job/0_layout_" + layout_ + ".layout", StoreFile(kStoreLayout, layout_, ".layout"),
         layout_ + ".layout+0_layout"},
        {"download_job_Source.db_" + stored_, {}, "Source.db_" + stored_},
        {"download_job_Out_Printed.db_" + layout_, {}, "Out_Printed.db_" + layout_},
    };
    for (const auto& l : kLinks) {
        SCOPED_TRACE(l.target);
        EXPECT_EQ(Get("/varnolt/" + l.target).status, 401);
        httptest::Response r = Get("/varnolt/" + l.target, "op:oppw");
        ASSERT_EQ(r.status, 200);
        EXPECT_EQ(r.Header("content-type"), "application/octet-stream");
        // Every download carries its name: the page's script names none (a browser would save
        // an entry as "null").
        EXPECT_NE(r.Header("content-disposition").find("filename=\"" + l.downloadName.substr(0, 31) + "\""),
                  std::string::npos)
            << r.Header("content-disposition");
        if (!l.file.empty()) {
            EXPECT_EQ(r.body, ReadAll(l.file));
            EXPECT_FALSE(r.body.empty());
        } else {
            ASSERT_EQ(r.body.size(), QueueEntry::kSize);
            EXPECT_EQ(r.body.substr(0, l.target.size() - l.target.rfind('_') - 1),
                      l.target.substr(l.target.rfind('_') + 1));
        }
    }
    // An entry that does not exist gives an empty answer.
    httptest::Response r = Get("/varnolt/download_job_Source.db_1-1", "op:oppw");
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body.empty());
}

TEST_F(PrintServerPages, DownloadNamesOutsideTheStoreAreRefused) {
    Fill();
    // Files a traversal would reach: beside the store folders and in the working folder.
    std::ofstream(StoreRoot() + "/secret.index") << "secret";
    std::ofstream(dir_ / "secret.data") << "secret";
    std::ofstream(StoreRoot() + "/data/notes.txt") << "secret";
    const std::string longName(300, '1');
    const char* kTargets[] = {
        "0_.._secret.index",
        "0_data_..%2fsecret.index",
        "0_data_%2e%2e%2f%2e%2e%2fsecret.data",
        "0_%2e%2e_secret.index",
        "0_data_..\\..\\secret.data",
        "0_data_%5c..%5csecret.data",
        "0_data_%2fetc%2fpasswd",
        "0_/etc_passwd",
        "0_data_notes.txt",
        "0_source_1-2.data",
        "0_data_1-2.exe",
        "x_data_1-2.data",
        "0_Data_1-2.data",
        "0_data_",
    };
    std::vector<std::string> targets(std::begin(kTargets), std::end(kTargets));
    targets.push_back("0_data_" + longName + ".data");
    targets.push_back("0_" + longName + "_1-2.data");
    for (const std::string& t : targets) {
        SCOPED_TRACE(t);
        httptest::Response r = Get("/varnolt/download_job/" + t, "op:oppw");
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.body.find("secret"), std::string::npos);
    }
    // The rule itself, for names no URL parser gets in the way of.
    std::string name;
    EXPECT_EQ(VNwebJobFile("0_data_../secret.index", &name), "");
    EXPECT_EQ(VNwebJobFile("0_data_/abs/1-2.data", &name), "");
    EXPECT_EQ(VNwebJobFile("0_data_1-2.data/..", &name), "");
    EXPECT_EQ(VNwebJobFile("3_data_1-2.data", &name), StoreFile(kStoreData, "1-2", ".data"));
    EXPECT_EQ(name, "1-2.data+3_data");
}

// "Save data ..." and back: every link of a row is downloaded as a browser saves it (under the
// name its answer gives), the entry and its files leave the store, and the saved entry dropped
// on the panel brings back the entry and all its files. Queues whose file names hold a '_'
// included.
TEST_F(PrintServerPages, SavedEntriesGoBackInByADropWithAllTheirFiles) {
    Fill();
    const JobQueues q = StoreQueues();
    ASSERT_GE(q.source->MoveByName(stored_, *q.sourceArchive, true), 0);
    const std::string layout = "1700000000-9";
    q.outArchive->Clear(true);  // the row saved is the queue's only one
    {
        QueueEntry e;
        e.SetName(layout);
        e.SetLayoutName("saved layout");
        e.SetMode(CurrentPrintModes()->at(0));
        e.SetImageCount(1);
        e.SetCopies(3);
        e.SetState(1);
        q.outArchive->Append(e, true);
        std::ofstream(StoreFile(kStoreLayout, layout, ".layout"), std::ios::binary) << "saved-layout-bytes";
    }
    const std::filesystem::path downloads = dir_ / "downloads";
    std::filesystem::create_directories(downloads);
    VNpanel panel;  // the panel's drop, without a window
    panel.AttachViews(nullptr, nullptr, nullptr);

    const struct {
        const char* key;
        QueueDbase* queue;
        std::string stored;
        std::vector<std::filesystem::path> files;
    } kRows[] = {
        {"src-recent", q.source, "", {}},  // emptied by the move: nothing to save
        {"src-archive",
         q.sourceArchive,
         stored_,
         {StoreFile(kStoreData, stored_, ".index"), StoreFile(kStoreData, stored_, ".data"),
          StoreFile(kStoreSource, stored_, ".image")}},
        {"out-archive", q.outArchive, layout, {StoreFile(kStoreLayout, layout, ".layout")}},
    };
    for (const auto& row : kRows) {
        if (row.stored.empty()) continue;
        SCOPED_TRACE(row.key);
        const httptest::Response page = Get(std::string("/varnolt/dbase-") + row.key, "op:oppw");
        ASSERT_EQ(page.status, 200);
        const size_t from = page.body.find("var links0 = [");
        ASSERT_NE(from, std::string::npos);
        const std::string list = page.body.substr(from, page.body.find("];", from) - from);
        const std::regex link("'([^']+)'");
        std::string entryFile;
        int saved = 0;
        for (auto it = std::sregex_iterator(list.begin(), list.end(), link); it != std::sregex_iterator();
             ++it) {
            const std::string target = (*it)[1];
            const httptest::Response r = Get("/varnolt/" + target, "op:oppw");
            ASSERT_EQ(r.status, 200) << target;
            ASSERT_FALSE(r.body.empty()) << target;
            const std::string disposition = r.Header("content-disposition");
            const size_t at = disposition.find("filename=\"");
            ASSERT_NE(at, std::string::npos) << disposition;
            const std::string name = disposition.substr(at + 10, disposition.find('"', at + 10) - at - 10);
            ASSERT_FALSE(name.empty()) << disposition;
            std::ofstream(downloads / name, std::ios::binary) << r.body;
            if (target.find('/') == std::string::npos) entryFile = name;
            ++saved;
        }
        ASSERT_FALSE(entryFile.empty()) << "no queue entry among the links";
        ASSERT_GE(saved, 2);

        // The store loses the entry and its files ...
        std::vector<std::string> before;
        for (const auto& f : row.files) before.push_back(ReadAll(f));
        row.queue->Remove(0, true);
        ASSERT_EQ(row.queue->Count(), 0);
        for (const auto& f : row.files) std::filesystem::remove(f);
        // ... and the drop brings them back.
        EXPECT_TRUE(panel.DropFile((downloads / entryFile).string())) << entryFile;
        {
            std::lock_guard<QueueDbase> lock(*row.queue);
            ASSERT_EQ(row.queue->Count(), 1);
            EXPECT_EQ(std::string(row.queue->Entry(0)->Name()), row.stored);
        }
        for (size_t i = 0; i < row.files.size(); ++i) {
            EXPECT_TRUE(std::filesystem::exists(row.files[i])) << row.files[i] << " not back";
            EXPECT_TRUE(ReadAll(row.files[i]) == before[i]) << row.files[i] << " differs";
        }
    }
}

TEST_F(PrintServerPages, BothSpellingsOfTheStoreNameOneFolder) {
    EXPECT_EQ(platform::native_path("D:/varnolt/data"), platform::native_path("D:\\Varnolt\\data"));
}

}  // namespace
