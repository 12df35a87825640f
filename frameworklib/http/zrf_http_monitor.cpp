/*
 * Serves the machine's monitoring pages through the framework's HTTP server: a remote view of the
 * panel that accepts mouse presses and returns JPEG frames, plus HTML pages with matching JSON
 * feeds for the auto, PID, phase and PDO monitors. The data comes from a ZRFmonitorLink of
 * callbacks that the application installs with ZRFhttpSetMonitorLink; each handler takes a copy
 * under a mutex and calls only the callbacks that are set. Each HTML page ends with a script that
 * polls its feed and writes each returned value into the element with the matching id, so page and
 * feed must produce the same ids. ZRFhttpRegisterMonitorPages registers one static instance of
 * each resource, once.
 */
#include "frameworklib/http/zrf_http_monitor.h"

#include <strings.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "frameworklib/app/zrf_app.h"
#include "frameworklib/http/zrf_http.h"
#include "frameworklib/json/zrf_json.h"
#include "frameworklib/ui/zrf_panel.h"
#include "platform/gui/message.h"
#include "platform/os/clock.h"

namespace {

constexpr const char* kMonitorHead =
    "<!DOCTYPE HTML>\r\n<html><head>\r\n<meta http-equiv='content-type' "
    "content='text/html;charset=ISO-8859-1'>\r\n<meta http-equiv='cache-control' "
    "content='no-cache'>\r\n<meta "
    "Hhttp-equiv='pragma' content='no-cache'>\r\n<script src='js/jquery-3.3.1.min.js'></script>\r\n<link "
    "href='css/hud.css' rel='stylesheet'/>\r\n";
// The script of a cell that changes something: the request says it comes from the server's own
// page (ZRFhttprequest::kOwnPageHeader), then the page is shown again. An XMLHttpRequest,
// since a page opened with credentials in its address could not fetch a relative one.
#define VN_ACT_THEN_SHOW(url, page)                        \
    "var x = new XMLHttpRequest(); x.open(\"GET\", \"" url \
    "\"); x.setRequestHeader(\"X-Varnolt-Request\", "      \
    "\"1\"); x.onloadend = function() { location.replace(\"" page "\"); }; x.send();"
constexpr const char* kPairUpdate =
    "    .done(function(data) { for (var i = 0; i < data.pair.length; ++i) $('#' + "
    "data.pair[i].id).text(data.pair[i].val); } );\r\n";
constexpr const char* kBitsUpdate =
    "    .done(function(data) { for (var i = 0; i < data.bits.length; ++i) $('#' + "
    "data.bits[i].id).html(data.bits[i].val); } );\r\n";
// Size of the token array on the stack of the phase feed's POST handler; json_parse is told this
// bound.
constexpr int kFeedTokens = 128;  // tokens of a phase-feed POST
constexpr int kFeedText = 99;     // characters kept of "log_id" and "log_enable"
// JPEG quality passed to tjCompress2 for each remote frame.
constexpr int kRemoteQuality = 40;
// Highest debug level a PDO page request may set; a log_level above it leaves the driver's level
// as it was.
constexpr int kMaxDebugLevel = 5;

// Function-local statics are built on first use, and that construction is thread-safe; Link() is
// read or replaced only while this mutex is held.
std::mutex& LinkMutex() {
    static std::mutex m;
    return m;
}
ZRFmonitorLink& Link() {
    static ZRFmonitorLink l;
    return l;
}

// theApp can be null, as when no application object exists; titles then show an empty name.
const char* ExeBase() {
    return theApp ? theApp->ExeBaseName : "";
}

// Every driver, PID or application name printed into a page goes through this HTML escape.
std::string Esc(const char* text) {
    return ZRFhttpresource::Escape(text);
}

// Text for a JSON string: quotes, backslashes and control bytes escaped.
std::string JsonText(const char* text) {
    std::string out;
    // A null text gives an empty result, because the loop ends at once.
    for (const char* p = text; p && *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += *p;
        } else if (c < 0x20) {
            char u[8];
            std::snprintf(u, sizeof u, "\\u%04x", c);
            out += u;
        } else {
            out += *p;
        }
    }
    return out;
}

