/*
 * Serves three pages on the framework's HTTP server: an overview with disk space and entry counts
 * per job-store queue, a table of one queue chosen by a key in the URL, and downloads of queue
 * entries or single store files. Each request fetches the queue pointers afresh from the source
 * that VNregisterWebPages sets under a mutex. A listing copies its rows under the queue's lock
 * before writing any HTML, and each row with a valid stored name gets a script array of download
 * URLs. The download resource answers those URLs, first as a whole queue entry, then as a store
 * file mapped by VNwebJobFile.
 */
#include "printserver/web/vn_web_pages.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "frameworklib/app/zrf_app.h"
#include "frameworklib/http/zrf_http_request.h"
#include "frameworklib/http/zrf_http_resource.h"
#include "printserver/jobstore/queue_dbase.h"
#include "printserver/jobstore/store_paths.h"
#include "printserver/vn_print_server.h"

namespace {

// Longest last path part a download may have: digit, '_', folder, '_', stored name, extension.
constexpr size_t kMaxDownloadPart = 64;
// Longer folder parts are refused before any comparison with kAllowed.
constexpr size_t kMaxFolder = 32;  // characters of the folder part that are looked at

// Guards g_source, which VNregisterWebPages may replace while handlers on connection threads call
// it.
std::mutex g_sourceMutex;
VNwebQueueSource g_source;

// Calls the source under the mutex, so every request gets its own copy of the queue pointers;
// without a source it returns a value-initialised JobQueues, which the handlers meet through their
// null checks.
JobQueues Queues() {
    std::lock_guard lock(g_sourceMutex);
    return g_source ? g_source() : JobQueues{};
}

// Access level of the job data downloads (a log-in unless HTTP authentication is off).
constexpr int kDownloadLevel = 1;

// Copies into a std::string first because Escape takes a C string and a string_view need not end
// in a null.
std::string Esc(std::string_view text) {
    return ZRFhttpresource::Escape(std::string(text).c_str());
}

enum class Kind { Source, Output };

// One listable queue: key is searched for as a substring of the request URL, queue picks the
// pointer out of a JobQueues copy, and kind chooses the columns.
struct QueueKey {
    const char* key;
    QueueDbase* JobQueues::*queue;
    const char* title;
    Kind kind;
};

// Searched in this order, and the first key found in the URL wins; '/varnolt/dbase-src-archive',
// for example, contains only 'src-archive'.
constexpr QueueKey kKeys[] = {
    {"src-recent", &JobQueues::source, "Source queue: recent items", Kind::Source},
    {"src-archive", &JobQueues::sourceArchive, "Source queue: archived items", Kind::Source},
    {"src-trash", &JobQueues::sourceTrash, "Source queue: trash items", Kind::Source},
    {"out-queued", &JobQueues::out, "Output queue: queued items", Kind::Output},
    {"out-printed", &JobQueues::outPrinted, "Output queue: printed items", Kind::Output},
    {"out-archive", &JobQueues::outArchive, "Output queue: archived items", Kind::Output},
    {"out-trash", &JobQueues::outTrash, "Output queue: trash items", Kind::Output},
};

// What a listing shows of one entry, copied under the queue's lock.
struct Row {
    bool failed = false;
    uint32_t time = 0;
    std::string name;
    std::string text;  // source: job text; output: print mode name
    float sizeMb = 0.0f;
    // The entry's name in its queue; it goes into download URLs only after StoredNameValid accepts
    // it.
    std::string storedName;
};

class ZRF_HTTP_Varnolt_Info final : public ZRFhttpresource {
  public:
    ~ZRF_HTTP_Varnolt_Info() override { Withdraw(); }
    // Without a registered print server the version stays empty and both disk figures stay 0; the
    // queue columns come from one copy of the queue pointers.
    ZRFhttpResult Handle(ZRFhttprequest*) override {
        VNprintServer* server = VNprintServer::Instance();
        const std::string version = server ? server->Version() : std::string();
        float total = 0.0f, free = 0.0f;
        if (server) server->DiskSpace(&total, &free);
        const JobQueues q = Queues();

        HtmlBody("root", "fluid");
        char title[128];
        std::snprintf(title, sizeof title, "Varnolt info (%s)", Esc(version).c_str());
        HtmlNavbar(title, nullptr, nullptr);
        Printf("<div class=\"form-group\">\r\n");
        Printf("<a href=\"/varnolt/parameters\" style=\"text-decoration:none\">Parms</a>");
        Printf("</div>\r\n");
        HtmlNavbar(nullptr, nullptr, nullptr);

        Printf("<div class=\"row\">\r\n");
        Printf("<div class=\"col-xs-4\">\r\n");
        Printf("<div class=\"panel panel-%s\">", "default");
        Printf(
            "<div class=\"panel-heading\"><span class=\"glyphicon "
            "glyphicon-hdd\"></span>&nbsp;Disk</div>");
        Printf("<table class=\"table\">");
        HtmlRow("Number of disks:", "%d", 1);
        // DiskSpace reports MiB, so 20480 is shown as '20.0 GB'; the disk count is fixed at 1.
        HtmlRow("Total space:", "%.1f GB", total / 1024.0);
        HtmlRow("Free space:", "%.1f GB", free / 1024.0);
        HtmlTable(nullptr, nullptr);
        Printf("</div>\r\n");

        Printf("<div class=\"col-xs-4\">\r\n");
        HtmlTable("Source database", "picture");
        SourceRow("src-recent", "Recent items:", q.source);
        SourceRow("src-archive", "Archived items:", q.sourceArchive);
        SourceRow("src-trash", "Trash items:", q.sourceTrash);
        HtmlTable(nullptr, nullptr);
        Printf("</div>\r\n");

        Printf("<div class=\"col-xs-4\">\r\n");
        HtmlTable("Print jobs", "print");
        OutputRow("out-queued", "Queued items:", q.out);
        OutputRow("out-printed", "Printed items:", q.outPrinted);
        OutputRow("out-archive", "Archived items:", q.outArchive);
        OutputRow("out-trash", "Trash items:", q.outTrash);
        HtmlTable(nullptr, nullptr);
        Printf("</div>\r\n");

        Printf("</div>\r\n");
        HtmlBody(nullptr, nullptr);
        EndHtml();
        return ZRF_HTTP_OK;
    }

