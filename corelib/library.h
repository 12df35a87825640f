// Process-wide state of the core library.
#pragma once

#include <cstdint>
#include <string>

namespace zr {

// The flags of the last zr_corelib_init, 0 before it.
int32_t corelib_init_flags();
void set_corelib_init_flags(int32_t flags);

// Empty texts that outlive every caller (returned by reference or copied on failure paths).
const std::string& empty_string();
const std::wstring& empty_wstring();

}  // namespace zr