// Emits updatePage(url), which fetches url with jQuery, applies the update step, and calls itself
// again 500 ms after each request is sent; start is the statement that makes the first call. It
// also closes the document.
void PollingScript(ZRFhttpresource* r, const char* update, const std::string& start) {
    r->Printf("%s", "<script>\r\nfunction updatePage(url)\r\n{\r\n    $.ajax(url)\r\n");
    r->Printf("%s", update);
    r->Printf("%s", "\tsetTimeout(updatePage, 500, url);\r\n}\r\n");
    r->Printf("%s", start.c_str());
    r->Printf("%s", "</script>\r\n</html>");
}

void TitleBar(ZRFhttpresource* r, const std::string& cell) {
    // The %% escapes are needed because Printf takes a printf-style format.
    r->Printf("<table width='100%%' style='background-color:#000000; padding:1px;'>\r\n");
    r->Printf("<tr>\r\n");
    r->Printf("%s", cell.c_str());
    r->Printf("</tr>\r\n");
    r->Printf("</table>\r\n");
}

// The format attribute lets the compiler check each call's arguments against its format.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
    // Longer output is cut to 1023 characters; vsnprintf always ends the buffer with a NUL.
    char buf[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    return buf;
}

// The driver at index, walking the list from its start and stopping at its end.
bool FindDriver(const ZRFmonitorLink& link, int index, ZRFmonitorDriver* out) {
    // With no getDriver callback, or a negative index, no driver can be found.
    if (!link.getDriver || index < 0) return false;
    // The callback is asked for each index from 0 upward, so the cost grows with index; with three
    // drivers and index 5 the callback returns false at i = 3 and the lookup fails.
    for (int i = 0;; ++i) {
        ZRFmonitorDriver d;
        if (!link.getDriver(i, &d)) return false;
        if (i == index) {
            *out = d;
            return true;
        }
    }
}

// The value of a field of w bits at a bit offset of 64-bit data.
uint64_t Bits(uint64_t data, int offset, int w) {
    // Shifting a 64-bit value by 64 or more is undefined, so such offsets give 0 and w >= 64 skips
    // the mask. Example: data 0xF0, offset 4, w 4 gives 0xF.
    if (offset >= 64 || w <= 0) return 0;
    const uint64_t v = data >> offset;
    return w >= 64 ? v : v & ((uint64_t{1} << w) - 1);
}

int64_t Signed(uint64_t v, int w) {
    // Sign-extends the low w bits by moving them to the top and shifting back: v 0xFE with w 8
    // gives -2. w must be at least 1.
    return w >= 64 ? static_cast<int64_t>(v) : static_cast<int64_t>(v << (64 - w)) >> (64 - w);
}

// Row prints codes 101-108 as RX1-RX8 and 111-118 as TX1-TX8.
bool IsPdo(int code) {
    return (code >= 101 && code <= 108) || (code >= 111 && code <= 118);
}

// Walks a driver's I/O table, telling the visitor each entry with its cell and its value.
struct Cell {
    // Points into the driver's table; its pointer field holds the label text that Row and the JSON
    // feed print.
    const ZRFioEntry* entry;
    // The column is 0 for entries before the first code-100 entry; the header of a column is row
    // 1.
    int column, row;
    uint64_t value;  // a PDO's value, or a field's bits
    int offset;      // a field's bit offset
    int width;
};
template <class Visit>
void WalkTable(const ZRFmonitorDriver& d, Visit visit) {
    // The state carried from entry to entry is the column, the row, the data of the latest PDO and
    // the bit offset reached inside it.
    int column = 0, row = 0, offset = 0;
    uint64_t data = 0;
    // The table ends at the first entry with code 0; a null table yields no cells.
    for (const ZRFioEntry* e = d.table; e && e->code != 0; ++e) {
        Cell c{e, column, row, 0, 0, 0};
        // Code 100 starts a column. Example: entries 100, 101, 1, 1, -8, 100 give cells (1,1), PDO
        // (1,2), bits 0 and 1 at (1,3) and (1,4), an 8-bit field at offset 2 in (1,5), then (2,1).
        if (e->code == 100) {
            c.column = ++column;
            c.row = row = 1;
        } else if (IsPdo(e->code)) {
            c.row = ++row;
            // Without a pdoValue callback each PDO reads as 0; fields after it are then cut from
            // this data.
            data = d.pdoValue ? d.pdoValue(*e) : 0;
            offset = 0;
            c.value = data;
        } else {
            c.row = ++row;
            // Any other code is a field whose width is the code's absolute value, so 8 and -8 both
            // take 8 bits; FieldText decides the sign.
            c.width = std::abs(e->code);
            c.offset = offset;
            c.value = Bits(data, offset, c.width);
            // Fields follow one another inside the PDO's 64 bits; once the offset passes 63, Bits
            // gives 0.
            offset += c.width;
        }
        visit(c);
    }
}