  private:
    static std::string Link(const char* key, const char* label) {
        return std::string("<a href=\"/varnolt/dbase-") + key + "\" style=\"text-decoration:none\">" + label +
               "</a>";
    }
    // A null queue shows '0 (0.0 GB)'; TotalSize is divided by 1024 like the disk space.
    void SourceRow(const char* key, const char* label, QueueDbase* queue) {
        const int count = queue ? queue->Count() : 0;
        const double gb = queue ? queue->TotalSize() / 1024.0 : 0.0;
        HtmlRow(Link(key, label).c_str(), "%d (%.1f GB)", count, gb);
    }
    void OutputRow(const char* key, const char* label, QueueDbase* queue) {
        HtmlRow(Link(key, label).c_str(), "%d", queue ? queue->Count() : 0);
    }
};

class ZRF_HTTP_Dbase_Info final : public ZRFhttpresource {
  public:
    ~ZRF_HTTP_Dbase_Info() override { Withdraw(); }
    // Declines with ZRF_HTTP_NOT_HANDLED when the URL holds no key; otherwise it writes the chosen
    // queue's table, even an empty one for a null queue.
    ZRFhttpResult Handle(ZRFhttprequest* r) override {
        const QueueKey* key = nullptr;
        for (const QueueKey& k : kKeys)
            if (std::strstr(r->url, k.key) != nullptr) {
                key = &k;
                break;
            }
        if (key == nullptr) return ZRF_HTTP_NOT_HANDLED;
        const JobQueues queues = Queues();
        QueueDbase* queue = queues.*(key->queue);
        const bool source = key->kind == Kind::Source;
        // Rows are copied before any output, so the queue's lock is not held while the page is
        // written.
        const std::vector<Row> rows = Copy(queue, source);
        const std::string queueName = queue ? queue->Name() : "";

        SetStyle("tr td { padding: 5px !important; }");
        // downloadAll points one hidden link at each URL in turn and clicks it, so one button
        // fetches every file of a row.
        static const char* const kScript[] = {
            "<script>\r\n",
            "   \tfunction downloadAll(urls) {\r\n",
            "   \t   var link = document.createElement('a');\r\n",
            "   \t   link.setAttribute('download', null);\r\n",
            "   \t   link.style.display = 'none';\r\n",
            "   \t   document.body.appendChild(link);\r\n",
            "   \t   for (var i = 0; i < urls.length; i++) {\r\n",
            "          link.setAttribute('href', urls[i]);\r\n",
            "          link.click();\r\n",
            "   \t   }\r\n",
            "      document.body.removeChild(link);\r\n",
            "   }\r\n",
            "</script>",
        };
        for (const char* line : kScript) Printf("%s", line);
        HtmlBody("root", "fluid");
        HtmlNavbar(key->title, nullptr, nullptr);
        HtmlNavbar(nullptr, nullptr, nullptr);
        // A level of 0 in the query hides both the log-in alert and the Save buttons; when the
        // parameter is missing it counts as 1.
        const int level = r->GetInt("level", 1);
        Printf("<div class=\"row\">\r\n");
        Printf("<div class=\"col-xs-12\">\r\n");
        // A browser does not ask for a log-in on a download link: a visitor who has none would
        // press "Save data ..." and get nothing, so the page says what to do first.
        if (level >= 1 && r->level < kDownloadLevel && !rows.empty())
            HtmlAlert("info", "Log in to save job data.",
                      "The <i>Save data ...</i> buttons need a log-in: open the <a href=\"access\">access "
                      "page</a>, give your user name and password when the browser asks, then come back to "
                      "this page.");
        Printf(
            "<table class=\"table table-striped table-bordered\" style=\"white-space: "
            "nowrap\">\r\n<thead><tr>\r\n");
        if (source)
            Printf(
                "<th class=\"text-center\" width='100px'>Date</th><th class=\"text-center\">Job name</th><th "
                "class=\"text-center\" width='60px'>Profile</th><th class=\"text-center\" width='80px'>Size "
                "(MB)</th><th class=\"text-center\" width='80px'>Cmd</th></tr></thead>\r\n");
        else
            Printf(
                "<th class=\"text-center\" width='100px'>Date</th><th class=\"text-center\">Job name</th><th "
                "class=\"text-center\">Print mode</th></tr></thead>\r\n");
        // The head is closed once; the rows go into a body of their own.
        Printf("<tbody>\r\n");

        for (size_t i = 0; i < rows.size(); ++i) {
            const Row& row = rows[i];
            Printf("<tr %s>", row.failed ? "class='danger'" : "");
            char when[40];
            ZRFapp::FormatTime(when, 0x41, row.time, 0, false);
            // A time of 0 overwrites what FormatTime wrote with 00/00/00.
            if (row.time == 0) std::snprintf(when, sizeof when, "00/00/00");
            Printf("<td>%s</td>\r\n", when);
            Printf("<td>%s</td>\r\n", Esc(row.name).c_str());
            // Both kinds show the row's text, the job text for a source queue and the print mode
            // name for an output queue; only source rows carry a size.
            if (source) {
                Printf("<td>%s</td>\r\n", Esc(row.text).c_str());
                Printf("<td class='text-right'>%.1f</td>\r\n", row.sizeMb);
            } else {
                Printf("<td>%s</td>\r\n", Esc(row.text).c_str());
            }
            // Only stored names (digits and a dash) go into the script's strings.
            if (level >= 1 && StoredNameValid(row.storedName)) {
                const char* n = row.storedName.c_str();
                Printf("<script>\r\n");
                Printf("   var links%d = [\r\n", static_cast<int>(i));
                // The first URL asks the download resource for the whole entry: it finds the queue
                // name in the URL and takes the text after the last '_' as the stored name.
                Printf("      'download_job_%s_%s',\r\n", queueName.c_str(), n);
                if (source) {
                    // The other URLs name store files as digit, '_', folder, '_', file, the form
                    // VNwebJobFile accepts.
                    Printf("      'download_job/0_data_%s.index' ,\r\n", n);
                    Printf("      'download_job/0_data_%s.data' ,\r\n", n);
                    Printf("      'download_job/0_source_%s.image' ,\r\n", n);
                    Printf("      'download_job/1_data_%s.index' ,\r\n", n);
                    Printf("      'download_job/1_data_%s.data' ,\r\n", n);
                } else {
                    Printf("      'download_job/0_layout_%s.layout' ,\r\n", n);
                }
                Printf("   \t];\r\n\r\n");
                Printf("</script>\r\n");
                Printf("<td><button onclick=\"downloadAll(window.links%d)\">Save data ...</button></td>\r\n",
                       static_cast<int>(i));
            }
            Printf("</tr>");
        }
        Printf("</tbody></table>\r\n");
        Printf("</div>");
        Printf("</div>\r\n");
        HtmlBody(nullptr, nullptr);
        EndHtml();
        return ZRF_HTTP_OK;
    }

