// Private-implementation holder: each owning class specialises zr::pimpl<Owner> in its source.
#pragma once

namespace zr {

template <typename T>
class pimpl;

}  // namespace zr