// ---------------------------------------------------------------------------------------

class ZRF_HTTP_HTML_RemoteDisplay final : public ZRFhttpresource {
  public:
    // Withdraw is called in the derived destructor, before the compressor and buffers below are
    // destroyed.
    ~ZRF_HTTP_HTML_RemoteDisplay() override { Withdraw(); }
    // One reason per verdict other than Taken; Handle picks one with SetReason and answers
    // ZRF_HTTP_UNPROCESSABLE.
    static constexpr const char* kPressRefused =
        "The panel is being touched on its screen: the press was refused";
    static constexpr const char* kOtherRemotePressing =
        "Another remote panel is pressing: the press was refused";
    static constexpr const char* kPressDropped =
        "A box opened or a command ran as the press came: the press was dropped";
    static constexpr const char* kPressNotTaken =
        "The panel did not take the press in time: the press was refused";
    // A page's hand is told apart from other remote clients' by the whole id the page sends
    // (bounded by the request line's limit; a cut id made two pages one hand).
    static std::string HandOf(const char* client) {
        return "page " + std::string(client != nullptr ? client : "");
    }
    ZRFhttpResult Handle(ZRFhttprequest* r) override {
        // With no query string the page itself comes from remote.html; any query is a press, a
        // release or a frame request.
        if (!std::strchr(r->url, '?')) {
            return SetBodyFromTemplate("remote.html");
        }
        const char* mouse = r->GetString("mouse", nullptr);
        // A press acts on the machine: never from another site's page.
        if (mouse && !r->MayAct(Level()))
            return r->FromOwnOrigin() ? ZRF_HTTP_AUTH_REQUIRED : ZRF_HTTP_DENIED;
        // Any mouse value other than "down" is treated as a release.
        const bool down = mouse && std::strcmp(mouse, "down") == 0;
        // Each remote page is a hand of its own (told apart by the client id it sends): while
        // another client's press is open (until its release or the panel's bound), the page's
        // press is refused, and its release moves nothing; the panel judges both.
        if (mouse) {
            // The top window is held while posted to (a box may end meanwhile); a press is
            // answered with the panel's own verdict, waited for once the window is let go.
            auto verdict = down ? std::make_shared<ZRFpressVerdict>() : nullptr;
            bool posted = false;
            // Without a panel nothing is posted, and a press then ends as kPressNotTaken.
            if (ZRFpanel* panel = thePanel) {
                ZRFwnd* top = panel->HoldTopWindow();
                if (top)
                    posted = top->PostMouse(
                        down ? platform::gui::msg::kLButtonDown : platform::gui::msg::kLButtonUp,
                        r->GetInt("x", 0), r->GetInt("y", 0), verdict, HandOf(r->GetString("c", "")));
                // ReleaseWindow is called whatever HoldTopWindow returned, null included.
                panel->ReleaseWindow(top);
            }
            if (down) {
                // A press that could not be posted counts as Withdrawn, which falls through to the
                // last branch below, the same one a timed-out wait takes.
                const ZRFpressVerdict::State said =
                    posted ? verdict->Wait(ZRFwnd::kPressVerdictMs) : ZRFpressVerdict::Withdrawn;
                if (said != ZRFpressVerdict::Taken) {
                    SetReason(said == ZRFpressVerdict::Refused     ? kPressRefused
                              : said == ZRFpressVerdict::OtherHand ? kOtherRemotePressing
                              : said == ZRFpressVerdict::Dropped   ? kPressDropped
                                                                   : kPressNotTaken);
                    return ZRF_HTTP_UNPROCESSABLE;
                }
            }
        }
        // A frame can be asked for in the same request as a press; it is answered after the
        // press's verdict.
        if (r->GetString("frame", nullptr)) {
            ZRFpanel* panel = thePanel;
            ZRFwnd* top = panel ? panel->HoldTopWindow() : nullptr;
            if (top && top->screenBitmap) {
                // The draw mutex is held from reading the bitmap until compression has finished.
                std::lock_guard<std::recursive_mutex> draw(top->drawMutex);
                const platform::gfx::Bitmap& screen = *top->screenBitmap;
                const int w = screen.width(), h = screen.height();
                // Made on first use, and again when the screen's size changed since.
                if (!m_compressor) m_compressor = tjInitCompress();
                // Four bytes per pixel, matching TJPF_BGRX; an 800x480 screen gives 1,536,000
                // bytes.
                const size_t bytes = static_cast<size_t>(w) * static_cast<size_t>(h) * 4;
                if (m_pixels.size() != bytes) {
                    m_pixels.resize(bytes);
                    // The JPEG buffer is never smaller than tjBufSize, so TJFLAG_NOREALLOC never
                    // needs a larger one and out keeps pointing into m_jpeg.
                    m_jpeg.resize(std::max<size_t>(bytes, tjBufSize(w, h, TJSAMP_444)));
                }
                std::memcpy(m_pixels.data(), screen.bits(), bytes);
                unsigned char* out = m_jpeg.data();
                unsigned long size = m_jpeg.size();
                // An empty screen, or a failed compression, gives ZRF_HTTP_OK with no image set.
                if (m_compressor && bytes &&
                    tjCompress2(m_compressor, m_pixels.data(), w, w * 4, h, TJPF_BGRX, &out, &size,
                                TJSAMP_444, kRemoteQuality, TJFLAG_FASTDCT | TJFLAG_NOREALLOC) == 0) {
                    SetContentType("image/jpeg", nullptr);
                    SetBody(out, static_cast<int>(size));
                }
            }
            if (panel) panel->ReleaseWindow(top);
        }
        // Presses without a frame request are answered with ZRF_HTTP_OK and no body set here.
        return ZRF_HTTP_OK;
    }

