// The framework's built-in web pages: root, machine information, devices, activity log with
// its feed and downloads, parameters page, registered errors and access control.
//
// They are registered by ZRFhttpRegisterBuiltinPages when the server starts, after the
// application's own pages (which register during static initialisation), so the
// application's routes come first in each table.
//
// Texts that come from requests or files are HTML-escaped where a page prints them.
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "frameworklib/app/zrf_app.h"
#include "frameworklib/app/zrf_machine_hooks.h"
#include "frameworklib/http/zrf_http.h"
#include "frameworklib/http/zrf_http_internal.h"
#include "frameworklib/http/zrf_http_monitor.h"
#include "frameworklib/log/zrf_log.h"
#include "frameworklib/parameters/zrf_parm.h"
#include "frameworklib/system/zrf_sys.h"
#include "platform/os/paths.h"

namespace {

constexpr int kFeedMaxEntries = 2048;  // entries per answer of the debug log feed
constexpr int kStoredLineSize = 200;   // a stored log line is read in pieces of 199 characters
constexpr int kMonitorHeight = 800;    // height of the monitor windows the log page opens

// Every text a page prints from a request, a file or the account tables passes through this
// wrapper or through JsArg before it reaches the HTML.
std::string Esc(const char* text) {
    return ZRFhttpresource::Escape(text);
}

// A name as it can be read: quoted, its control characters and bytes above 0x7F as \xNN.
std::string ShownName(const char* name) {
    // Each byte below 0x20, and each byte from 0x7F up, is written as \xNN. For example, a, TAB, b
    // becomes "a\x09b" with its quotes. A null or empty name gives just the two quotes.
    std::string shown = "\"";
    for (const char* p = name; p && *p; ++p) {
        const auto b = static_cast<unsigned char>(*p);
        char hex[8];
        // Eight bytes hold the five characters of \xNN and the terminating NUL.
        std::snprintf(hex, sizeof hex, "\\x%02X", b);
        shown += b < 0x20 || b >= 0x7F ? std::string(hex) : std::string(1, *p);
    }
    return shown + "\"";
}

// A text placed in a single-quoted JavaScript string inside an HTML attribute.
std::string JsArg(const char* text) {
    // The text is JavaScript-escaped first and HTML-escaped second. The browser decodes the
    // attribute's entities before the script runs, so O'Brien reaches RemoveUser('O\'Brien')
    // intact.
    std::string js;
    for (const char* p = text; p && *p; ++p) {
        if (*p == '\\' || *p == '\'') js.push_back('\\');
        js.push_back(*p);
    }
    return Esc(js.c_str());
}

// Compacts the string in place: every '<' and '>' is dropped and the rest shifts left, so the text
// can only get shorter. The text must be non-null and NUL-terminated.
void RemoveAngles(char* text) {
    char* o = text;
    for (const char* p = text; *p; ++p)
        if (*p != '<' && *p != '>') *o++ = *p;
    *o = 0;
}

// A missing or unreadable file gives an empty list. Each entry keeps its newline. A line longer
// than 1023 bytes arrives as several entries.
std::vector<std::string> ReadLines(const std::string& path) {
    std::vector<std::string> lines;
    std::FILE* f = std::fopen(platform::native_path(path).c_str(), "rb");
    if (!f) return lines;
    char buf[1024];
    while (std::fgets(buf, sizeof(buf), f)) lines.emplace_back(buf);
    std::fclose(f);
    return lines;
}

// A log file name from a request: a plain name in "Logs" ending in ".log".
bool ValidLogName(const char* name) {
    // The name must be 5 to 100 characters long and end in ".log". So "Stored.log" passes, while
    // "Logs/x.log" fails on the '/' and "a..log" fails on the "..".
    const size_t n = std::strlen(name);
    if (n < 5 || n > 100 || std::strcmp(name + n - 4, ".log") != 0) return false;
    for (const char* p = name; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        // The cast to unsigned char keeps bytes above 0x7F from reaching isalnum as negative
        // values.
        if (!(std::isalnum(c) || c == ' ' || c == '.' || c == '-' || c == '_' || c == '(' || c == ')'))
            return false;
    }
    return std::strstr(name, "..") == nullptr;
}

int64_t Now() {
    return static_cast<int64_t>(std::time(nullptr));
}

// The result is passed as the last argument of every ZRFapp::FormatTime call in this file, so all
// the pages stamp their times the same way.
bool UtcTimes() {
    return ZRFsys::EmbeddedMachine();
}

// A request that changes state must come with the level proven by its own credentials (not
// the level every request gets when HTTP authentication is off) and from no other origin's page
// (ZRFhttprequest::MayAct).
bool MayChange(ZRFhttprequest* r, int level) {
    // Every state-changing branch of the access page goes through this check. Only logout tests
    // the origin alone.
    return r->MayAct(level);
}

// The answer to a change refused: a log-in is asked for only when credentials are what it
// lacks; a page of another origin gets a plain refusal (no log-in prompt in the browser).
ZRFhttpResult Refused(ZRFhttprequest* r) {
    // A request from this server's own pages that lacks a level gets AUTH_REQUIRED, so the browser
    // can ask for credentials. A request from another origin gets DENIED.
    return r->FromOwnOrigin() ? ZRF_HTTP_AUTH_REQUIRED : ZRF_HTTP_DENIED;
}

// ---------------------------------------------------------------------------------------

class ZRF_HTTP_XJ_DevicesVersions final : public ZRFhttpresource {
  public:
    // Every resource in this file withdraws itself in its destructor. Because they are function
    // statics, the destructors run at process exit.
    ~ZRF_HTTP_XJ_DevicesVersions() override { Withdraw(); }
    ZRFhttpResult Handle(ZRFhttprequest* r) override {
        // The same Begin/Write/End calls serve both routes. The format is chosen only by whether
        // the URL contains "xml", so "/xml/devices" gets XML and "/json/devices" gets JSON.
        SetContentType(std::strstr(r->url, "xml") ? "application/xml" : "application/json", nullptr);
        BeginArray("Devices");
        // The loop stops at the first empty row or after kVersionRows rows. Without an application
        // the array stays empty.
        for (int i = 0; theApp && i < ZRFapp::kVersionRows && theApp->VersionTable[i][0]; ++i)
            WriteValue("Device", nullptr, theApp->VersionTable[i]);
        EndBlock();
        return ZRF_HTTP_OK;
    }
};

class ZRF_HTTP_HTML_Root final : public ZRFhttpresource {
  public:
    ~ZRF_HTTP_HTML_Root() override { Withdraw(); }
    ZRFhttpResult Handle(ZRFhttprequest*) override {
        return SetBodyFromTemplate("frame.html");
    }
};

class ZRF_HTTP_HTML_Parameters final : public ZRFhttpresource {
  public:
    ~ZRF_HTTP_HTML_Parameters() override { Withdraw(); }
    ZRFhttpResult Handle(ZRFhttprequest*) override {
        return SetBodyFromTemplate("parms.html");
    }
};

class ZRF_HTTP_HTML_MachineInfo final : public ZRFhttpresource {
  public:
    ~ZRF_HTTP_HTML_MachineInfo() override { Withdraw(); }
    ZRFhttpResult Handle(ZRFhttprequest*) override {
        // Each HtmlBody and HtmlNavbar call made with null arguments closes the block opened by
        // the earlier call with arguments, so the calls come in pairs.
        HtmlBody("root", "fluid");
        HtmlNavbar("Machine info", nullptr, nullptr);
        Printf("<div class=\"form-group\">\r\n");
        Printf("</div>\r\n");
        HtmlNavbar(nullptr, nullptr, nullptr);
        Printf("<div class=\"row\">\r\n");
        Printf("<div class=\"col-xs-6\">\r\n");
        HtmlTable("Firmware / Devices", "hdd");
        // Version rows are escaped because they are free text held by the application.
        for (int i = 0; theApp && i < ZRFapp::kVersionRows && theApp->VersionTable[i][0]; ++i)
            HtmlRow("", "%s", Esc(theApp->VersionTable[i]).c_str());
        HtmlTable(nullptr, nullptr);
        Printf("</div>\r\n");
        Printf("</div>\r\n");
        HtmlBody(nullptr, nullptr);
        EndHtml();
        return ZRF_HTTP_OK;
    }
};

class ZRF_HTTP_HTML_Log_Activity final : public ZRFhttpresource {
  public:
    ~ZRF_HTTP_HTML_Log_Activity() override { Withdraw(); }
    ZRFhttpResult Handle(ZRFhttprequest* r) override {
        char name[64] = {}, extension[16] = {};
        if (theApp) theApp->GetBackupName(name, extension);
        // The machine name is URL-encoded here and HTML-escaped again where it is printed inside
        // the onclick attribute.
        const std::string machine = ZRFhttp::UrlEncode(name);

        const char* auth = r->GetString("auth", nullptr);
        // A user below level 4 who follows the Login button (log.html?auth=yes) gets
        // AUTH_REQUIRED, which makes the browser ask for credentials. Without "auth" the page is
        // shown at the current level.
        if (r->level < 4 && auth && auth[0]) return ZRF_HTTP_AUTH_REQUIRED;

        std::string mode = r->GetString("mode", "live");
        if (mode != "live" && mode != "errors" && mode != "history" && mode != "stored") mode = "live";
        // The file name is used only in stored mode, and StoredRows checks it before any file is
        // opened.
        const std::string file = r->GetString("file", "Stored.log");
        // The default of -1 matches no row, because rows are counted from 0.
        const int line = r->GetInt("line", -1);

        // If logs.js cannot be loaded the page gets an empty script instead of a null one.
        ZRFhttpTemplate script = ZRFhttpTemplate::Load(ZRFhttpJoinPath("js", "logs.js").c_str());
        SetScript(script.text ? script.text : "");
        SetStyle(
            "tr td { margin:0px; padding-right:15px; padding-top:0px; padding-bottom:0px; "
            "white-space:nowrap; "
            "}\r\na { color:black; }\r\n");

        HtmlBody("root", "fluid");
        HtmlNavbar("Activity logs", nullptr, "name='view_mode' action='log.html' method='GET'");
        Printf("<div class='dropdown'>");
        Printf("<label class='control-label'>View:</label>\r\n");
        Printf(
            "<select class='form-control' id='mode' name='mode' onChange='document.view_mode.submit()'>\r\n");
        Printf("<option %s value='live'>Debug log</option>\r\n", mode == "live" ? "selected" : "");
        Printf("<option %s value='errors'>Error log</option>\r\n", mode == "errors" ? "selected" : "");
        Printf("<option %s value='history'>Log history</option>\r\n", mode == "history" ? "selected" : "");
        if (mode == "stored")
            Printf("<option selected value='stored'>%s</option>\r\n", Esc(file.c_str()).c_str());
        Printf("</select>\r\n");

        char today[40];
        // The download links carry the machine name and the current time as formatted by
        // FormatTime. Their "Logs-" and "Meteor-" prefixes are what the "/Logs-*" and "/Meteor-*"
        // routes match; the rest only names the saved file.
        ZRFapp::FormatTime(today, 16, Now(), 0, UtcTimes());
        Printf(
            "<input type='button' class='form-control btn-default' value='Download Logs' "
            "onclick=\"window.location.href='Logs-%s-%s.zip';\">\r\n",
            Esc(machine.c_str()).c_str(), today);
        // The Meteor report button appears only when theApp->KT is set.
        if (theApp && theApp->KT)
            Printf(
                "<input type='button' class='form-control btn-default' value='Meteor Report' "
                "onclick=\"window.location.href='Meteor-%s-%s.zip';\">\r\n",
                Esc(machine.c_str()).c_str(), today);

        // Below level 4 only the Login button is shown. Levels 4 and 5 get the debug window menu
        // instead.
        if (r->level < 4) {
            Printf(
                "<input type='button' class='form-control btn-default' value='Login' "
                "onclick=\"window.location.href='log.html?auth=yes';\">\r\n");
        } else {
            const std::string exe = Esc(theApp ? theApp->ExeBaseName : "");
            Printf(
                "<button class='btn btn-primary dropdown-toggle' type='button' data-toggle='dropdown'>Debug "
                "windows");
            Printf("<span class='caret'></span></button>");
            Printf("<ul class='dropdown-menu'>");
            Printf(
                "<li><a href='#' onclick='window.open(\"auto_monitor\", \"AUTOmon (%s)\", "
                "\"width=260,height=%d,scrollbar=0,location\")'>ZRFauto monitor</a></li>",
                exe.c_str(), kMonitorHeight);
            Printf(
                "<li><a href='#' onclick='window.open(\"phase_monitor\", \"PHASEmon (%s)\", "
                "\"width=320,height=%d,scrollbar=0,location\")'>ZRFphase monitor</a></li>",
                exe.c_str(), kMonitorHeight);
            // Only level 5 sees the remote panel entry. The window is the panel size from the
            // panel link (1920 x 1080 when there is none) plus 40 pixels each way.
            if (r->level >= 5) {
                int width = 1920, height = 1080;
                ZRFhttpPanelLink panel = ZRFhttp::PanelLink();
                if (panel.panelSize) panel.panelSize(&width, &height);
                Printf(
                    "<li><a href='#' onclick='window.open(\"remote\", \"Rpanel (%s)\", "
                    "\"width=%d,height=%d,scrollbar=0,location\")'>Remote Panel</a></li>",
                    exe.c_str(), width + 40, height + 40);
            }
            Printf("<li class='divider'></li>");
            // Machine control may add its own menu entries through this hook. Without the hook the
            // menu ends at the divider.
            if (ZRFmachine().writeLogMenu) ZRFmachine().writeLogMenu(this);
            Printf("</ul>");
        }
        Printf(" </div>");
        Printf("</form></div></div>\r\n");
        // Printf treats its text as a format, so "%%" yields the single % of "100%".
        Printf(
            "<table id='log_table' style='width: 100%%;'><tbody id='log_tbody' style='display: block; "
            "height: "
            "250px; overflow-y: scroll'>\r\n");

        // Live mode writes no rows here. The three other modes fill the table from files under
        // "Logs".
        if (mode == "errors") ErrorRows();
        if (mode == "history") HistoryRows();
        if (mode == "stored") StoredRows(file, line);

        Printf("</tbody></table>\r\n");
        Printf("</div>\r\n</body>\r\n");
        Printf("<script>\r\n");
        Printf("$(document).ready(initPage('%s'));", mode.c_str());
        Printf("</script>\r\n");
        EndHtml();
        return ZRF_HTTP_OK;
    }

