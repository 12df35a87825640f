/*
 * Keeps two process-wide route tables under one shared mutex and implements the resource base that
 * request handlers fill with an answer. Register adds pattern entries under the exclusive lock;
 * lookups take the shared lock and pin matching resources, so Withdraw can remove a resource and
 * then wait for users that had already found it. Handlers build output in one malloc buffer that
 * grows in kOutputStep chunks. The first write emits the HTML head or XML declaration, so
 * SetTitle, SetStyle, SetScript, SetHead and SetContentType must come before any output. The
 * JSON/XML writers track open blocks in m_nesting, whose flags decide where commas go.
 */
#include "frameworklib/http/zrf_http_resource.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <shared_mutex>
#include <sstream>

#include "frameworklib/http/zrf_http.h"
#include "frameworklib/http/zrf_http_internal.h"
#include "frameworklib/log/zrf_log.h"
#include "platform/os/paths.h"

// Opens the html and head elements but does not close them: WriteStart follows it with the title,
// optional style and script, then "</head>".
const char* const ZRFhttpresource::kDefaultHead =
    "<!DOCTYPE HTML>\r\n<html><head>\r\n<meta http-equiv=\"content-type\" "
    "content=\"text/html;charset=ISO-8859-1\">\r\n<meta http-equiv=\"cache-control\" "
    "content=\"no-cache\">\r\n<meta Hhttp-equiv=\"pragma\" content=\"no-cache\">\r\n<link "
    "href=\"css/bootstrap.min.css\" rel=\"stylesheet\"/>\r\n<link href=\"css/bootstrap-theme.min.css\" "
    "rel=\"stylesheet\"/>\r\n<script src=\"js/jquery-3.3.1.min.js\"></script>\r\n<script "
    "src=\"js/bootstrap.min.js\"></script>\r\n";

// ---------------------------------------------------------------------------------------
// Route tables: built on first use, searched by every connection under a shared lock.

namespace {

// One vector per table. Register and Withdraw change the tables under the exclusive lock; every
// reader takes the shared lock.
struct RouteTables {
    std::shared_mutex mutex;
    std::vector<ZRFhttproute> tables[ZRFhttproute::kTables];
};

RouteTables& Routes() {
    // Allocated and never deleted, so a static resource destroyed at exit can still call Withdraw,
    // which reaches these tables; a function-local static object could already have been destroyed
    // by then.
    static RouteTables* routes = new RouteTables;  // lives until the process ends
    return *routes;
}

}  // namespace

// Returns a copy, so the caller iterates without holding the lock; an index outside 0..kTables-1
// gives an empty vector.
std::vector<ZRFhttproute> ZRFhttproute::Table(int table) {
    if (table < 0 || table >= kTables) return {};
    RouteTables& r = Routes();
    std::shared_lock<std::shared_mutex> lock(r.mutex);
    return r.tables[table];
}

// Visits table 0, then table 1, each in registration order; a false return from visit stops the
// walk. visit must not call Register or Withdraw, which need the exclusive lock on this same
// non-recursive mutex.
void ZRFhttpForEachRoute(const std::function<bool(const ZRFhttproute&)>& visit) {
    RouteTables& r = Routes();
    std::shared_lock<std::shared_mutex> lock(r.mutex);
    for (auto& table : r.tables)
        for (const ZRFhttproute& route : table)
            if (!visit(route)) return;
}

// Runs fn under the shared lock, for callers that must Pin while the tables cannot change.
void ZRFhttpWithRoutesLocked(const std::function<void()>& fn) {
    RouteTables& r = Routes();
    std::shared_lock<std::shared_mutex> lock(r.mutex);
    fn();
}

// Pinning happens under the shared lock, so it cannot interleave with Withdraw's erase: either the
// route is already gone, or the pin is counted before Withdraw starts waiting. A resource matched
// by two patterns is pinned and recorded twice.
ZRFhttpPinnedRoutes::ZRFhttpPinnedRoutes(const char* path) {
    RouteTables& r = Routes();
    std::shared_lock<std::shared_mutex> lock(r.mutex);
    for (auto& table : r.tables)
        for (const ZRFhttproute& route : table)
            if (ZRFhttp::MatchRoute(path, route)) {
                route.resource->Pin();
                m_resources.push_back(route.resource);
            }
}