  private:
    tjhandle m_compressor = nullptr;  // for the whole process, used under the resource's mutex
    std::vector<uint8_t> m_pixels, m_jpeg;
};

class ZRF_HTTP_HTML_AUTOmonitor final : public ZRFhttpresource {
  public:
    ~ZRF_HTTP_HTML_AUTOmonitor() override { Withdraw(); }
    ZRFhttpResult Handle(ZRFhttprequest*) override {
        // Working from a copy means a concurrent ZRFhttpSetMonitorLink cannot change the callbacks
        // halfway through the page.
        const ZRFmonitorLink link = ZRFhttpMonitorLink();
        SetHead(kMonitorHead);
        TitleBar(this, Format("<td style='color:white; text-align:center;'>ZRFauto monitor (%s)</td>\r\n",
                              Esc(ExeBase()).c_str()));
        // Without this callback the page holds only the title bar and the polling script.
        if (link.writeAutoHtml) link.writeAutoHtml(this);
        Printf("</body>");
        PollingScript(this, kPairUpdate, "$(document).ready(updatePage('json/auto_monitor'));");
        return ZRF_HTTP_OK;
    }
};

class ZRF_HTTP_JSON_AUTOmonitorData final : public ZRFhttpresource {
  public:
    ~ZRF_HTTP_JSON_AUTOmonitorData() override { Withdraw(); }
    ZRFhttpResult Handle(ZRFhttprequest*) override {
        const ZRFmonitorLink link = ZRFhttpMonitorLink();
        if (link.writeAutoJson) link.writeAutoJson(this);
        return ZRF_HTTP_OK;
    }
};

