/*
 * Builds a vendor library's shared-object path from the folder named in the environment; an unset
 * or relative folder gives an empty text.
 */
#include "canopen/vendor_library.h"

#include <cstdlib>
#include <string_view>

std::string cop_vendor_library_path(const char* dllName) {
    const char* folder = std::getenv(kCopVendorDirEnv);
    if (!folder || folder[0] != '/') return {};
    std::string_view name(dllName);
    constexpr std::string_view kDll = ".dll";
    if (name.size() > kDll.size() && name.substr(name.size() - kDll.size()) == kDll)
        name.remove_suffix(kDll.size());
    std::string path(folder);
    // The folder is never empty here, as it starts with '/'; "/v" and "/v/" both give
    // "/v/cop40un6.so".
    if (path.back() != '/') path += '/';
    path += name;
    path += ".so";
    return path;
}