ZRFhttpPinnedRoutes::~ZRFhttpPinnedRoutes() {
    // Unpins once per recorded entry, which balances the pins taken in the constructor, duplicates
    // included.
    for (ZRFhttpresource* resource : m_resources) resource->Unpin();
}

void ZRFhttpresource::Pin() {
    std::lock_guard<std::mutex> lock(m_pinMutex);
    ++m_pins;
}

void ZRFhttpresource::Unpin() {
    std::lock_guard<std::mutex> lock(m_pinMutex);
    // Only the last unpin wakes the threads waiting in Withdraw for m_pins to reach zero.
    if (--m_pins == 0) m_pinCv.notify_all();
}

// Adds a backslash only when both sides are non-empty and neither side supplies a separator. For
// example, "Http" + "a.htm" gives "Http\a.htm", "Http/" + "a.htm" gives "Http/a.htm", and "" + "x"
// gives "x".
std::string ZRFhttpJoinPath(std::string_view a, std::string_view b) {
    std::string out(a);
    const bool aSep = !out.empty() && (out.back() == '\\' || out.back() == '/');
    const bool bSep = !b.empty() && (b.front() == '\\' || b.front() == '/');
    if (!out.empty() && !aSep && !bSep) out.push_back('\\');
    out.append(b);
    return out;
}

std::string ZRFhttpDataPath() {
    const ZRFhttpAppLink app = ZRFhttp::AppLink();
    // Empty when the app link has no dataPath callback. In that case Load's fallback joins "" and
    // "Http" to "Http" and retries the first location.
    return app.dataPath ? app.dataPath() : std::string();
}

// ---------------------------------------------------------------------------------------
// Templates

ZRFhttpTemplate::ZRFhttpTemplate(ZRFhttpTemplate&& other) noexcept : text(other.text), size(other.size) {
    // Leaves the source empty so that its destructor frees nothing.
    other.text = nullptr;
    other.size = 0;
}

ZRFhttpTemplate& ZRFhttpTemplate::operator=(ZRFhttpTemplate&& other) noexcept {
    if (this != &other) {
        // The self-check matters here: without it, the buffer would be freed and then adopted
        // again.
        std::free(text);
        text = other.text;
        size = other.size;
        other.text = nullptr;
        other.size = 0;
    }
    return *this;
}

ZRFhttpTemplate::~ZRFhttpTemplate() {
    std::free(text);
}

ZRFhttpTemplate ZRFhttpTemplate::Load(const char* name) {
    ZRFhttpTemplate t;
    if (!name) return t;
    std::string relative = name;
    // Turns backslashes into '/' first, so the safety check sees one separator form whichever one
    // the caller used.
    for (char& c : relative)
        if (c == '\\') c = '/';
    if (!ZRFhttpSafeRelativePath(relative)) return t;
    std::string path = ZRFhttpJoinPath("Http", relative);
    std::string native = platform::native_path(path);
    // Looks under "Http" relative to the working directory first, then under the data folder. Any
    // failure returns the empty template (text null, size 0).
    if (!ZRFhttpIsRegularFile(native)) {
        path = ZRFhttpJoinPath(ZRFhttpJoinPath(ZRFhttpDataPath(), "Http"), relative);
        native = platform::native_path(path);
        if (!ZRFhttpIsRegularFile(native)) return t;
    }
    std::string data;
    if (!ZRFhttpReadFile(native, &data)) return t;
    // Allocates one extra byte for the terminator, so text can be used as a C string; size does
    // not count that byte.
    t.text = static_cast<char*>(std::malloc(data.size() + 1));
    if (!t.text) return t;
    std::memcpy(t.text, data.data(), data.size());
    t.text[data.size()] = 0;
    t.size = static_cast<int32_t>(data.size());
    return t;
}

// ---------------------------------------------------------------------------------------
// Resource

ZRFhttpresource::ZRFhttpresource() = default;

ZRFhttpresource::~ZRFhttpresource() {
    // Covers a base object used directly. A derived class has already withdrawn, so this second
    // call finds no routes and no pins and returns at once.
    Withdraw();
    std::free(m_output);
}