class ZRF_HTTP_HTML_PIDmonitor final : public ZRFhttpresource {
  public:
    ~ZRF_HTTP_HTML_PIDmonitor() override { Withdraw(); }
    ZRFhttpResult Handle(ZRFhttprequest* r) override {
        const ZRFmonitorLink link = ZRFhttpMonitorLink();
        // The index is passed to writePidHtml even when it is out of range; the title then shows
        // an empty name.
        const int index = r->GetInt("pid_index", 0);
        std::string name;
        if (link.pidCount && link.pidName && index >= 0 && index < link.pidCount())
            name = link.pidName(index);
        SetHead(kMonitorHead);
        TitleBar(this, Format("<td style='color:white; text-align:center;'>ZRPID monitor (%s)</td>\r\n",
                              Esc(name.c_str()).c_str()));
        if (link.writePidHtml) link.writePidHtml(this, index);
        Printf("</body>");
        // The same index is carried into the feed's address, so the page polls the data of the PID
        // it shows.
        PollingScript(this, kPairUpdate,
                      Format("$(document).ready(updatePage('json/pid_monitor?pid_index=%d'));", index));
        return ZRF_HTTP_OK;
    }
};

class ZRF_HTTP_JSON_PIDmonitorData final : public ZRFhttpresource {
  public:
    ~ZRF_HTTP_JSON_PIDmonitorData() override { Withdraw(); }
    ZRFhttpResult Handle(ZRFhttprequest* r) override {
        const ZRFmonitorLink link = ZRFhttpMonitorLink();
        if (link.writePidJson) link.writePidJson(this, r->GetInt("pid_index", 0));
        return ZRF_HTTP_OK;
    }
};

class ZRF_HTTP_HTML_PHASEmonitor final : public ZRFhttpresource {
  public:
    ~ZRF_HTTP_HTML_PHASEmonitor() override { Withdraw(); }
    ZRFhttpResult Handle(ZRFhttprequest* r) override {
        const ZRFmonitorLink link = ZRFhttpMonitorLink();
        // -1 means no toggle was asked for.
        const int toggle = r->GetInt("toggle_log", -1);
        // Switching a log is a change: only from the server's own pages.
        if (toggle != -1 && !r->FromOwnOrigin()) return ZRF_HTTP_DENIED;
        // togglePhaseLog is called on every request, with -1 for a plain view.
        if (link.togglePhaseLog) link.togglePhaseLog(toggle);
        SetHead(kMonitorHead);
        TitleBar(this, Format("<td style='color:white; text-align:center;'>ZRFphase monitor (%s)</td>\r\n",
                              Esc(ExeBase()).c_str()));
        if (link.writePhaseHtml) link.writePhaseHtml(this);
        Printf("</body>");
        PollingScript(this, kPairUpdate, "$(document).ready(updatePage('json/phase_monitor'));");
        return ZRF_HTTP_OK;
    }
};

