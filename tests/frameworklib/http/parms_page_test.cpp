// The parameter page's script, run by node against a small stand-in for the page library: a
// choice whose labels are translation keys shows them without their markers (options and the
// default column) and still sends the label itself back to the server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace fs = std::filesystem;

namespace {

// Reads the whole file as raw bytes; an unreadable file gives an empty string, which the script
// search below then rejects.
std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Elements record their texts and values; the page's requests answer nothing.
constexpr const char* kStandIn = R"JS(
var all = [];
function El(tag) { this.tag = tag; this.kids = []; this.t = ""; this.v = undefined; all.push(this); }
El.prototype.text = function(t) { if (t === undefined) return this.t; this.t = String(t); return this; };
El.prototype.val = function(v) { if (v === undefined) return this.v; this.v = v; return this; };
El.prototype.append = function() { for (var i = 0; i < arguments.length; ++i) this.kids.push(arguments[i]); return this; };
["on", "addClass", "attr", "empty", "toggle", "each"].forEach(function(m) {
  El.prototype[m] = function() { return this; };
});
var pending = { done: function() { return pending; }, fail: function() { return pending; } };
function $(x) { return new El(String(x)); }
$.getJSON = function() { return pending; };
var window = { location: {} };
)JS";

constexpr const char* kDriver = R"JS(
show([{ group: "Settings", paramKey: "Settings.Layout.RepeatUnit", value: "<Millimetres>", type: "enum",
        "default": "<Millimetres>", accepted_values: ["<Millimetres>", "<Meters>"] }]);
var shown = [], values = [];
all.forEach(function(e) {
  if (e.t) shown.push(e.t);
  if (e.tag.indexOf("<option") == 0) values.push(e.v);
});
console.log(JSON.stringify({ shown: shown, values: values }));
)JS";

}  // namespace

TEST(ParametersPage, KeyedLabelsShowWithoutMarkersAndAreSentAsLabels) {
    // Skips rather than fails where node is absent, since the check needs it to run the script.
    if (std::system("node --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
    const std::string page = Read(fs::path(VARNOLT_SOURCE_DIR) / "frameworklib/data/Http/parms.html");
    // The last script block is taken, and 8 is the length of "<script>", so the substring starts
    // just past that tag.
    const size_t open = page.rfind("<script>"), close = page.rfind("</script>");
    ASSERT_NE(open, std::string::npos);
    ASSERT_NE(close, std::string::npos);
    const std::string script = page.substr(open + 8, close - open - 8);
    // The process id in the name keeps concurrent runs from writing the same file.
    const fs::path js = fs::temp_directory_path() / ("parms_page_" + std::to_string(::getpid()) + ".js");
    std::ofstream(js) << kStandIn << script << kDriver;
    // Stderr is merged so that a script error shows up in the failure message.
    FILE* out = ::popen(("node " + js.string() + " 2>&1").c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::string answer;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;) answer.append(buffer, n);
    EXPECT_EQ(::pclose(out), 0) << answer;
    fs::remove(js);
    const size_t shown = answer.find("\"shown\":"), values = answer.find("\"values\":");
    ASSERT_NE(shown, std::string::npos) << answer;
    ASSERT_NE(values, std::string::npos) << answer;
    // Only the span between "shown" and "values" is checked for markers, because the values are
    // meant to keep them.
    const std::string texts = answer.substr(shown, values - shown);
    EXPECT_NE(texts.find("\"Millimetres\""), std::string::npos) << answer;
    EXPECT_NE(texts.find("\"Meters\""), std::string::npos) << answer;
    EXPECT_EQ(texts.find('<'), std::string::npos) << answer;
    EXPECT_NE(answer.find("\"values\":[\"<Millimetres>\",\"<Meters>\"]"), std::string::npos) << answer;
}