  private:
    // errors.index is read last line first, so the newest error comes first. For example, a line
    // "S.log;12;D T Ch:H:text" gives file S.log, number 12, date D, time T and message text. The
    // channel Ch and the head H are split off but not printed.
    void ErrorRows() {
        std::vector<std::string> lines = ReadLines("Logs/errors.index");
        for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
            std::string copy = *it;
            // The angle brackets are stripped from the whole line before it is split, so no field
            // can carry a tag.
            RemoveAngles(copy.data());
            char* save = nullptr;
            char* file = strtok_r(copy.data(), ";", &save);
            char* number = file ? strtok_r(nullptr, ";", &save) : nullptr;
            char* date = number ? strtok_r(nullptr, " ", &save) : nullptr;
            char* time = date ? strtok_r(nullptr, " ", &save) : nullptr;
            char* channel = time ? strtok_r(nullptr, ":", &save) : nullptr;
            char* head = channel ? strtok_r(nullptr, ":", &save) : nullptr;
            char* rest = head ? strtok_r(nullptr, "\r\n", &save) : nullptr;
            // A line that lacks any of the seven fields produces no row.
            if (!rest) continue;
            const std::string f = Esc(file), n = Esc(number);
            Printf("<tr>\r\n");
            // The link opens the stored file with line=n and the anchor #ln. That anchor is the id
            // StoredRows gives row n, so the browser scrolls to it.
            Printf(
                "<td><a href='log.html?mode=stored&file=%s&line=%s#l%s'>%s %s &nbsp;<span class='glyphicon "
                "glyphicon-circle-arrow-right'></span></a></td>",
                Esc(ZRFhttp::UrlEncode(file).c_str()).c_str(), n.c_str(), n.c_str(), Esc(date).c_str(),
                Esc(time).c_str());
            Printf("<td>%s</td>", Esc(rest).c_str());
            Printf("</tr>\r\n");
        }
    }