class ZRF_HTTP_JSON_PHASEmonitorData final : public ZRFhttpresource {
  public:
    ~ZRF_HTTP_JSON_PHASEmonitorData() override { Withdraw(); }
    ZRFhttpResult Handle(ZRFhttprequest* r) override {
        const ZRFmonitorLink link = ZRFhttpMonitorLink();
        // Only GET writes the feed; any other method that is not a POST gets an empty OK.
        if (!r->isPost) {
            if (std::strcmp(r->method, "GET") == 0 && link.writePhaseJson) link.writePhaseJson(this);
            return ZRF_HTTP_OK;
        }
        SetContentType("application/json", nullptr);
        // A POST with no body is answered OK without doing anything.
        if (r->contentLength <= 0 || r->body.empty()) return ZRF_HTTP_OK;
        if (!r->FromOwnOrigin()) return ZRF_HTTP_DENIED;
        const char* text = r->body.data();
        // Parses no more than was received, even if Content-Length claims more.
        const size_t length = std::min<size_t>(static_cast<size_t>(r->contentLength), r->body.size());
        json_token tokens[kFeedTokens];
        json_parser parser;
        json_parser_init(&parser);
        // count is the number of tokens filled, or negative on a parse error.
        const int count = json_parse(&parser, text, length, tokens, kFeedTokens);
        if (count < 0) {
            Printf("Failed to parse JSON: %d\n", count);
            return ZRF_HTTP_OK;
        }
        if (count < 1 || tokens[0].kind != JSON_OBJECT) {
            Printf("Object expected\n");
            return ZRF_HTTP_OK;
        }
        std::string id, enable;
        auto value = [&](int i) {
            // A key at the end of the tokens has no value: an empty text.
            if (i >= count) return std::string();
            const json_token& t = tokens[i];
            // Each value is cut to kFeedText characters.
            return std::string(text + t.start, std::min(t.end - t.start, kFeedText));
        };
        // Walks the keys after the root object; a recognised key takes its value token as well,
        // and any other token is reported and skipped one at a time.
        for (int i = 1; i < count;) {
            if (json_token_equals(text, &tokens[i], "log_id") == 0) {
                id = value(i + 1);
                i += 2;
            } else if (json_token_equals(text, &tokens[i], "log_enable") == 0) {
                enable = value(i + 1);
                i += 2;
            } else {
                Printf("Unexpected key: %.*s\n", tokens[i].end - tokens[i].start, text + tokens[i].start);
                ++i;
            }
        }
        // log_id is 1-based on the wire: an id of 3 becomes index 2, and a missing id becomes -1.
        // log_enable is true only when its text is "true" in any letter case.
        if (link.setPhaseLog)
            link.setPhaseLog(std::atoi(id.c_str()) - 1, strcasecmp(enable.c_str(), "true") == 0);
        return ZRF_HTTP_OK;
    }
};

class ZRF_HTTP_HTML_PDOmonitor final : public ZRFhttpresource {
  public:
    ~ZRF_HTTP_HTML_PDOmonitor() override { Withdraw(); }
    ZRFhttpResult Handle(ZRFhttprequest* r) override {
        const ZRFmonitorLink link = ZRFhttpMonitorLink();
        // id is the driver's index for FindDriver, and it defaults to 0.
        const int id = r->GetInt("id", 0);
        const int logLevel = r->GetInt("log_level", -1);
        // A new log level or a log switched is a change: only from the server's own pages.
        if ((logLevel >= 0 || r->GetString("toggle", nullptr)) && !r->FromOwnOrigin()) return ZRF_HTTP_DENIED;
        ZRFmonitorDriver d;
        const bool found = FindDriver(link, id, &d);
        // The level is stored only for a found driver that exposes debugLevel, and only within 0
        // to kMaxDebugLevel.
        if (found && logLevel >= 0 && logLevel <= kMaxDebugLevel && d.debugLevel)
            *d.debugLevel = static_cast<int8_t>(logLevel);
        // Only the first letter counts: 'r' flips RX logging, 't' flips TX logging, and any other
        // value does nothing.
        if (const char* toggle = r->GetString("toggle", nullptr); found && toggle) {
            if (toggle[0] == 'r' && d.logRx) *d.logRx = !*d.logRx;
            if (toggle[0] == 't' && d.logTx) *d.logTx = !*d.logTx;
        }
        // Without a driver or a table, the page gets only the closing tags and the polling script.
        const bool table = found && d.table;
        if (table) {
            const std::string name = Esc(d.name);
            const int level = d.debugLevel ? *d.debugLevel : 0;
            SetHead(kMonitorHead);
            SetTitle(Format("PDOmonitor: %s (%s)", name.c_str(), Esc(ExeBase()).c_str()).c_str());
            Printf("<table width='100%%' style='background-color:#000000; padding:1px;'>\r\n");
            Printf("<tr>\r\n");
            Printf("<td id='dev-name' style='color:white;'>%s</td>\r\n", name.c_str());
            Printf("<td width=100%%></td>\r\n");
            // Each cell passes id twice, once for the action and once for the page shown
            // afterwards. LOG shows "on" for any nonzero level, and clicking it sets level 0.
            Printf(
                "<td class='%s' "
                "onclick='" VN_ACT_THEN_SHOW("pdo_monitor?id=%d&log_level=0",
                                             "pdo_monitor?id=%d") "'>&nbsp;LOG&nbsp;</td>\r\n",
                level != 0 ? "on" : "off", id, id);
            // Cells 1 to 5 each set their own level; only the current level's cell shows "on".
            for (int n = 1; n <= 5; ++n)
                Printf(
                    "<td class='%s' "
                    "onclick='" VN_ACT_THEN_SHOW("pdo_monitor?id=%d&log_level=%d",
                                                 "pdo_monitor?id=%d") "'>&nbsp;%d&nbsp;</td>\r\n",
                    level == n ? "on" : "off", id, n, id, n);
            Printf(
                "<td class='%s' "
                "onclick='" VN_ACT_THEN_SHOW("pdo_monitor?id=%d&toggle=tx",
                                             "pdo_monitor?id=%d") "'>&nbsp;TX&nbsp;</td>\r\n",
                d.logTx && *d.logTx ? "on" : "off", id, id);
            Printf(
                "<td class='%s' "
                "onclick='" VN_ACT_THEN_SHOW("pdo_monitor?id=%d&toggle=rx",
                                             "pdo_monitor?id=%d") "'>&nbsp;RX&nbsp;</td>\r\n",
                d.logRx && *d.logRx ? "on" : "off", id, id);
            Printf("</tr>\r\n");
            Printf("</table>\r\n");
            Printf("<table><tr>\r\n");
            // Row opens each column's table; the last one is closed just below.
            WalkTable(d, [&](const Cell& c) { Row(c); });
        }
        // Closes the last column opened by Row.
        Printf("</tbody></table></td>\r\n");
        Printf("</tr></table></body>");
        PollingScript(this, kBitsUpdate,
                      Format("$(document).ready(updatePage('json/pdo_monitor?id=%d'));", id));
        return ZRF_HTTP_OK;
    }

