// Command-line switches of the print server. A switch is a whole word of the command line (a
// switch that takes a value begins one), in any order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace VNswitches {

constexpr int kDefaultPortBase = 9100;   // controller ports and the RIP-facing ports
constexpr int kPortSpan = 3;             // a base uses base, base + 1 and base + 2
constexpr std::size_t kMaxAddress = 15;  // dotted IPv4 text
// Built-in controller address (the controller's fixed address on the machine's own network).
constexpr const char* kDefaultControllerAddress = "192.168.100.1";

// Digits after `key` up to the first blank or the end. A value that is empty, holds anything
// but digits or leaves no room for the base's three ports gives `fallback`.
// With `allowZero`, 0 is a base too: every service then takes a free port of its own.
int PortSwitch(std::string_view commandLine, const char* key, int fallback, bool allowZero = false);

// Text after `key` up to the first blank or the end; empty without the switch.
std::string SwitchText(std::string_view commandLine, const char* key);

// Text after "-ip:" up to a blank, the end or 15 characters; the built-in address without the
// switch.
std::string ControllerAddress(std::string_view commandLine);

// True for a dotted IPv4 address text.
bool ValidAddress(const std::string& text);

// True when an argument is "--help", "-help", "-?" or "/?".
bool AsksForHelp(const std::vector<std::string>& args);

// The switches the program knows, one line each.
std::string HelpText();

// The arguments that look like switches (begin with '-' or '/') but are none the program knows.
std::vector<std::string> UnknownSwitches(const std::vector<std::string>& args);

// A switch that only ends the program given in a form the program does not take: "-create_admin
// NAME" (a blank for the colon), "-create_admin=NAME", "--create_admin:NAME" (and the same of
// "-admin_level"), or "-admin_level:N" without "-create_admin:NAME". The line that says which
// and what is meant; empty when there is none.
std::string MalformedEndingSwitch(const std::vector<std::string>& args);

}  // namespace VNswitches