    // history.index is also shown newest first. Each line must be name;size;errors;text with
    // exactly four fields, or it is skipped.
    void HistoryRows() {
        std::vector<std::string> lines = ReadLines("Logs/history.index");
        for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
            std::string text = *it;
            // Removing CR and LF before splitting keeps them out of the last field.
            text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());
            text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
            std::vector<std::string> fields;
            size_t start = 0;
            // Fields are cut at every ';', so empty fields count. "a;b;;c" gives four fields (a,
            // b, an empty one, c), and a trailing ';' adds an empty fifth field.
            for (;;) {
                size_t semi = text.find(';', start);
                fields.push_back(
                    text.substr(start, semi == std::string::npos ? std::string::npos : semi - start));
                if (semi == std::string::npos) break;
                start = semi + 1;
            }
            if (fields.size() != 4) continue;
            // atoll and atoi give 0 for text that is not a number, so a bad size shows as an empty
            // log.
            const long long size = std::atoll(fields[1].c_str());
            const int errors = std::atoi(fields[2].c_str());
            const std::string name = Esc(fields[0].c_str());
            Printf("<tr>\r\n");
            if (size != 0) {
                Printf("<td><a href='log.html?mode=stored&file=%s'>%s</a></td>\r\n",
                       Esc(ZRFhttp::UrlEncode(fields[0]).c_str()).c_str(), name.c_str());
                // Integer division by 1024: a size of 1536 bytes shows as "1 KB".
                Printf("<td class='text-right'>%lld KB</td>\r\n", size / 1024);
                if (errors != 0)
                    Printf("<td style='color:red;'>%d error%s</td>\r\n", errors, errors >= 2 ? "s" : "");
                else
                    Printf("<td>No errors</td>\r\n");
                Printf("<td>%s</td>\r\n", Esc(fields[3].c_str()).c_str());
            } else {
                // An empty log gets one grey row with no link, because there is nothing to show.
                Printf("<td style='color:lightgray;'colspan=4>%s Empty log</td>", name.c_str());
            }
            Printf("</tr>\r\n");
        }
    }

    void StoredRows(const std::string& file, int highlight) {
        // Only a plain log name below "Logs": no other file can be read through this page.
        if (!ValidLogName(file.c_str())) return;
        // The name is taken relative to "Logs" only after ValidLogName has rejected separators and
        // "..".
        std::FILE* f = std::fopen(platform::native_path("Logs/" + file).c_str(), "rb");
        if (!f) return;
        char buf[kStoredLineSize];
        int shown = 0;
        // fgets reads at most 199 characters. The rest of a longer line comes back in the next
        // read and is parsed as a line of its own.
        while (std::fgets(buf, sizeof(buf), f)) {
            RemoveAngles(buf);
            char* save = nullptr;
            char* date = strtok_r(buf, " ", &save);
            char* time = date ? strtok_r(nullptr, " ", &save) : nullptr;
            char* channel = time ? strtok_r(nullptr, ":", &save) : nullptr;
            char* text = channel ? strtok_r(nullptr, "\r\n", &save) : nullptr;
            if (!text) continue;
            // The highlighted row has a yellow background in all three cells. The text cell of an
            // unhighlighted "SetError:" line is red, and the text cell of a non-error line on
            // channel A.Loop is brown.
            const bool lit = shown == highlight;
            const char* style = lit ? "style='background-color:yellow;'" : "";
            const bool error = std::strstr(text, "SetError:") != nullptr;
            const char* textStyle = style;
            // On a highlighted error line the text cell stays yellow instead of turning red.
            if (error && !lit)
                textStyle = "style='color:red;'";
            else if (!error && std::strcmp(channel, "A.Loop") == 0)
                textStyle = "style='color:brown;'";
            Printf("<tr>\r\n");
            Printf("<td %s>%s %s</td>", style, Esc(date).c_str(), Esc(time).c_str());
            Printf("<td %s>%s</td>", style, Esc(channel).c_str());
            // The id "l" plus the row count is the anchor that error-log links point to.
            Printf("<td %s id=l%d>%s</td>\r\n", textStyle, shown, Esc(text).c_str());
            Printf("</tr>\r\n");
            ++shown;
        }
        std::fclose(f);
    }
};

