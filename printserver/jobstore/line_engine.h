// Line engine: composes the output lines of a printed layout ahead of the job sender.
//
// Ring: 64 line slots x 8 channels (Layout::LineBuffer). Print line L (counted over the whole
// print, copies included) uses slot L mod 64. The workers take lines one at a time from a shared
// counter, so a worker held up (by the scheduler or a slow line) delays only the line it holds
// and the others go on with the next ones; a line is a whole slot, so no two workers write the
// same cache line. Per slot, the "turn" is the line that may be composed into it next (L at
// the start for slot L); a worker that took line L waits until the slot's turn is L, composes
// it, and releases the slot's "filled" semaphore (count 0), handing the line to the sender,
// which sends it and moves the turn on to L + 64 (ReleaseLine). A worker that took line L + 64
// early thus never writes the slot before line L has been sent.
//
// Threads: the workers run beside the sender (the panel's command thread). They read the
// placements and the images' mapped data and write only the slot of the line they hold, the
// images' per-slot tile buffers and tile line arrays; the horizontal shift is computed per
// line. StopEngine (the sender, or the layout's destructor) sets the stop flag, wakes the
// workers waiting for their slot's turn and joins them, so the layout and its images are
// released only after the last worker has ended.
//
// Composition of one image in one line (its area starts at its x in output bytes and spans its
// repeat width, or its width, in pixels): with a channel that has data in one of the image's
// tiles, or with the image's overlap flag, every pixel of the area is written: tile t (copies
// side by side, each moved by the step-x shift of this line) gives its pixel, or 0 where its
// channel is empty. Pixels outside the area are never touched, so a neighbouring placement
// keeps its pixels; the part of an area left of the media edge or past the line is cut off.
#pragma once

#include <array>
#include <cstdint>

#include "printserver/jobstore/compose_state.h"

class ImageJob;
class Layout;

constexpr int kLineWorkers = 8;
constexpr int kLineWaitStepMs = 1000;  // the sender re-checks the stop flag and its abort this often

// Copies bits of packed pixels (most significant bit first) from src, starting srcBit bits into
// it, to dst, starting dstBit bits into it. Only the bits dstBit .. dstBit + bits - 1 of dst
// change; only the bytes holding srcBit .. srcBit + bits - 1 of src are read.
void CopyBits(uint8_t* dst, int64_t dstBit, const uint8_t* src, int64_t srcBit, int64_t bits);
// Clears exactly the bits dstBit .. dstBit + bits - 1 of dst.
void ClearBits(uint8_t* dst, int64_t dstBit, int64_t bits);

// One image's part of one output line. buffers[c] is channel c's line buffer (flag byte, then
// lineBytes bytes); a is the image line (from the top of the placement, repeats included), x the
// area's start in output bytes (may be negative), bitsPerPixel that of the output line.
// uncleared[c]: channel c's line still holds an earlier line; the first image that writes it
// clears what it does not write, and clears the mark.
void ComposeImageLine(ImageJob& image, const std::array<uint8_t*, kLineChannels>& buffers, int slot,
                      int64_t a, int32_t xBytes, int32_t stepY, int32_t lineBytes, int32_t bitsPerPixel,
                      std::array<bool, kLineChannels>& uncleared);

// Starts the engine with a given number of workers (the layout's StartEngine uses
// kLineWorkers; benchmarks vary it).
void StartLineEngine(Layout& layout, int workers);
