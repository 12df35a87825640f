// What the program asks of the system: version, processors, rights, special folders and the
// content types of file extensions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// The version the program takes the system for. Components choose their Windows-era behaviour
// by it (the write filter kind), so it is a setting: ZR_OS_VERSION ("major.minor[.build]"),
// default 10.0.19045. Tests override it in-process.
struct OsVersion {
    uint32_t major = 0;
    uint32_t minor = 0;
    uint32_t build = 0;
    uint32_t platform_id = 2;
    std::string service_pack;
};
OsVersion os_version();
void set_os_version(std::optional<OsVersion> version);  // nullopt restores the setting

int processor_count();  // at least 1
bool user_is_admin();   // effective user is root

// Special folders, each ending with "/"; empty when unknown.
std::string app_data_folder();    // per-user settings: $XDG_CONFIG_HOME or ~/.config
std::string temp_folder();        // $TMPDIR or /tmp
std::string executable_folder();  // folder of the running executable

// Content types from the system's table (/etc/mime.types, or ZR_MIME_TYPES), with a small
// built-in table for the web's common types when the system has none. Extensions are given and
// returned with their leading dot; comparison ignores case.
bool mime_type_of(const std::string& extension, std::string& type);
bool extension_of(const std::string& type, std::string& extension);

}  // namespace platform