// The client sends, as index, the count it received last time. If the log's WriteCount is smaller,
// the answer is empty with no content type. If it is equal, the answer holds the count and an
// empty array.
class ZRF_HTTP_JSON_Log_Debug final : public ZRFhttpresource {
  public:
    ~ZRF_HTTP_JSON_Log_Debug() override { Withdraw(); }
    ZRFhttpResult Handle(ZRFhttprequest* r) override {
        ZRFlog* log = ZRFlog::Instance();
        const long long count = static_cast<long long>(log->WriteCount());
        const long long index = r->GetInt("index", 0);
        if (count < index) return ZRF_HTTP_OK;  // nothing new: an empty answer
        SetContentType("application/json", nullptr);
        BeginObject("DebugLog");
        WriteValue("count", "#%lld", count);
        BeginArray("log");
        // Only the newest entries are sent, at most kFeedMaxEntries. For example, with count 5000
        // and index 4000 the entries 4000 to 4999 are sent; with index 0 the entries 2952 to 4999
        // are sent.
        const long long n = std::min<long long>(count - index, kFeedMaxEntries);
        for (long long k = count - n; k < count; ++k) {
            ZRFlogEntry entry;
            // An entry GetEntry does not return is skipped. The count written above still tells
            // the client where to resume.
            if (!log->GetEntry(static_cast<uint64_t>(k), &entry)) continue;
            char when[40];
            ZRFapp::FormatTime(when, 7, entry.time, entry.ms, UtcTimes());
            char text[sizeof(entry.text) + 1];
            // One leading space of the entry text is dropped before the angle brackets are
            // stripped.
            std::snprintf(text, sizeof(text), "%s", entry.text[0] == ' ' ? entry.text + 1 : entry.text);
            RemoveAngles(text);
            const std::string channel = log->ChannelName(entry.channel);
            BeginObject("entry");
            WriteValue("time", nullptr, when);
            WriteValue("mod", nullptr, channel.c_str());
            WriteValue("msg", nullptr, text);
            EndBlock();
        }
        EndBlock();
        EndBlock();
        return ZRF_HTTP_OK;
    }
};

