// Shared set-up of the drawing and panel tests: a test clock, the headless window system,
// a temporary working folder and the generated Default skin.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>

#include "frameworklib/ui/zrf_dc.h"
#include "platform/gfx/bitmap.h"

namespace uitest {

extern std::atomic<uint64_t> now;

// Starts the clock and the headless window system (1920 x 1080) once per process, makes a
// temporary working folder and points the skin at the generated one. Idempotent.
void Setup();
const std::filesystem::path& WorkFolder();
std::string SkinRoot();  // folder holding "Skins/Default"
// Points the process-wide skin at the generated Default skin (the tests may change it).
void UseDefaultSkin();

// A bitmap filled with one premultiplied pixel value.
platform::gfx::Bitmap Solid(int w, int h, uint32_t argb);
// Writes a PNG of the bitmap; returns its path.
std::string WritePng(const std::filesystem::path& path, const platform::gfx::Bitmap& b);

}  // namespace uitest