  private:
    // Holds the queue's lock for the whole copy so the count and the entries agree; with view
    // order 1 the entries are read from the last index down, so with three entries i = 0 reads
    // entry 2.
    static std::vector<Row> Copy(QueueDbase* queue, bool source) {
        std::vector<Row> rows;
        if (queue == nullptr) return rows;
        std::lock_guard<QueueDbase> lock(*queue);
        const int32_t n = queue->Count();
        rows.reserve(static_cast<size_t>(n));
        for (int32_t i = 0; i < n; ++i) {
            // Stored order: a queue's view order may be the reverse of it.
            const QueueEntry* e = queue->Entry(queue->ViewOrder() == 1 ? n - 1 - i : i);
            Row row;
            row.failed = e->Failed() != 0;
            row.time = e->Time();
            row.storedName = std::string(e->Name());
            row.sizeMb = e->SizeMb();
            if (source) {
                const JobHeader h = e->Header();
                // The header's name and text are fixed-size arrays; strnlen stops at their size
                // when no null ends them.
                row.name.assign(h.name, strnlen(h.name, sizeof h.name));
                row.text.assign(h.text, strnlen(h.text, sizeof h.text));
            } else {
                row.name = std::string(e->LayoutName());
                row.text = e->Mode().Name();
            }
            rows.push_back(std::move(row));
        }
        return rows;
    }
};

class ZRF_HTTP_JobData_Download final : public ZRFhttpresource {
  public:
    ~ZRF_HTTP_JobData_Download() override { Withdraw(); }
    // Tries a whole queue entry first, then a single store file; a URL that names neither is
    // declined.
    ZRFhttpResult Handle(ZRFhttprequest* r) override {
        std::string url = r->url;
        if (size_t q = url.find('?'); q != std::string::npos) url.resize(q);

        const JobQueues queues = Queues();
        // Queues are tried in this order, and the first whose name occurs anywhere in the URL is
        // used.
        QueueDbase* const order[] = {queues.source,     queues.sourceArchive, queues.sourceTrash, queues.out,
                                     queues.outPrinted, queues.outArchive,    queues.outTrash};
        for (QueueDbase* queue : order) {
            // An empty name is skipped because finding an empty string matches every URL.
            if (queue == nullptr || queue->Name()[0] == 0 || url.find(queue->Name()) == std::string::npos)
                continue;
            // Without any '_', rfind gives npos and npos + 1 wraps to 0, so the whole URL becomes
            // the candidate name and is checked by StoredNameValid.
            const std::string name = url.substr(url.rfind('_') + 1);
            int32_t length = 0;
            std::unique_ptr<uint8_t[]> entry =
                StoredNameValid(name) ? queue->CopyEntry(name, length) : nullptr;
            if (entry) {
                // Saved under the name a drop on the panel reads back, queue and stored name
                // (the page's script asks for no name of its own).
                disposition_ = "attachment; filename=\"" + SavedEntryName(queue->Name(), name) + "\"";
                SetContentType("application/octet-stream", disposition_.c_str());
                SetBody(entry.get(), length);
            } else {
                // An invalid name or a missing entry still returns ZRF_HTTP_OK, with an empty
                // body.
                SetBody("", 0);  // no such entry: an empty answer
            }
            EndHtml();
            return ZRF_HTTP_OK;
        }

        std::string downloadName;
        // Takes the text after the last '/', or the whole URL when there is none, as the part
        // naming a store file.
        const std::string file = VNwebJobFile(url.substr(url.rfind('/') + 1), &downloadName);
        if (file.empty()) return ZRF_HTTP_NOT_HANDLED;  // no page, no static file: 404
        SetFile(file.c_str(), downloadName.c_str());
        EndHtml();
        return ZRF_HTTP_OK;
    }