class ZRF_HTTP_BINARY_Log_Download final : public ZRFhttpresource {
  public:
    ~ZRF_HTTP_BINARY_Log_Download() override { Withdraw(); }
    ZRFhttpResult Handle(ZRFhttprequest*) override {
        SetContentType("application/octet-stream", nullptr);
        int size = 0;
        std::string reason;
        // ZipLogs returns null on failure and fills in the reason, which becomes the failed
        // answer's reason.
        std::unique_ptr<uint8_t[]> bytes = ZRFlog::Instance()->ZipLogs(&size, &reason);
        if (!bytes) {
            // An empty archive would pass for a download that worked.
            SetReason(("Logs not archived: " + reason).c_str());
            return ZRF_HTTP_FAILED;
        }
        SetBody(bytes.get(), size);
        return ZRF_HTTP_OK;
    }
};

class ZRF_HTTP_BINARY_Meteor_report final : public ZRFhttpresource {
  public:
    ~ZRF_HTTP_BINARY_Meteor_report() override { Withdraw(); }
    ZRFhttpResult Handle(ZRFhttprequest*) override {
        SetContentType("application/octet-stream", nullptr);
        int size = 0;
        const uint8_t* bytes = theApp ? theApp->GetMeteorReport(&size) : nullptr;
        // Without an application or a report the answer is an empty body that still reports
        // success.
        SetBody(bytes, bytes ? size : 0);
        return ZRF_HTTP_OK;
    }
};

class ZRF_HTTP_DUMP_RegisteredErrorsList final : public ZRFhttpresource {
  public:
    ~ZRF_HTTP_DUMP_RegisteredErrorsList() override { Withdraw(); }
    ZRFhttpResult Handle(ZRFhttprequest*) override {
        // dump_errors writes the registered errors into this resource. Without an application the
        // answer is empty.
        if (theApp) theApp->dump_errors(this);
        return ZRF_HTTP_OK;
    }
};

// ---------------------------------------------------------------------------------------