void ZRFhttpresource::Withdraw() {
    {
        RouteTables& r = Routes();
        std::unique_lock<std::shared_mutex> lock(r.mutex);
        // Done in the same exclusive section as the erase, so neither the event sender nor a route
        // lookup can find the resource afterwards.
        ZRFhttpForgetEventResource(this);
        for (auto& table : r.tables)
            table.erase(std::remove_if(table.begin(), table.end(),
                                       [this](const ZRFhttproute& route) { return route.resource == this; }),
                        table.end());
    }
    // Nobody can find the resource any more; wait for those who already did.
    {
        std::unique_lock<std::mutex> lock(m_pinMutex);
        m_pinCv.wait(lock, [this] { return m_pins == 0; });
    }
}

void ZRFhttpresource::Register(const char* patterns, int level, int table) {
    // m_level is set even when the patterns are null or the table index is rejected.
    m_level = level;
    if (!patterns || table < 0 || table >= ZRFhttproute::kTables) return;
    RouteTables& r = Routes();
    std::unique_lock<std::shared_mutex> lock(r.mutex);
    const char* p = patterns;
    for (;;) {
        const char* end = std::strchr(p, ';');
        size_t n = end ? static_cast<size_t>(end - p) : std::strlen(p);
        if (n < static_cast<size_t>(ZRFhttproute::kPatternSize)) {
            ZRFhttproute route;
            std::memcpy(route.pattern, p, n);
            route.pattern[n] = 0;
            route.prefix = n > 0 && p[n - 1] == '*';
            // The value fits int8_t because n is at most 127 here; the '*' is kept in pattern but
            // not counted.
            route.length = static_cast<int8_t>(route.prefix ? n - 1 : n);
            route.resource = this;
            r.tables[table].push_back(route);
        }
        if (!end) break;
        p = end + 1;
    }
}

ZRFhttpResult ZRFhttpresource::Invoke(ZRFhttprequest* request) {
    // Recursive, because the server also locks this mutex around the call, on the same thread. An
    // exception of any type becomes ZRF_HTTP_ERROR, and any partial output stays until Reset.
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    try {
        return Handle(request);
    } catch (...) {
        return ZRF_HTTP_ERROR;
    }
}

void ZRFhttpresource::Reset() {
    // Clears per-request state only: m_level and the registered routes stay. The disposition
    // pointer is not owned, so it is simply dropped.
    std::free(m_output);
    m_output = nullptr;
    m_outputLength = 0;
    m_capacity = 0;
    m_style.clear();
    m_title.clear();
    m_head.clear();
    m_script.clear();
    m_hasHead = m_hasTitle = m_hasStyle = m_hasScript = false;
    m_htmlMode = true;
    m_xmlMode = false;
    m_file[0] = 0;
    m_downloadName[0] = 0;
    m_lastItemKind = kNothing;
    m_contentType = "text/html";
    m_disposition = nullptr;
    m_nesting.clear();
}

void ZRFhttpresource::Reserve(size_t extra) {
    // The +1 leaves room for the terminator. Growth starts from the current capacity in
    // kOutputStep steps: from capacity 0, a need of 40000 goes to 32768, then 65536. If realloc
    // fails, the old buffer stays in place and bad_alloc is thrown.
    const size_t need = static_cast<size_t>(m_outputLength) + extra + 1;
    if (m_output && need <= static_cast<size_t>(m_capacity)) return;
    size_t cap = m_capacity > 0 ? static_cast<size_t>(m_capacity) : 0;
    while (cap < need) cap += kOutputStep;
    char* grown = static_cast<char*>(std::realloc(m_output, cap));
    if (!grown) throw std::bad_alloc();
    m_output = grown;
    m_capacity = static_cast<int32_t>(cap);
}

void ZRFhttpresource::Append(const char* text, size_t length) {
    // WriteStart runs first, so the head or declaration comes before the appended bytes.
    WriteStart();
    Reserve(length);
    std::memcpy(m_output + m_outputLength, text, length);
    m_outputLength += static_cast<int32_t>(length);
    m_output[m_outputLength] = 0;
}