  private:
    // Prints one cell of the table; its ids, of the form c<column>r<row>, are the ones the JSON
    // feed sends for updates.
    void Row(const Cell& c) {
        const int code = c.entry->code;
        if (code == 100) {
            // Before any column but the first, the previous column's table is closed and a 1px
            // white divider is added.
            if (c.column > 1) {
                Printf("</tbody></table></td>\r\n");
                Printf("<td style='background-color: white; padding:0; border: none;' width='1px'></td>\r\n");
            }
            Printf("<td style='vertical-align:top;'><table width='180px'><tbody>\r\n");
            Printf("<tr><td class='left' colspan=3>%s</td></tr>",
                   Esc(static_cast<const char*>(c.entry->pointer)).c_str());
        } else if (IsPdo(code)) {
            // Example: code 113 in column 2, row 4 gives id c2r4 and the label TX3.
            Printf("<tr><td id=c%dr%d class='left' colspan=3>%s%d: 0x%016llX</td></tr>\r\n", c.column, c.row,
                   code > 110 ? "TX" : "RX", code > 110 ? code - 110 : code - 100,
                   static_cast<unsigned long long>(c.value));
        } else if (c.entry->pointer) {
            const std::string name = Esc(static_cast<const char*>(c.entry->pointer));
            // A single bit is drawn as a filled or an empty circle, together with its bit offset.
            if (c.width == 1)
                Printf(
                    "<tr><td class='item'>%s</td><td class='bit' id=c%dr%d width='15px'>%s</td><td "
                    "width='65px'>bit %d</td></tr>\r\n",
                    name.c_str(), c.column, c.row, c.value ? "&#x2B24" : "&#x25EF", c.offset);
            else
                Printf("<tr><td class='item'>%s</td><td colspan=2 id=c%dr%d width='80px'>%s</td></tr>\r\n",
                       name.c_str(), c.column, c.row, FieldText(c).c_str());
        }
    }

  public:
    // Public so the JSON feed prints the same text. Only codes -32, -16 and -8 are shown signed:
    // an 8-bit 0xFE gives -2 for code -8 and 254 for code 8, while other widths are always
    // unsigned.
    static std::string FieldText(const Cell& c) {
        const int code = c.entry->code;
        if (code == -32 || code == -16 || code == -8) return std::to_string(Signed(c.value, c.width));
        return std::to_string(c.value);
    }
};

