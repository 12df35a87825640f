// The framework's parameter and backup pages: the parameter list as JSON, changing one
// parameter, the backup's proposed name, the backup download, and the two-step restore
// (upload and choose sections, then restore and restart).
//
// Each uploaded backup is kept in a stored file of its own in the working directory, and its
// name stays on the server: the restore step only accepts the name of an upload the server
// itself stored and still keeps, so a form cannot name another file to restore from or to delete.
// The list lives in memory: stored files it does not hold (an earlier run's) are removed when
// the server starts.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "frameworklib/app/zrf_app.h"
#include "frameworklib/app/zrf_backup.h"
#include "frameworklib/http/zrf_http.h"
#include "frameworklib/log/zrf_log.h"
#include "frameworklib/parameters/zrf_parm.h"
#include "frameworklib/system/zrf_sys.h"
#include "platform/os/paths.h"

namespace {

constexpr int kSelectionSize = ZRFbackup::kMaxEntries;  // one flag per entry index

std::string Esc(const std::string& text) {
    return ZRFhttpresource::Escape(text.c_str());
}

// State changes need credentials of their own and no other origin's page behind them
// (ZRFhttprequest::MayAct).
bool MayChange(ZRFhttprequest* r, int level) {
    return r->MayAct(level);
}

// The answer to a change refused: a log-in is asked for only when credentials are what it
// lacks; a page of another origin gets a plain refusal (no log-in prompt in the browser).
ZRFhttpResult Refused(ZRFhttprequest* r) {
    return r->FromOwnOrigin() ? ZRF_HTTP_AUTH_REQUIRED : ZRF_HTTP_DENIED;
}

// The stored uploads waiting for their restore step, oldest first; beyond a few the oldest goes.
constexpr size_t kMaxPending = 8;
std::mutex g_pendingMutex;
std::deque<std::string> g_pending;

// Stores an upload under the time in seconds, or the next number no stored file has yet.
std::string StoreUpload(const uint8_t* bytes, size_t length) {
    long long number = static_cast<long long>(std::time(nullptr));
    for (int attempt = 0; attempt < 1000; ++attempt, ++number) {
        char name[32];
        std::snprintf(name, sizeof name, "%lld.bkfile", number);
        std::FILE* f = std::fopen(platform::native_path(name).c_str(), "wbx");  // never an existing file
        if (!f) {
            if (errno == EEXIST) continue;
            return {};
        }
        bool kept = std::fwrite(bytes, 1, length, f) == length;
        kept = (std::fclose(f) == 0) && kept;
        if (!kept) {
            std::remove(platform::native_path(name).c_str());
            return {};
        }
        return name;
    }
    return {};
}

void RemoveAngles(std::string* text) {
    text->erase(std::remove_if(text->begin(), text->end(), [](char c) { return c == '<' || c == '>'; }),
                text->end());
}

// A secret parameter is shown only to credentials of its level.
bool Hidden(ZRFparm* p, ZRFhttprequest* r) {
    return p->Secret() && p->AccessLevel() > r->authLevel;
}

class ZRF_HTTP_JSON_Parameters_List final : public ZRFhttpresource {
  public:
    ~ZRF_HTTP_JSON_Parameters_List() override { Withdraw(); }
    ZRFhttpResult Handle(ZRFhttprequest* r) override {
        SetContentType("application/json", nullptr);
        BeginObject("ParameterList");
        BeginArray("parms");
        bool first = true;
        for (ZRFparm* p : ZRFparm::Sorted()) {
            if (Hidden(p, r)) continue;
            if (!first) Printf(",\r\n");
            first = false;
            const std::string json = p->ToJson();
            Append(json.data(), json.size());
        }
        EndBlock();
        EndBlock();
        return ZRF_HTTP_OK;
    }
};

class ZRF_HTTP_CMD_Parameters_Set final : public ZRFhttpresource {
  public:
    ~ZRF_HTTP_CMD_Parameters_Set() override { Withdraw(); }
    ZRFhttpResult Handle(ZRFhttprequest* r) override {
        if (r->pairCount < 1 || r->pairs[0].key == nullptr) return ZRF_HTTP_NOT_HANDLED;
        if (!MayChange(r, 4)) return Refused(r);
        ZRFparm* p = ZRFparm::Find(r->pairs[0].key);
        // A name the program has no parameter for (a typing error) changes nothing.
        if (!ZRFparm::IsValid(p)) {
            SetReason((std::string("no parameter ") + r->pairs[0].key).c_str());
            return ZRF_HTTP_NOT_FOUND;
        }
        // A group whose file start-up could not read is not written this run: a change of it
        // would look made and be gone at the next start.
        const std::string key = r->pairs[0].key;
        const std::string file = key.substr(0, key.find('.')) + ".par";
        if (ZRFparm::Unreadable(file)) {
            ZRFlog::Instance()->PrintRecord(0, "%s not changed: %s could not be read at start-up", key.c_str(),
                                            file.c_str());
            SetReason((key + " not changed: " + file +
                       " could not be read at start-up and is not written this run (mend it and start the "
                       "program again)")
                          .c_str());
            return ZRF_HTTP_UNPROCESSABLE;
        }
        const std::string before = p->Text(true);
        const bool changed = p->SetText(r->pairs[0].value ? r->pairs[0].value : "", true, false);
        // A refused value changed nothing; a secret's values never go to the log.
        if (p->Secret())
            ZRFlog::Instance()->PrintRecord(0, changed ? "%s changed" : "%s not changed (value refused)",
                                            p->Name());
        else if (changed)
            ZRFlog::Instance()->PrintRecord(0, "%s changed from %s to %s", p->Name(), before.c_str(),
                                            p->Text(true).c_str());
        else
            ZRFlog::Instance()->PrintRecord(0, "%s not changed from %s (value refused)", p->Name(), before.c_str());
        ZRFhttpPanelLink panel = ZRFhttp::PanelLink();
        if (panel.valueChanged) panel.valueChanged();
        SetContentType("application/json", nullptr);
        const std::string json = p->ToJson();
        Append(json.data(), json.size());
        return ZRF_HTTP_OK;
    }
};

class ZRF_HTTP_JSON_Parameters_BackupInfo final : public ZRFhttpresource {
  public:
    ~ZRF_HTTP_JSON_Parameters_BackupInfo() override { Withdraw(); }
    ZRFhttpResult Handle(ZRFhttprequest*) override {
        char name[64] = {}, extension[16] = {};
        if (theApp) theApp->GetBackupName(name, extension);
        std::string text = std::string(name) + extension;
        if (size_t comma = text.rfind(','); comma != std::string::npos) text.resize(comma);
        const std::string encoded = ZRFhttp::UrlEncode(text);
        SetContentType("application/json", nullptr);
        BeginObject("BackupName");
        WriteValue("name", nullptr, encoded.c_str());
        WriteValue("extension", nullptr, extension);
        EndBlock();
        return ZRF_HTTP_OK;
    }
};

class ZRF_HTTP_BINARY_Parameters_Backup final : public ZRFhttpresource {
  public:
    ~ZRF_HTTP_BINARY_Parameters_Backup() override { Withdraw(); }
    ZRFhttpResult Handle(ZRFhttprequest* r) override {
        SetContentType("application/octet-stream", nullptr);
        std::unique_ptr<ZRFbackup> backup(theApp ? theApp->MakeBackup() : nullptr);
        // Secrets stay out of a backup handed to credentials below their level.
        if (backup && r->authLevel < ZRFapp::kHighestLevel)
            backup.reset(ZRFapp::BackupForLevel(backup.get(), r->authLevel));
        if (backup) {
            const std::vector<uint8_t> bytes = backup->FileBytes();
            SetBody(bytes.data(), static_cast<int>(bytes.size()));
        } else {
            SetBody("", 0);
        }
        return ZRF_HTTP_OK;
    }
};

class ZRF_HTTP_HTML_Parameters_RestoreSelection final : public ZRFhttpresource {
  public:
    ~ZRF_HTTP_HTML_Parameters_RestoreSelection() override { Withdraw(); }
    ZRFhttpResult Handle(ZRFhttprequest* r) override {
        if (!MayChange(r, 3)) return Refused(r);
        // A section of one entry gives the form a single box rather than a list of them.
        SetScript(
            "function checkAll(toggle, field)\r\n{\r\n    if (field.length === undefined) field = "
            "[field];\r\n"
            "    for (i = 0; i < field.length; i++)\r\n\t     field[i].checked = toggle.checked ;\r\n}\r\n"
            // The restore says it comes from this page (the server acts on no other origin's
            // request); its answer replaces the page, as the form's own sending would.
            "function RestoreSelected()\r\n{\r\n"
            "    var x = new XMLHttpRequest();\r\n"
            "    x.open(\"POST\", \"restore\");\r\n"
            "    x.setRequestHeader(\"X-Varnolt-Request\", \"1\");\r\n"
            "    x.onload = function() { document.open(); document.write(x.responseText); document.close(); "
            "};\r\n"
            "    x.send(new URLSearchParams(new FormData(document.restore)));\r\n"
            "}\r\n");
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(r->multipart);
        const size_t length = r->multipart ? static_cast<size_t>(std::max(r->multipartLength, 0)) : 0;
        std::string message;
        std::unique_ptr<ZRFbackup> backup(ZRFapp::ReadBackupData(bytes, length, &message));

        const std::string stored = backup ? StoreUpload(bytes, length) : std::string();
        const bool kept = !stored.empty();

        HtmlBody("root", "fluid");
        if (!backup) {
            RemoveAngles(&message);
            HtmlAlert("danger", "Restore error!", Esc(message).c_str());
        } else if (!kept) {
            HtmlAlert("danger", "Restore error!", "Cannot create storage file.");
        } else {
            std::string oldest;
            {
                std::lock_guard lock(g_pendingMutex);
                g_pending.push_back(stored);
                if (g_pending.size() > kMaxPending) {
                    oldest = g_pending.front();
                    g_pending.pop_front();
                }
            }
            if (!oldest.empty()) std::remove(platform::native_path(oldest).c_str());
            Selection(*backup, stored.c_str());
        }
        HtmlBody(nullptr, nullptr);
        EndHtml();
        return ZRF_HTTP_OK;
    }