class ZRF_HTTP_HTML_AccessControl final : public ZRFhttpresource {
  public:
    ~ZRF_HTTP_HTML_AccessControl() override { Withdraw(); }
    ZRFhttpResult Handle(ZRFhttprequest* r) override {
        // Without an application the request is not handled here.
        if (!theApp) return ZRF_HTTP_NOT_HANDLED;
        // Every command says it comes from this page (the server acts on no other origin's
        // request); then the page is shown again, with the command's alert when it had one.
        SetScript(
            "function Act(url) {\r\n"
            "  var x = new XMLHttpRequest();\r\n"
            "  x.open(\"GET\", url);\r\n"
            "  x.setRequestHeader(\"X-Varnolt-Request\", \"1\");\r\n"
            "  x.onload = function() {\r\n"
            "    if (x.status != 200) alert(\"Not done (\" + x.status + \")\");\r\n"
            // The answer's own alert, split here so that this script does not hold it.
            "    else if (x.responseText.indexOf(\"<script>alert('User already \" + \"exist!');\") >= 0) "
            "alert(\"User already exist!\");\r\n"
            // A refusal the answer explains is shown before the page is loaded again.
            "    else {\r\n"
            "      var d = new DOMParser().parseFromString(x.responseText, \"text/html\");\r\n"
            "      var a = d.querySelector(\".alert-danger\");\r\n"
            "      if (a) alert(a.textContent.replace(/\\s+/g, \" \").trim());\r\n"
            "    }\r\n"
            "    location.replace(\"access\");\r\n"
            "  };\r\n"
            "  x.send();\r\n"
            "}\r\n"
            "function RemoveUser(name) {\r\n"
            "  if (confirm(\"Are you sure to remove account '\" + name + \"'?\"))\r\n"
            "    Act(\"access_remove_user?user=\" + encodeURIComponent(name));\r\n"
            "}\r\n"
            "function AddAccount(type, level) {\r\n"
            "  var name = prompt(\"Name of the new \" + type + \" account (the password will be equal to the "
            "user "
            "name: change it on the machine's control panel)\");\r\n"
            "  if (name) Act(\"access_create_user?user=\" + encodeURIComponent(name) + "
            "\"&level=\" + level);\r\n"
            "}\r\n"
            "function f_logout() {\r\n"
            "  var x = new XMLHttpRequest();\r\n"
            "  x.open(\"GET\", \"access_logout?_=\" + new Date().getTime(), true, \"logout\", "
            "\"logout\");\r\n"
            "  x.setRequestHeader(\"X-Varnolt-Request\", \"1\");\r\n"
            "  x.onloadend = function() { window.location.href = \"info.html\"; };\r\n"
            "  x.send();\r\n"
            "}\r\n");

        // Commands are tested on the path below the server's root prefix.
        const char* path = r->path ? r->path : r->url;
        // These three results are filled in by the create command and shown after the page body.
        bool alreadyExists = false;
        std::string accountFilesFault;  // why the account files are not written
        std::string nameFault;          // why the name asked for could never log in
        // Each command is recognised by a prefix of the path, and each length is exactly that of
        // its literal ("/access_remove_user?" is 20 characters). A path like "/access" alone runs
        // no command and just shows the page.
        if (std::strncmp(path, "/access_remove_user?", 20) == 0) {
            const char* name = r->GetString("user", "");
            // Removing an account needs at least that account's own level. An unknown name counts
            // as level 0.
            if (!MayChange(r, TargetLevel(name))) return Refused(r);
            theApp->RemoveUser(name);
        } else if (std::strncmp(path, "/access_logout", 14) == 0) {
            // Anyone may log the operator out, but not through another origin's page.
            if (!r->FromOwnOrigin()) return Refused(r);
            theApp->SetCurrentUser(nullptr, 0, false);
            // The request's own level and user are cleared too, so the page drawn below is already
            // the logged-out view, without its tables.
            r->level = 0;
            r->authLevel = 0;
            r->user[0] = 0;
        } else if (std::strncmp(path, "/access_authenticate?", 21) == 0) {
            // The level is clamped to 0 to 5 and defaults to 1. The requester must hold that level
            // and prove it through their own credentials. Level 0 is the "Machine logout" button.
            const int level = std::clamp(r->GetInt("level", 1), 0, 5);
            if (r->level < level || !MayChange(r, level)) return Refused(r);
            theApp->SetCurrentUser(ZRFapp::AccessLevelName(level), level, true);
        } else if (std::strncmp(path, "/access_create_user?", 20) == 0) {
            // New accounts get a level clamped to 1 to 5, so a missing or zero level creates a
            // user of level 1.
            const int level = std::clamp(r->GetInt("level", 1), 1, 5);
            const char* name = r->GetString("user", "");
            if (r->level < level || !MayChange(r, level)) return Refused(r);
            // Users, power users and administrators go to the user table; higher levels to the
            // administrator table, where the page lists them.
            // A NUL in the name would end it early: another name than the one asked for.
            const bool nul = std::strstr(path, "%00") != nullptr;
            const int added = nul ? -6 : theApp->AddUser(level > 3 ? 1 : 0, name, name, name, level);
            if (nul) {
                nameFault = ShownName(name) + "...: a NUL byte cannot be in a name";
            } else if (added == -5) {
                // For -5 the write faults of the account files are reported instead of a name
                // problem.
                accountFilesFault = theApp->AccountWriteFaults();
            } else if (added != 0) {
                // An account file start-up could not read is never written: said, not "exists".
                if (added == -6)
                    nameFault = ShownName(name) + ": " + ZRFapp::LoginNameFault(name);
                else if (const std::string problems = theApp->AccountFileProblems(); !problems.empty())
                    accountFilesFault = problems;
                else if (added == -1)
                    alreadyExists = true;
                else
                    nameFault = ShownName(name) + ": " +
                                (name[0] == 0 ? std::string("the name is empty")
                                 : std::strlen(name) > ZRFaccount::kPasswordMax
                                     ? "a name made here is its first password too, and is at most " +
                                           std::to_string(ZRFaccount::kPasswordMax) + " characters"
                                     : std::string("the account table is full"));
            }
        } else if (std::strncmp(path, "/access_toggle_html_auth", 24) == 0) {
            // Switching authentication off opens the pages to everybody: administrators only.
            if (!MayChange(r, 4)) return Refused(r);
            // Both options need level 4 proven by the request's own credentials, whatever level
            // authentication-off hands out.
            Toggle("ZRF.DisableHTTPAuthentication", &theApp->DisableHttpAuthentication);
        } else if (std::strncmp(path, "/access_toggle_xml_auth", 23) == 0) {
            if (!MayChange(r, 4)) return Refused(r);
            Toggle("ZRF.DisableXMLauthentication", &theApp->DisableXmlAuthentication);
        }

        HtmlBody("root", "fluid");
        std::string title = "Access control configuration";
        if (r->level != 0)
            title += " - Logged as: " + Esc(r->user) + " (" + ZRFapp::AccessLevelName(r->level) + ")";
        HtmlNavbar(title.c_str(), nullptr, nullptr);
        Printf("<div class=\"form-group\">\r\n");
        Printf(
            "<input type=\"button\" class=\"form-control btn-default\" name=\"logout\" value=\"Logout\" "
            "onclick=\"return f_logout();\">\r\n");
        Printf("</div>\r\n");
        Printf("</form></div></div>\r\n");

        // Level 0 sees only the Logout button. The authentication and user tables need a level.
        if (r->level != 0) {
            Printf("<div class=\"row\">\r\n");
            Printf("<div class=\"col-xs-3\">\r\n");
            HtmlTable("Machine side authentication", nullptr);
            std::string current = "No user logged in";
            char operatorName[sizeof theApp->UserName];
            // CurrentUser fills operatorName and returns the operator's level. Level 0 means no
            // operator is logged in.
            if (const int level = theApp->CurrentUser(operatorName); level != 0)
                current = Esc(operatorName) + " (" + ZRFapp::AccessLevelName(level) + ")";
            Printf("<tr><td class=\"text-center\"><strong>%s</strong></td></tr>",
                   ("Machine authentication " + current).c_str());
            static const struct {
                const char* label;
                int level;
            } kButtons[] = {{"Machine logout", 0},
                            {"Authenticate as User", 1},
                            {"Authenticate as PowerUser", 2},
                            {"Authenticate as Administrator", 3},
                            {"Authenticate as ZR-Administrator", 4}};
            // A button is disabled when the viewer's level is below that of the button. Machine
            // logout counts as level 1. For example, a level 2 viewer gets the Administrator and
            // ZR-Administrator buttons disabled.
            for (const auto& b : kButtons)
                Printf(
                    "<tr><td><input type=\"button\" class=\"form-control btn-default\" value=\"%s\" "
                    "onclick=\"Act('access_authenticate?level=%d');\" %s></td></tr>\r\n",
                    b.label, b.level, r->level < std::max(b.level, 1) ? "disabled" : "");
            Printf("</table>\r\n</div>\r\n");

            HtmlTable("Users management", nullptr);
            static const struct {
                const char* label;
                const char* type;
                int level;
            } kCreate[] = {{"Create User", "user", 1},
                           {"Create PowerUser", "poweruser", 2},
                           {"Create Administrator", "admin", 3}};
            // These buttons create levels 1 to 3 only. Levels 4 and 5 can be reached only through
            // a request that names the level directly.
            for (const auto& c : kCreate)
                Printf(
                    "<tr><td><input type=\"button\" class=\"form-control btn-default\" value=\"%s\" "
                    "onclick=\"AddAccount('%s', '%d');\" %s></td></tr>\r\n",
                    c.label, c.type, c.level, r->level < c.level ? "disabled" : "");
            Printf("</table>\r\n</div>\r\n");

            HtmlPanel("Options", nullptr);
            Printf(
                "&nbsp;&nbsp;<input type='checkbox' %s name='ZRF.DisableHTMLAuthentication' "
                "onclick=\"Act('access_toggle_html_auth');\">&nbsp; Disable HTTP/HTML "
                "authentication</td><br>\r\n",
                theApp->DisableHttpAuthentication ? "checked" : "");
            Printf(
                "&nbsp;&nbsp;<input type='checkbox' %s name='ZRF.DisableXMLAuthentication' "
                "onclick=\"Act('access_toggle_xml_auth');\">&nbsp; Disable HTTP/XML "
                "authentication</td><br>\r\n",
                theApp->DisableXmlAuthentication ? "checked" : "");
            Printf("</div>\r\n");
            Printf("</div>\r\n");

            Printf("<div class=\"col-xs-9\">\r\n");
            // Each level up to the viewer's own gets a panel listing the accounts of exactly that
            // level. Levels 4 and 5 are read from table 1, lower levels from table 0.
            for (int level = 1; level <= r->level; ++level) {
                Printf(
                    "<div class=\"panel panel-default\">\r\n<div class=\"panel-heading\"><span "
                    "class=\"glyphicon "
                    "glyphicon-user\"></span>&nbsp;%s</div>\r\n<table class=\"table table-bordered\">\r\n",
                    ZRFapp::AccessLevelName(level));
                Printf("<tr>\r\n");
                const int kind = level > 3 ? 1 : 0;
                int shown = 0;
                for (int i = 0; i < theApp->GetAccountCount(kind); ++i) {
                    char name[32] = {};
                    int accountLevel = 0;
                    if (!theApp->GetAccount(kind, i, name, &accountLevel) || accountLevel != level) continue;
                    Printf(
                        "<td width=\"20%%\"><span class=\"glyphicon glyphicon-remove-circle\" "
                        "onclick=\"RemoveUser('%s')\"></span>&nbsp;%s</td>\r\n",
                        JsArg(name).c_str(), Esc(name).c_str());
                    // After every fifth name a new table row starts.
                    if (++shown % 5 == 0) Printf("</tr><tr>\r\n");
                }
                Printf("</tr>\r\n");
                Printf("</table>\r\n</div>\r\n");
            }
            Printf("</div>\r\n");
            Printf("</div>\r\n");
            Printf("</div>\r\n");
        }
        // The script in Act searches answers for exactly this alert text and raises its own alert
        // instead. The two texts must stay the same.
        if (alreadyExists) Printf("<script>alert('User already exist!');</script>");
        if (!nameFault.empty())
            HtmlAlert("danger", "This name cannot log in:", Esc(nameFault.c_str()).c_str());
        if (!accountFilesFault.empty())
            HtmlAlert(
                "danger", "Account files not written:",
                (Esc(accountFilesFault.c_str()) + "Mend the file and start the program again.").c_str());
        Printf("</div>\r\n</body>\r\n");
        EndHtml();
        return ZRF_HTTP_OK;
    }