class ZRF_HTTP_JSON_PDOmonitorData final : public ZRFhttpresource {
  public:
    ~ZRF_HTTP_JSON_PDOmonitorData() override { Withdraw(); }
    ZRFhttpResult Handle(ZRFhttprequest* r) override {
        const ZRFmonitorLink link = ZRFhttpMonitorLink();
        SetContentType("application/json", nullptr);
        BeginObject("PDOmonitorData");
        BeginArray("bits");
        ZRFmonitorDriver d;
        bool first = true;
        // The separator goes before every item after the first, so that an unnamed field
        // (which writes no item) never leaves a stray comma.
        auto item = [&](const std::string& text) {
            if (!first) Printf(",\r\n");
            first = false;
            Printf("%s", text.c_str());
        };
        // An unknown driver, or one with no table, gives an empty bits array.
        if (FindDriver(link, r->GetInt("id", 0), &d) && d.table) {
            WalkTable(d, [&](const Cell& c) {
                const int code = c.entry->code;
                if (code == 100) {
                    // A column header is always sent with row 1.
                    item(Format("{ \"id\" : \"c%dr%d\", \"val\" : \"%s\" }", c.column, 1,
                                JsonText(static_cast<const char*>(c.entry->pointer)).c_str()));
                } else if (IsPdo(code)) {
                    item(Format("{ \"id\" : \"c%dr%d\", \"val\" : \"%s%d: 0x%016llX\" }", c.column, c.row,
                                code > 110 ? "TX" : "RX", code > 110 ? code - 110 : code - 100,
                                static_cast<unsigned long long>(c.value)));
                } else if (c.entry->pointer) {
                    const std::string text = c.width == 1 ? (c.value ? "\\u2B24" : "\\u25EF")
                                                          : ZRF_HTTP_HTML_PDOmonitor::FieldText(c);
                    item(Format("{ \"id\" : \"c%dr%d\", \"val\" : \"%s\" }", c.column, c.row, text.c_str()));
                }
            });
        }
        // The two EndBlock calls match the BeginArray and BeginObject above.
        EndBlock();
        EndBlock();
        return ZRF_HTTP_OK;
    }
};

}  // namespace

// Replaces every callback at once; handlers already running keep the copy they took.
void ZRFhttpSetMonitorLink(ZRFmonitorLink link) {
    std::lock_guard<std::mutex> lock(LinkMutex());
    Link() = std::move(link);
}

// Returns a copy, so callers use the callbacks without holding the mutex.
ZRFmonitorLink ZRFhttpMonitorLink() {
    std::lock_guard<std::mutex> lock(LinkMutex());
    return Link();
}

// call_once keeps repeated calls from registering twice, and the static resources live until the
// process exits.
void ZRFhttpRegisterMonitorPages() {
    static std::once_flag once;
    std::call_once(once, [] {
        static ZRF_HTTP_HTML_RemoteDisplay remote;
        remote.Register("/remote*", 5, 1);
        static ZRF_HTTP_HTML_AUTOmonitor autoPage;
        autoPage.Register("/auto_monitor", 4, 1);
        static ZRF_HTTP_JSON_AUTOmonitorData autoFeed;
        // The feeds' paths are the ones the pages' scripts poll, written relative to the page.
        autoFeed.Register("/json/auto_monitor", 0, 1);
        static ZRF_HTTP_HTML_PIDmonitor pidPage;
        pidPage.Register("/pid_monitor", 5, 1);
        static ZRF_HTTP_JSON_PIDmonitorData pidFeed;
        pidFeed.Register("/json/pid_monitor", 0, 1);
        static ZRF_HTTP_HTML_PHASEmonitor phasePage;
        phasePage.Register("/phase_monitor*", 4, 1);
        static ZRF_HTTP_JSON_PHASEmonitorData phaseFeed;
        phaseFeed.Register("/json/phase_monitor", 0, 1);
        static ZRF_HTTP_HTML_PDOmonitor pdoPage;
        pdoPage.Register("/pdo_monitor?*", 4, 1);
        static ZRF_HTTP_JSON_PDOmonitorData pdoFeed;
        pdoFeed.Register("/json/pdo_monitor?*", 0, 1);
    });
}
