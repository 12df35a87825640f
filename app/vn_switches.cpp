/*
 * Reads switch values out of the whole command line as one string and checks the argument list for
 * help requests, unknown switches and ending switches written in a wrong form. The value readers
 * find a switch with ZRFapp::SwitchAt and take the text from just after the key up to the next
 * blank. The kKnown table drives both the help text and the unknown-switch check, so a switch
 * missing from it is reported as unknown.
 */
#include "app/vn_switches.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "frameworklib/app/zrf_app.h"

namespace VNswitches {

std::string SwitchText(std::string_view commandLine, const char* key) {
    const std::size_t at = ZRFapp::SwitchAt(commandLine, key);
    if (at == std::string_view::npos) return {};
    const std::size_t from = at + std::char_traits<char>::length(key);
    const std::size_t end = commandLine.find(' ', from);
    return std::string(commandLine.substr(from, end == std::string_view::npos ? end : end - from));
}

int PortSwitch(std::string_view commandLine, const char* key, int fallback, bool allowZero) {
    const std::size_t at = ZRFapp::SwitchAt(commandLine, key);
    if (at == std::string_view::npos) return fallback;
    std::size_t i = at + std::char_traits<char>::length(key);
    long value = 0;
    std::size_t digits = 0;
    for (; i < commandLine.size() && commandLine[i] != ' '; ++i) {
        const char c = commandLine[i];
        if (c < '0' || c > '9') return fallback;
        value = value * 10 + (c - '0');
        // Stopping as soon as the value passes 65535 keeps long from overflowing, however many
        // digits follow.
        if (value > 65535) return fallback;
        ++digits;
    }
    // The upper limit is 65533, so base + 2 is still a port: "-rip_port:65534" gives the fallback.
    // A key followed directly by a blank or the end has no digits and also gives the fallback.
    if (digits == 0 || value < (allowZero ? 0 : 1) || value > 65535 - (kPortSpan - 1)) return fallback;
    return static_cast<int>(value);
}

std::string ControllerAddress(std::string_view commandLine) {
    const std::size_t at = ZRFapp::SwitchAt(commandLine, "-ip:");
    if (at == std::string_view::npos) return kDefaultControllerAddress;
    std::string address;
    // Four is the length of "-ip:". Text longer than 15 characters is cut off, not refused, and a
    // bare "-ip:" returns an empty string, not the built-in address. None of this is checked
    // against ValidAddress here.
    for (std::size_t i = at + 4;
         i < commandLine.size() && commandLine[i] != ' ' && address.size() < kMaxAddress; ++i)
        address += commandLine[i];
    return address;
}

bool ValidAddress(const std::string& text) {
    in_addr a{};
    // inet_pton returns 1 only when the whole text is a dotted IPv4 address; it returns 0 for
    // other text.
    return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

namespace {

struct Known {
    const char* name;  // a name ending in ':' or '=' takes the value that follows it
    const char* value;
    const char* meaning;
};

// Every switch the print server, the framework and machine control look for.
constexpr Known kKnown[] = {
    {"-headless", "", "run without a window (chosen by itself without a display)"},
    {"-printer_port:", "N", "controller's ports: data N, status N+1, control N+2 (default 9100)"},
    {"-ip:", "ADDR", "controller's address (default 192.168.100.1)"},
    {"-no_printer", "", "answer status requests from replay files instead of a controller"},
    {"-rip_port:", "N", "RIP-facing ports N, N+1, N+2 (default 9100; 0: each service a free port)"},
    {"-http_port:", "N", "web server's port (default 80)"},
    {"-http_origins:", "LIST", "other sites allowed to call the web server (CORS)"},
    {"-http_per_address:", "N", "connections one client address may hold on the web port (default 16)"},
    {"-rip_per_address:", "N", "connections one client address may hold on each RIP port (default 4)"},
    {"-framework_path:", "FOLDER", "framework's data folder (web content)"},
    {"-framework_path=", "FOLDER", "the same"},
    {"-no_logs", "", "no log file"},
    {"-dump_source", "", "write received jobs also as TIFF files"},
    {"-run_once", "", "end at once when another instance runs"},
    {"-check_localization", "", "mark texts without a translation"},
    {"-debug_memory", "", "core library's memory checks"},
    {"-showcursor", "", "show the pointer on the panel"},
    {"-simulator", "", "show the pointer on the panel"},
    {"-xlog=", "N", "log window's width"},
    {"-xpos=", "N", "window's left edge"},
    {"-ypos=", "N", "window's top edge"},
    {"-WY", "", "WY logo and boot picture"},
    {"-VAVE=", "0|1|2", "machine variant"},
    {"-KT", "", "KT machine family"},
    {"-ibrida", "", "hybrid machine"},
    {"-no_auto", "", "machine automation off"},
    {"-debug_auto", "", "automation devices start disabled"},
    {"-plc_simulation", "", "simulated soft PLC"},
    {"-no_guarding", "", "CANopen nodes without guarding or heartbeat"},
    {"-IXXAT_BOARD_DIALOG", "", "choose the CAN board"},
    {"-no_watchdog", "", "no heartbeat to the print-head boards"},
    {"-no_heartbeat", "", "the same"},
    {"-create_admin:", "NAME", "add web administrator NAME, password from stdin; then end"},
    {"-admin_level:", "N",
     "with -create_admin: the account's level, 1 to 5 (default 4 \"ZR-Admin\"; 5 opens /remote)"},
    {"--help", "", "this list; the program then ends"},
    {"-help", "", "the same"},
    {"-?", "", "the same"},
    {"/?", "", "the same"},
};

bool TakesValue(const char* name) {
    // Reads the last character, so a name must not be empty; no name in kKnown is.
    const char last = name[std::strlen(name) - 1];
    return last == ':' || last == '=';
}

}  // namespace

bool AsksForHelp(const std::vector<std::string>& args) {
    return std::any_of(args.begin(), args.end(), [](const std::string& a) {
        return a == "--help" || a == "-help" || a == "-?" || a == "/?";
    });
}

std::string HelpText() {
    std::string text = "usage: varnolt [switch ...]\n";
    for (const Known& k : kKnown) {
        std::string left = std::string("  ") + k.name + k.value;
        // Pads name and value to column 28, leaving at least one blank when they are longer.
        // Example: "  -ip:ADDR" is 10 characters and gets 18 blanks.
        left.resize(std::max<std::size_t>(left.size() + 1, 28), ' ');
        text += left + k.meaning + "\n";
    }
    return text;
}

std::vector<std::string> UnknownSwitches(const std::vector<std::string>& args) {
    std::vector<std::string> unknown;
    for (const std::string& a : args) {
        // A lone "-" or "/" and every argument without a leading '-' or '/' are values, not
        // switches, and are skipped.
        if (a.size() < 2 || (a[0] != '-' && a[0] != '/')) continue;
        bool known;
        if (a[0] == '/') {
            // A '/' argument is a switch too, but only the help and the key=value option of the
            // data folder are read in that form.
            known = a == "/?" || a.rfind("/framework_path=", 0) == 0;
        } else {
            known = std::any_of(std::begin(kKnown), std::end(kKnown), [&](const Known& k) {
                // Value-taking names match as a prefix, so "-printer_port:9200" is known. Other
                // names must match exactly, so "-headless2" is unknown.
                return TakesValue(k.name) ? a.rfind(k.name, 0) == 0 : a == k.name;
            });
        }
        if (!known) unknown.push_back(a);
    }
    return unknown;
}

std::string MalformedEndingSwitch(const std::vector<std::string>& args) {
    struct Ending {
        std::string_view word;
        const char* meant;
    };
    constexpr Ending kEnding[] = {{"create_admin", "-create_admin:NAME"}, {"admin_level", "-admin_level:N"}};
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // dashes is the number of leading '-' characters. Arguments with none, with only dashes,
        // or with more than two are passed over, and so are all '/' forms.
        const std::size_t dashes = a.find_first_not_of('-');
        if (dashes == 0 || dashes == std::string::npos || dashes > 2) continue;
        for (const Ending& e : kEnding) {
            if (a.compare(dashes, e.word.size(), e.word) != 0) continue;
            const std::size_t after = dashes + e.word.size();
            const char next = after < a.size() ? a[after] : '\0';
            // Only the end of the word, ':' or '=' may follow, so "-create_administrator" is left
            // to UnknownSwitches.
            if (next != '\0' && next != ':' && next != '=') continue;  // another word: an unknown switch
            if (dashes == 1 && next == ':') continue;                  // the form taken
            std::string given = a;
            // "-create_admin chief": the word after it is the value meant.
            if (next == '\0' && i + 1 < args.size() && !args[i + 1].empty() && args[i + 1][0] != '-' &&
                args[i + 1][0] != '/')
                given += " " + args[i + 1];
            // The first wrong form in argument order is the only one reported. Example:
            // "--admin_level:3" has two dashes and is refused here.
            return "varnolt: \"" + given + "\": refused, the switch is written " + e.meant +
                   " (one word, a colon before the value); nothing started, nothing written";
        }
    }
    // Reached only with no wrong form found. "-admin_level:" is then refused when no argument
    // begins with "-create_admin:".
    const auto creates = [](const std::string& a) { return a.rfind("-create_admin:", 0) == 0; };
    if (std::none_of(args.begin(), args.end(), creates))
        for (const std::string& a : args)
            if (a.rfind("-admin_level:", 0) == 0)
                return "varnolt: \"" + a +
                       "\": refused, it gives the level of the account -create_admin:NAME makes and "
                       "means nothing alone; nothing started, nothing written";
    return {};
}

}  // namespace VNswitches
