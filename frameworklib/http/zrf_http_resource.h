// ZRFhttpresource: base class of every web page, data feed and download.
//
// A resource is a long-lived (usually static) object; its constructor registers URL patterns
// with an access level in one of the two route tables. For a matching request the HTTP server
// locks the resource's mutex, runs Invoke() (Handle under the mutex), sends the answer the
// handler built, then Reset()s the resource and unlocks, so two connections never use one
// resource at once. The handler writes with Printf and the HTML/JSON/XML writers, or names a
// file or a binary body, and returns a ZRFhttpResult.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "frameworklib/http/zrf_http_result.h"

class ZRFhttprequest;
class ZRFhttpresource;

// One entry of a route table.
struct ZRFhttproute {
    static constexpr int kPatternSize = 128;  // a pattern holds at most 127 characters
    static constexpr int kTables = 2;

    bool prefix = false;
    char pattern[kPatternSize] = {};
    int8_t length = 0;  // pattern characters that are compared
    ZRFhttpresource* resource = nullptr;

    // A copy of table 0 or 1, in registration order.
    static std::vector<ZRFhttproute> Table(int table);
};

// A web template: a whole file from the web-content folder, zero-terminated.
struct ZRFhttpTemplate {
    char* text = nullptr;  // heap, owned
    int32_t size = 0;

    ZRFhttpTemplate() = default;
    ZRFhttpTemplate(ZRFhttpTemplate&& other) noexcept;
    ZRFhttpTemplate& operator=(ZRFhttpTemplate&& other) noexcept;
    ZRFhttpTemplate(const ZRFhttpTemplate&) = delete;
    ZRFhttpTemplate& operator=(const ZRFhttpTemplate&) = delete;
    ~ZRFhttpTemplate();

    // "Http\name", else "<data folder>\Http\name", else the empty template. Names holding
    // ".." or starting at the root are refused (empty template).
    static ZRFhttpTemplate Load(const char* name);
};

class ZRFhttpresource {
  public:
    static constexpr int kOutputStep = 32768;  // first allocation and growth step
    static constexpr int kMinFree = 2048;      // grow when less than this stays free
    static constexpr int kFileSize = 256;
    static constexpr int kDownloadNameSize = 32;
    static constexpr int kValueSize = 1024;  // formatted value of the writers
    static constexpr const char* kDefaultTitle = "Halvern Systems";
    static const char* const kDefaultHead;

    // JSON bookkeeping of the last item written.
    enum ItemKind : int32_t { kNothing = 0, kObject = 1, kArray = 2, kValue = 3 };

    ZRFhttpresource();
    // Withdraws a resource used as it is (a writer); a derived class has withdrawn it already.
    virtual ~ZRFhttpresource();
    ZRFhttpresource(const ZRFhttpresource&) = delete;
    ZRFhttpresource& operator=(const ZRFhttpresource&) = delete;

    // The page's answer; the base handles nothing.
    virtual ZRFhttpResult Handle(ZRFhttprequest* request) { return ZRF_HTTP_NOT_HANDLED; }

    // Patterns separated by ';' (a trailing '*' makes a prefix route); table 0 or 1.
    void Register(const char* patterns, int level, int table);
    // Handle under the mutex; an exception gives ZRF_HTTP_ERROR.
    ZRFhttpResult Invoke(ZRFhttprequest* request);
    // Back to the defaults, buffers freed. Does not unlock: the server's lock guard does.
    void Reset();

    // Runs Reset when a scope is left, also by an exception.
    class ResetGuard {
      public:
        explicit ResetGuard(ZRFhttpresource& r) : m_r(r) {}
        ~ResetGuard() { m_r.Reset(); }
        ResetGuard(const ResetGuard&) = delete;
        ResetGuard& operator=(const ResetGuard&) = delete;

      private:
        ZRFhttpresource& m_r;
    };

    // Appends printf output (the first output writes the HTML head or XML declaration).
    void Printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Appends text as is.
    void Append(const char* text, size_t length);