void ZRFhttpresource::WriteStart() {
    // A non-null m_output means output has started. SetBody allocates the buffer, so a body set
    // first suppresses the head entirely.
    if (m_output) return;
    Reserve(0);
    m_output[0] = 0;
    // Copies strings without formatting, because a head, style or script text may contain '%',
    // which Printf would interpret.
    auto raw = [this](const std::string& s) {
        Reserve(s.size());
        std::memcpy(m_output + m_outputLength, s.data(), s.size());
        m_outputLength += static_cast<int32_t>(s.size());
        m_output[m_outputLength] = 0;
    };
    // HTML mode is the default until SetContentType clears it. XML mode is on only when the type
    // contains "xml"; any other type (JSON, for example) gets no preamble.
    if (m_htmlMode) {
        raw((m_hasHead ? m_head : std::string(kDefaultHead)) + "\r\n");
        raw("<title>" + (m_hasTitle ? m_title : std::string(kDefaultTitle)) + "</title>\r\n");
        if (m_hasStyle) raw("<style>\r\n" + m_style + "\r\n</style>\r\n");
        if (m_hasScript) raw("<script>\r\n" + m_script + "\r\n</script>\r\n");
        raw("</head>\r\n");
    } else if (m_xmlMode) {
        raw("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n");
    }
}

void ZRFhttpresource::Printf(const char* format, ...) {
    WriteStart();
    va_list args;
    va_start(args, format);
    // Needed because the first vsnprintf consumes args; the retry formats again from the copy.
    va_list again;
    va_copy(again, args);
    // WriteStart has ensured a buffer exists, so room counts the free bytes including the
    // terminator slot.
    size_t room = static_cast<size_t>(m_capacity - m_outputLength);
    int n = std::vsnprintf(m_output + m_outputLength, room, format, args);
    va_end(args);
    // n >= room means the text was cut. For example, with capacity 32768, length 32000 and 1000
    // formatted bytes, room is 768; Reserve(1000) needs 33001 bytes, grows to 65536, and the text
    // is formatted again.
    if (n >= 0 && static_cast<size_t>(n) >= room) {
        // Longer than the free space: grow to fit instead of cutting the answer.
        Reserve(static_cast<size_t>(n));
        std::vsnprintf(m_output + m_outputLength, static_cast<size_t>(m_capacity - m_outputLength), format,
                       again);
    }
    va_end(again);
    // A negative n (a formatting error) appends nothing.
    if (n > 0) m_outputLength += n;
    // Keeps at least kMinFree bytes free, so the next first pass usually fits without a second
    // format.
    if (m_capacity - kMinFree < m_outputLength) Reserve(kMinFree);
}

void ZRFhttpresource::SetContentType(const char* type, const char* disposition) {
    // A null type gives text/html but still leaves HTML mode off, so no head is written. Both
    // pointers are stored as given, so the strings must stay valid until the server reads them.
    m_contentType = type ? type : "text/html";
    m_disposition = disposition;
    m_xmlMode = type && std::strstr(type, "xml") != nullptr;
    m_htmlMode = false;
}

void ZRFhttpresource::SetTitle(const char* text) {
    // A null argument restores the default title, while "" sets an empty one.
    m_title = text ? text : "";
    m_hasTitle = text != nullptr;
}

void ZRFhttpresource::SetStyle(const char* text) {
    m_style = text ? text : "";
    m_hasStyle = text != nullptr;
}

void ZRFhttpresource::SetScript(const char* text) {
    m_script = text ? text : "";
    m_hasScript = text != nullptr;
}

void ZRFhttpresource::SetHead(const char* text) {
    m_head = text ? text : "";
    m_hasHead = text != nullptr;
}

ZRFhttpResult ZRFhttpresource::SetBodyFromTemplate(const char* name) {
    // On success, SetBody copies the text into the output buffer, and t frees its own copy at the
    // end of this scope.
    ZRFhttpTemplate t = ZRFhttpTemplate::Load(name);
    if (t.text == nullptr) {
        ZRFlog::Instance()->Print(0, "HTTP: page template '%s' missing (in \"Http\" and \"%s\\Http\")",
                                  name ? name : "", ZRFhttpDataPath().c_str());
        return ZRF_HTTP_ERROR;
    }
    SetBody(t);
    return ZRF_HTTP_OK;
}