  private:
    std::string disposition_;  // read by the server while it answers (under the resource's lock)
};

}  // namespace

std::string VNwebJobFile(std::string_view part, std::string* downloadName) {
    // The shortest part passing this check is 4 characters, such as '0_F_', which still fails
    // later on its empty file.
    if (part.size() < 4 || part.size() > kMaxDownloadPart) return {};
    if (part[0] < '0' || part[0] > '9' || part[1] != '_') return {};
    const std::string_view rest = part.substr(2);
    // The folder ends at the first '_' after the digit, so a folder name cannot contain '_' while
    // a file name may.
    const size_t us = rest.find('_');
    if (us == std::string_view::npos || us > kMaxFolder) return {};
    const std::string_view folder = rest.substr(0, us);
    const std::string_view file = rest.substr(us + 1);

    // Each folder of the store with the extensions of the files it keeps.
    static const struct {
        const char* folder;
        const char* exts[2];
    } kAllowed[] = {
        {kStoreData, {".data", ".index"}},
        {kStoreSource, {".image", nullptr}},
        {kStoreLayout, {".layout", nullptr}},
    };
    // Only an exact folder match with a listed extension at the end gives a path; for
    // '1_F_N.index' with F equal to kStoreData, the folder is F, the file 'N.index', and StoreFile
    // receives F, 'N' and '.index'.
    for (const auto& a : kAllowed) {
        if (folder != a.folder) continue;
        for (const char* ext : a.exts) {
            if (ext == nullptr) continue;
            const size_t n = std::strlen(ext);
            // The file must be longer than its extension, so a bare '.data' is refused.
            if (file.size() <= n || file.substr(file.size() - n) != ext) continue;
            const std::string path = StoreFile(a.folder, file.substr(0, file.size() - n), ext);
            // An empty path from StoreFile ends the search instead of trying the folder's other
            // extension.
            if (path.empty()) return {};
            if (downloadName) {
                // 96 bytes are enough: folder and file together have at most 61 characters, plus
                // '+', the digit and '_'.
                char name[96];
                // For '1_F_N.index' this gives 'N.index+1_F'.
                std::snprintf(name, sizeof name, "%.*s+%d_%.*s", static_cast<int>(file.size()), file.data(),
                              part[0] - '0', static_cast<int>(folder.size()), folder.data());
                *downloadName = name;
            }
            return path;
        }
    }
    return {};
}

void VNregisterWebPages(VNwebQueueSource queues) {
    {
        // The source is swapped under the mutex, so a handler running meanwhile calls either the
        // old source or the new one, never a half-assigned one.
        std::lock_guard lock(g_sourceMutex);
        g_source = std::move(queues);
    }
    static std::once_flag once;
    std::call_once(once, [] {
        // Static for the life of the process; the print server's pages come first.
        static ZRF_HTTP_Varnolt_Info info;
        // The overview and the listing are registered with 0 where downloads get kDownloadLevel,
        // the same level the listing compares r->level against.
        info.Register("/info*", 0, 0);
        static ZRF_HTTP_Dbase_Info dbase;
        dbase.Register("/dbase*", 0, 0);
        // Job data follow the access-control page: a log-in unless HTTP authentication is off.
        static ZRF_HTTP_JobData_Download download;
        download.Register("/download_job*", kDownloadLevel, 0);
    });
}