    void SetContentType(const char* type, const char* disposition);
    void SetTitle(const char* text);
    void SetStyle(const char* text);
    void SetStyle(const std::string& text) { SetStyle(text.c_str()); }
    void SetScript(const char* text);
    void SetScript(const std::string& text) { SetScript(text.c_str()); }
    void SetHead(const char* text);
    void SetBody(const void* data, int length);
    void SetBody(const ZRFhttpTemplate& t) { SetBody(t.text, t.size); }
    // The page is the template: ZRF_HTTP_OK, or ZRF_HTTP_ERROR (logged, 500) when the template
    // is missing, never an empty page.
    ZRFhttpResult SetBodyFromTemplate(const char* name);
    void SetFile(const char* path, const char* downloadName);

    // HTML helpers; a null first argument writes the closing mark-up.
    void HtmlBody(const char* id, const char* classSuffix);
    void HtmlNavbar(const char* title, const char* icon, const char* formAttributes);
    void HtmlPanel(const char* title, const char* icon);
    void HtmlTable(const char* title, const char* icon);
    void HtmlRow(const char* label, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void HtmlAlert(const char* kind, const char* title, const char* text);
    void EndHtml();

    // JSON/XML writers.
    void BeginObject(const char* name);
    void BeginArray(const char* name);
    void EndBlock();
    void WriteValue(const char* name, const char* format, ...);
    void WriteString(const char* name, const char* text);
    void WriteInt(const char* name, int value);
    void WriteUInt(const char* name, unsigned value);
    void WriteDouble(const char* name, double value);
    void WriteBool(const char* name, bool value);
    void WriteSeparator(int kind);
    void SetItemsFlag(bool set);

    // HTML-escapes text for element content and quoted attributes.
    static std::string Escape(const char* text);

    // -- what the server reads back --
    int Level() const { return m_level; }
    const char* Output() const { return m_output; }
    int OutputLength() const { return m_outputLength; }
    const char* File() const { return m_file; }
    const char* DownloadName() const { return m_downloadName; }
    const char* ContentType() const { return m_contentType; }
    const char* Disposition() const { return m_disposition; }
    bool HtmlMode() const { return m_htmlMode; }
    bool XmlMode() const { return m_xmlMode; }
    std::recursive_mutex& Mutex() { return m_mutex; }

    // Takes the resource out of the route tables and off the event stream, then waits until
    // every user that found it before (a request, the event sender) is done with it; from then
    // on the server never runs it. The server runs a resource through its most-derived class,
    // so it is withdrawn before any part of it goes away: every class derived from this one is
    // final and calls Withdraw first in its destructor. A second call does nothing; never call
    // it from the resource's own Handle (it would wait for itself).
    void Withdraw();

    // Users that found the resource in a route table (or as the event resource) pin it while
    // they use it; Withdraw first takes it out of the tables, then waits for the pins.
    // Pin only while holding the route tables' lock (internal to the server).
    void Pin();
    void Unpin();

  protected:
    // Reason text of a 422 or 500 answer (kept in the file field).
    void SetReason(const char* text);

    int32_t m_level = 0;
    char* m_output = nullptr;  // heap (malloc), owned
    int32_t m_outputLength = 0;
    char m_file[kFileSize] = {};
    char m_downloadName[kDownloadNameSize] = {};
    const char* m_contentType = "text/html";
    const char* m_disposition = nullptr;
    int32_t m_capacity = 0;
    bool m_htmlMode = true;
    bool m_xmlMode = false;
    std::recursive_mutex m_mutex;
    std::string m_head;  // empty = default head
    std::string m_title;
    std::string m_style;
    std::string m_script;
    bool m_hasHead = false, m_hasTitle = false, m_hasStyle = false, m_hasScript = false;
    int32_t m_lastItemKind = kNothing;

    struct Block {
        std::string name;
        int32_t flags;  // kind in the low four bits, 0x10 = the block has an item
    };
    std::vector<Block> m_nesting;

  private:
    std::mutex m_pinMutex;
    std::condition_variable m_pinCv;
    int m_pins = 0;

    void Reserve(size_t extra);
    void WriteStart();
    void Separator(bool hasItem, int kindMatch);
    void WriteEscapedValue(const char* name, const char* text, bool quoted);
};