  private:
    void Selection(const ZRFbackup& backup, const char* stored) {
        char when[40];
        ZRFapp::FormatTime(when, 3, backup.time, 0, ZRFsys::EmbeddedMachine());
        const std::string title =
            "Restore from backup: " + Esc(ZRFbackupText(backup.name, ZRFbackup::kNameSize)) + " " + when;
        HtmlNavbar(title.c_str(), nullptr, nullptr);
        Printf("<div class=\"form-group\">\r\n");
        Printf(
            "<input type=\"button\" class=\"form-control btn-default\" name=\"Restore\" value=\"Restore\" "
            "onClick=\"RestoreSelected()\">\r\n");
        Printf("</div>\r\n");
        HtmlNavbar(nullptr, nullptr, nullptr);
        Printf("<form name=\"restore\" action=\"restore\" method=\"POST\">\r\n");
        Printf("<div class=\"row\">\r\n");
        Printf("<div class=\"col-xs-4\">\r\n");
        int group = 0;
        bool open = false;
        for (size_t i = 0; i < backup.entries.size(); ++i) {
            const ZRFbackupEntry& e = backup.entries[i];
            const std::string path = ZRFbackupText(e.path, ZRFbackupEntry::kPathSize);
            const std::string label = Esc(ZRFbackupText(e.title, ZRFbackupEntry::kTitleSize));
            if (e.IsMarker()) {
                if (path.find("TITLE") != std::string::npos) {
                    if (open) Printf("</div>\r\n");
                    ++group;
                    Printf("<div class=\"panel panel-default\">\r\n");
                    Printf("<div class=\"panel-heading\">");
                    Printf(
                        "&nbsp;<input type=\"checkbox\" name=\"toggle_%d\" value=\"Toggle\" "
                        "onClick=\"checkAll(document.restore.toggle_%d, "
                        "document.restore.section_%d)\">&nbsp;%s"
                        "</div>\r\n",
                        group, group, group, label.c_str());
                    open = true;
                } else if (path.find("COLUMN") != std::string::npos) {
                    if (open) Printf("</div>\r\n");
                    Printf("</div><div class=\"col-xs-4\">\r\n");
                    open = false;
                }
                continue;
            }
            if (path.empty() || path.find("admins.dat") != std::string::npos ||
                path.find("users.dat") != std::string::npos)
                continue;
            Printf(
                "&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;<input type=\"checkbox\" "
                "name=\"section_%d\" "
                "value=\"%d\">&nbsp;%s<br>\r\n",
                group, static_cast<int>(i), label.c_str());
        }
        if (open) Printf("</div>\r\n");
        Printf("</div>\r\n");
        Printf("</div>\r\n");
        Printf("<input type=\"hidden\" name=\"restore_path\" value=\"%s\">\r\n", stored);
        Printf("</form>\r\n");
    }
};

class ZRF_HTTP_HTML_Parameters_Restore final : public ZRFhttpresource {
  public:
    ~ZRF_HTTP_HTML_Parameters_Restore() override { Withdraw(); }
    ZRFhttpResult Handle(ZRFhttprequest* r) override {
        if (!MayChange(r, 3)) return Refused(r);
        std::vector<char> selection(kSelectionSize, 0);
        std::string named;
        for (int i = 0; i < r->pairCount; ++i) {
            const char* key = r->pairs[i].key ? r->pairs[i].key : "";
            const char* value = r->pairs[i].value ? r->pairs[i].value : "";
            if (std::strstr(key, "restore_path")) named = value;
            if (std::strstr(key, "section_")) {
                char* end = nullptr;
                const long index = std::strtol(value, &end, 10);
                if (end != value && *end == 0 && index >= 0 && index < kSelectionSize) selection[index] = 1;
            }
        }
        // Only an upload this server stored can be restored (and deleted), once.
        std::string stored;
        {
            std::lock_guard lock(g_pendingMutex);
            const auto it = std::find(g_pending.begin(), g_pending.end(), named);
            if (!named.empty() && it != g_pending.end()) {
                stored = *it;
                g_pending.erase(it);
            }
        }
        std::string message;
        bool ok = false;
        if (stored.empty()) {
            message = "<Backup file not found>";
        } else {
            ok = theApp != nullptr &&
                 theApp->RestoreBackup(stored.c_str(), selection.data(), &message, r->authLevel);
            std::remove(platform::native_path(stored).c_str());
        }
        HtmlBody("root", "fluid");
        if (ok) {
            HtmlAlert("success", "Restore completed succesfully.",
                      "Restarting... The program now ends with exit status 3 so that what started it (the "
                      "machine's launcher or service) starts it again with the restored settings; a "
                      "program started by hand or by the demo is not started again by itself: start it "
                      "again.");
            if (!message.empty()) HtmlAlert("warning", "Restore incomplete!", Esc(message).c_str());
            ZRFhttpPanelLink panel = ZRFhttp::PanelLink();
            if (panel.endModalLoop) panel.endModalLoop(7);
        } else {
            RemoveAngles(&message);
            HtmlAlert("danger", "Restore failed!", Esc(message).c_str());
        }
        HtmlBody(nullptr, nullptr);
        EndHtml();
        return ZRF_HTTP_OK;
    }
};

// Uploads are stored as "<digits>.bkfile".
bool IsStoredUploadName(const std::string& name) {
    constexpr size_t kSuffix = 7;  // ".bkfile"
    return name.size() > kSuffix && name.compare(name.size() - kSuffix, kSuffix, ".bkfile") == 0 &&
           std::all_of(name.begin(), name.end() - kSuffix, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

void ZRFhttpRemoveStaleUploads() {
    std::lock_guard lock(g_pendingMutex);
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(platform::native_path("."), ec)) {
        const std::string name = entry.path().filename().string();
        if (!IsStoredUploadName(name) ||
            std::find(g_pending.begin(), g_pending.end(), name) != g_pending.end())
            continue;
        std::error_code removed;
        if (entry.is_regular_file(removed)) std::filesystem::remove(entry.path(), removed);
    }
}

void ZRFhttpRegisterParameterPages() {
    static ZRF_HTTP_JSON_Parameters_List list;
    list.Register("/json/parms", 0, 1);
    static ZRF_HTTP_JSON_Parameters_BackupInfo backupName;
    backupName.Register("/json/backupname", 0, 1);
    static ZRF_HTTP_BINARY_Parameters_Backup backup;
    backup.Register("/Backup-*", 0, 1);
    static ZRF_HTTP_CMD_Parameters_Set set;
    set.Register("/set_parm?*", 4, 1);
    // Restoring rewrites the machine's settings and restarts it: administrators only.
    static ZRF_HTTP_HTML_Parameters_RestoreSelection selection;
    selection.Register("/restore_selection", 3, 1);
    static ZRF_HTTP_HTML_Parameters_Restore restore;
    restore.Register("/restore", 3, 1);
}