  private:
    // The level of the account with that name (0 when there is none).
    static int TargetLevel(const char* name) {
        // Table 0 is searched before table 1, and the first account with the exact name decides
        // the level.
        for (int kind = 0; kind < 2; ++kind)
            for (int i = 0; i < theApp->GetAccountCount(kind); ++i) {
                char account[32] = {};
                int level = 0;
                if (theApp->GetAccount(kind, i, account, &level) && std::strcmp(account, name) == 0)
                    return level;
            }
        return 0;
    }

    static void Toggle(const char* parameter, uint8_t* flag) {
        // Any nonzero flag counts as on. For example, a flag of 2 becomes 0 and a flag of 0
        // becomes 1.
        const int value = *flag == 0 ? 1 : 0;
        ZRFparm* p = ZRFparm::Find(parameter);
        // When the parameter exists the new value goes through it, the second argument set to
        // true. Otherwise the flag in the application is written directly.
        if (ZRFparm::IsValid(p))
            p->SetValue(value, true);
        else
            *flag = static_cast<uint8_t>(value);
    }
};

}  // namespace

void ZRFhttpRegisterParameterPages();  // zrf_http_parm_pages.cpp

void ZRFhttpRegisterBuiltinPages() {
    // call_once makes repeated calls, or calls from several threads, register each route only
    // once.
    static std::once_flag once;
    std::call_once(once, [] {
        // Static for the life of the process, in the order of the route tables.
        static ZRF_HTTP_XJ_DevicesVersions devices;
        // One resource answers both the XML and the JSON path. Handle tells them apart by the URL.
        devices.Register("/xml/devices;/json/devices", 0, 0);
        static ZRF_HTTP_HTML_Root root;
        root.Register("/", 0, 1);
        static ZRF_HTTP_HTML_MachineInfo info;
        info.Register("/info.html", 0, 1);
        static ZRF_HTTP_HTML_Log_Activity logPage;
        logPage.Register("/log.html*", 0, 1);
        static ZRF_HTTP_JSON_Log_Debug logFeed;
        logFeed.Register("/json/logs/debug*", 0, 1);
        static ZRF_HTTP_BINARY_Log_Download logZip;
        logZip.Register("/Logs-*", 0, 1);
        static ZRF_HTTP_BINARY_Meteor_report meteor;
        meteor.Register("/Meteor-*", 0, 1);
        static ZRF_HTTP_HTML_Parameters parameters;
        parameters.Register("/parameters", 0, 1);
        // The parameter pages are registered between the parameters page and access control, which
        // keeps that order in the route tables.
        ZRFhttpRegisterParameterPages();
        static ZRF_HTTP_HTML_AccessControl access;
        access.Register("/access*", 1, 1);
        static ZRF_HTTP_DUMP_RegisteredErrorsList errors;
        errors.Register("/errors", 0, 1);
        // The monitor pages come last. They answer even when no monitor link is installed.
        ZRFhttpRegisterMonitorPages();
    });
}
