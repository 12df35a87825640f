// Small text helpers of the substitute layer.
#pragma once

#include <string_view>

namespace platform {

// Equal without regard to ASCII case, as Windows compares file and program names.
bool iequal(std::string_view a, std::string_view b);

}  // namespace platform