// A negative length counts as 0. The capacity is length + 1024, so later Printf calls fit: 500
// bytes give a capacity of 1524. This also turns off the HTML head and clears any file named
// before.
void ZRFhttpresource::SetBody(const void* data, int length) {
    if (length < 0) length = 0;
    std::free(m_output);
    m_capacity = length + 1024;
    m_output = static_cast<char*>(std::malloc(static_cast<size_t>(m_capacity)));
    if (!m_output) throw std::bad_alloc();
    if (length > 0 && data) std::memcpy(m_output, data, static_cast<size_t>(length));
    m_outputLength = length;
    m_output[length] = 0;
    m_htmlMode = false;
    m_file[0] = 0;
}

void ZRFhttpresource::SetFile(const char* path, const char* downloadName) {
    m_htmlMode = false;
    // snprintf cuts the path to 255 characters and the download name to 31.
    std::snprintf(m_file, sizeof(m_file), "%s", path ? path : "");
    std::snprintf(m_downloadName, sizeof(m_downloadName), "%s", downloadName ? downloadName : "");
}

void ZRFhttpresource::SetReason(const char* text) {
    std::snprintf(m_file, sizeof(m_file), "%s", text ? text : "");
}

// A null input gives an empty string; only the five markup characters are replaced.
std::string ZRFhttpresource::Escape(const char* text) {
    std::string out;
    if (!text) return out;
    for (const char* p = text; *p; ++p) {
        switch (*p) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out.push_back(*p);
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------
// HTML helpers

void ZRFhttpresource::HtmlBody(const char* id, const char* classSuffix) {
    // Calls pair up: HtmlBody("main", nullptr) opens the body and a "container" div, and
    // HtmlBody(nullptr, nullptr) closes both.
    if (!id) {
        Printf("</div>\r\n</body>\r\n");
        return;
    }
    Printf("<body>\r\n");
    if (classSuffix)
        Printf("<div id=\"%s\" class=\"container-%s\">\r\n", id, classSuffix);
    else
        Printf("<div id=\"%s\" class=\"container\">\r\n", id);
}

void ZRFhttpresource::HtmlNavbar(const char* title, const char* icon, const char* formAttributes) {
    // Closing writes the form and the two divs that the opening call left open.
    if (!title) {
        Printf("</form></div></div>\r\n");
        return;
    }
    Printf(
        "<br><div class=\"navbar navbar-default\" style=\"background: linear-gradient(rgb(223,242,250), "
        "rgb(179,223,243)); border-color: rgb(143,208,236);\">\r\n");
    Printf("   <div class=\"container-fluid\">\r\n");
    Printf("       <div class=\"navbar-header\">\r\n");
    Printf("            <span class=\"navbar-brand\" style=\"color: rgb(49,112,143);\">");
    if (icon) Printf("<span class=\"glyphicon glyphicon-%s\"></span>", icon);
    Printf("&nbsp;%s</span>\r\n", title);
    Printf("</div>\r\n");
    // The form stays open so the caller can add controls; formAttributes is inserted as given.
    Printf("<form class=\"navbar-form navbar-right form-inline\" %s>\r\n",
           formAttributes ? formAttributes : "");
}

void ZRFhttpresource::HtmlPanel(const char* title, const char* icon) {
    if (!title) {
        Printf("</div>\r\n");
        return;
    }
    Printf("<div class=\"panel panel-default\">\r\n");
    Printf("<div class=\"panel-heading\">");
    if (icon) Printf("<span class=\"glyphicon glyphicon-%s\"></span>", icon);
    Printf("&nbsp;%s</div>\r\n", title);
}

// Opens a panel plus a table. The closing call's "</div>" ends the panel that HtmlPanel opened.
void ZRFhttpresource::HtmlTable(const char* title, const char* icon) {
    if (!title) {
        Printf("</table>\r\n</div>\r\n");
        return;
    }
    HtmlPanel(title, icon);
    Printf("<table class=\"table\">\r\n");
}

void ZRFhttpresource::HtmlRow(const char* label, const char* format, ...) {
    char value[kValueSize];
    va_list args;
    va_start(args, format);
    // The value is formatted into a kValueSize buffer first, so at most 1023 characters of it
    // appear.
    std::vsnprintf(value, sizeof(value), format ? format : "", args);
    va_end(args);
    Printf(
        "<tr><td class=\"text-justify\"><strong>%s</strong></td><td class=\"text-justify\">%s</td></tr>\r\n",
        label ? label : "", value);
}

void ZRFhttpresource::HtmlAlert(const char* kind, const char* title, const char* text) {
    Printf("<br><div class=\"alert alert-%s\"><strong>%s</strong> %s</div>\r\n", kind ? kind : "",
           title ? title : "", text ? text : "");
}

void ZRFhttpresource::EndHtml() {
    // Writes nothing in other modes, since only HTML mode ever opened an html element.
    if (m_htmlMode) Printf("</html>\r\n");
}

// ---------------------------------------------------------------------------------------
// JSON and XML writers

void ZRFhttpresource::Separator(bool hasItem, int kindMatch) {
    // XML uses no separators, and nothing is written at top level. Otherwise a comma goes in when
    // the enclosing block already has an item, or when the last item's kind equals kindMatch.
    if (m_xmlMode || m_nesting.empty()) return;
    Printf("%s", (hasItem || m_lastItemKind == kindMatch) ? ",\r\n" : "\r\n");
}

// Inside an array the object is anonymous; inside an object it is named. For example,
// BeginObject(nullptr), WriteInt("a",1), WriteInt("b",2), EndBlock() puts a line break without a
// comma before "a", ",\r\n" before "b", and finally "}".
void ZRFhttpresource::BeginObject(const char* name) {
    const int depth = static_cast<int>(m_nesting.size());
    if (!name) name = "";
    if (m_xmlMode) {
        Printf("%*s<%s>\r\n", depth * 2, "", name);
    } else {
        if (!m_nesting.empty()) {
            Separator((m_nesting.back().flags & 0x10) != 0, kNothing);
            if ((m_nesting.back().flags & 0x0F) == kArray)
                Printf("%*s{", depth * 2, "");
            else
                Printf("%*s\"%s\" : {", depth * 2, "", name);
            // Marks the parent as having an item, so the next sibling gets a comma.
            m_nesting.back().flags |= 0x10;
        } else {
            Printf("{\r\n");
        }
        m_lastItemKind = kObject;
    }
    m_nesting.push_back({name, kObject});
}

void ZRFhttpresource::BeginArray(const char* name) {
    const int depth = static_cast<int>(m_nesting.size());
    if (!name) name = "";
    if (m_xmlMode) {
        Printf("%*s<%s>\r\n", depth * 2, "", name);
    } else {
        if (!m_nesting.empty()) {
            Separator((m_nesting.back().flags & 0x10) != 0, kArray);
            Printf("%*s\"%s\": [", depth * 2, "", name);
        } else {
            Printf("[\r\n");
        }
        m_lastItemKind = kArray;
    }
    m_nesting.push_back({name, kArray});
}

// Does nothing when no block is open. The indent matches the depth at which the block was opened.
void ZRFhttpresource::EndBlock() {
    if (m_nesting.empty()) return;
    const Block b = m_nesting.back();
    const int indent = (static_cast<int>(m_nesting.size()) - 1) * 2;
    if (m_xmlMode) {
        Printf("%*s</%s>\r\n", indent, "", b.name.c_str());
    } else {
        // Records the closed kind, so a later Separator call with a matching kindMatch adds a
        // comma.
        m_lastItemKind = b.flags & 0x0F;
        Printf("\r\n%*s%c", indent, "", (b.flags & 0x0F) == kObject ? '}' : ']');
    }
    m_nesting.pop_back();
}

void ZRFhttpresource::WriteEscapedValue(const char* name, const char* text, bool quoted) {
    // The escaped value holds at most kValueSize - 1 bytes; what does not fit is cut.
    char escaped[kValueSize];
    size_t n = 0;
    auto put = [&](const char* s) {
        size_t len = std::strlen(s);
        if (n + len > sizeof(escaped) - 1) return false;
        std::memcpy(escaped + n, s, len);
        n += len;
        return true;
    };
    // Stops at the input's end, after kValueSize input bytes, or when the next piece would not
    // fit; an escape is never written half.
    for (size_t i = 0; text[i] && i < static_cast<size_t>(kValueSize); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        char tmp[16];
        bool ok;
        // Control bytes and bytes above 0x7D become "0X" plus hex, so a line feed (0x0A) becomes
        // "0X0A".
        if (c < 0x20 || c > 0x7D) {
            std::snprintf(tmp, sizeof(tmp), "0X%02X",
                          static_cast<unsigned>(static_cast<int>(static_cast<signed char>(c))));
            ok = put(tmp);
        } else if (c == '"') {
            ok = put("&quot;");
        } else if (m_xmlMode && c == '<') {
            ok = put("&lt;");
        } else if (m_xmlMode && c == '>') {
            ok = put("&gt;");
        } else if (m_xmlMode && c == '&') {
            ok = put("&amp;");
        } else if (m_xmlMode && c == '\'') {
            ok = put("&apos;");
        } else if (c == '\\') {
            ok = put("\\\\");
        } else {
            tmp[0] = static_cast<char>(c);
            tmp[1] = 0;
            ok = put(tmp);
        }
        if (!ok) break;
    }
    escaped[n] = 0;
    if (!name) name = "";
    const int depth = static_cast<int>(m_nesting.size());
    // XML writes the element whatever the nesting; JSON drops the value when no block is open.
    if (m_xmlMode) {
        Printf("%*s<%s>%s</%s>\r\n", depth * 2, "", name, escaped, name);
        return;
    }
    if (m_nesting.empty()) return;  // a JSON value needs an open object or array
    Separator((m_nesting.back().flags & 0x10) != 0, kNothing);
    if ((m_nesting.back().flags & 0x0F) == kArray) {
        if (quoted)
            Printf("%*s\"%s\"", depth * 2, "", escaped);
        else
            Printf("%*s%s", depth * 2, "", escaped);
    } else {
        if (quoted)
            Printf("%*s\"%s\": \"%s\"", depth * 2, "", name, escaped);
        else
            Printf("%*s\"%s\": %s", depth * 2, "", name, escaped);
    }
    m_nesting.back().flags |= 0x10;
    m_lastItemKind = kValue;
}

void ZRFhttpresource::WriteValue(const char* name, const char* format, ...) {
    char value[kValueSize];
    bool quoted = true;
    va_list args;
    va_start(args, format);
    // A null format means the next argument is a C string, copied without formatting.
    if (!format) {
        const char* text = va_arg(args, const char*);
        std::snprintf(value, sizeof(value), "%s", text ? text : "");
    } else {
        // A leading '#' marks an unquoted value, used for numbers and booleans: WriteInt("n", 5)
        // produces "n": 5 inside an object.
        if (format[0] == '#') {
            quoted = false;
            ++format;
        }
        std::vsnprintf(value, sizeof(value), format, args);
    }
    va_end(args);
    WriteEscapedValue(name, value, quoted);
}

void ZRFhttpresource::WriteString(const char* name, const char* text) {
    // A null text is written as the quoted string "NULL".
    WriteValue(name, nullptr, text ? text : "NULL");
}
void ZRFhttpresource::WriteInt(const char* name, int value) {
    WriteValue(name, "#%d", value);
}
void ZRFhttpresource::WriteUInt(const char* name, unsigned value) {
    WriteValue(name, "#%u", value);
}
void ZRFhttpresource::WriteDouble(const char* name, double value) {
    // Three decimals, so 2.5 is written as 2.500.
    WriteValue(name, "#%.3lf", value);
}
void ZRFhttpresource::WriteBool(const char* name, bool value) {
    WriteValue(name, "#%s", value ? "true" : "false");
}

void ZRFhttpresource::WriteSeparator(int kind) {
    // Same rule as Separator, for callers that write items themselves with Printf.
    if (m_nesting.empty() || m_xmlMode) return;
    Printf("%s", ((m_nesting.back().flags & 0x10) != 0 || m_lastItemKind == kind) ? ",\r\n" : "\r\n");
}

void ZRFhttpresource::SetItemsFlag(bool set) {
    // Lets such callers decide whether the next item in the innermost block gets a comma.
    if (m_nesting.empty()) return;
    if (set)
        m_nesting.back().flags |= 0x10;
    else
        m_nesting.back().flags &= ~0x10;
}
