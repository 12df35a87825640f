/*
 * Simulates a node that switches from its application into a boot loader and then accepts a
 * line-by-line firmware download. Frames from the program arrive through OnFrame, and each step
 * moves state_ forward one stage and answers on 0x580 + n or 0x5C0 + n through the bus's Transmit.
 * OnIdle keeps the boot loader's announcement going while the program waits. The running byte sum
 * sum_ persists from the 'M' handshake to the end frame and is checked by the program after every
 * line. The received lines, frames and end values stay in public fields for tests to inspect.
 */
#include "machine/can_sim_boot_loader.h"

SimBootLoader::SimBootLoader(uint8_t node, bool inBootLoader)
    : node_(node), state_(inBootLoader ? State::Announcing : State::Application) {}

void SimBootLoader::Send(SimCanBus& bus, uint32_t id, std::initializer_list<uint8_t> bytes) {
    std::vector<uint8_t> b(bytes);
    bus.Transmit(id, b.data(), static_cast<int>(b.size()));
}

void SimBootLoader::OnIdle(SimCanBus& bus) {
    // Announces again on every idle turn of the bus until the 'k' reply moves the state on.
    if (state_ == State::Announcing) Send(bus, 0x5C0u + node_, {'k'});
}

void SimBootLoader::OnFrame(SimCanBus& bus, const VciMessage& m) {
    const int n = VciLength(m);
    const uint8_t* d = m.data;
    if (m.id == 0x600u + node_) {
        // Only an 8-byte frame with exactly these first five bytes counts as the probe, and only
        // while in the application state.
        const bool probe =
            n == 8 && d[0] == 0x2F && d[1] == 0x00 && d[2] == 0x48 && d[3] == 0x00 && d[4] == 40;
        // Other frames on the SDO channel, or a probe that arrives in a later state, are ignored.
        if (!probe || state_ != State::Application) return;
        if (refuseProbe) {
            Send(bus, 0x580u + node_, {0x80, 0x00, 0x48, 0x00, 0x00, 0x00, 0x02, 0x06});
            return;
        }
        Send(bus, 0x580u + node_, {0x60, 0x00, 0x48, 0x00, 0, 0, 0, 0});
        state_ = State::Announcing;
        return;
    }
    if (m.id != 0x640u + node_) return;
    // Every frame on 0x640 + n is recorded before the state check, including ones the current
    // state ignores.
    frames.emplace_back(d, d + n);
    switch (state_) {
        case State::Announcing:
            if (n >= 1 && d[0] == 'k') state_ = State::WaitM;
            break;
        case State::WaitM:
            if (n >= 1 && d[0] == 'M') {
                Send(bus, 0x5C0u + node_, {'M'});
                Send(bus, 0x5C0u + node_, {'h'});
                state_ = State::Lines;
                sum_ = 0;
            }
            break;
        case State::Lines: {
            int at = 0;
            if (lineLength_ == 0) {
                // A 5-byte frame starting with 128 ends the download. Its bytes join the sum, and
                // the count is read little-endian from bytes 1 to 4.
                if (n == 5 && d[0] == 128) {
                    for (int i = 0; i < 5; ++i) sum_ = static_cast<uint8_t>(sum_ + d[i]);
                    endCount = d[1] | d[2] << 8 | d[3] << 16 | static_cast<uint32_t>(d[4]) << 24;
                    endSum = sum_;
                    Send(bus, 0x5C0u + node_, {'o', sum_});
                    state_ = State::WaitRestart;
                    return;
                }
                if (n < 1 || d[0] <= 128) return;
                // A first byte of 133, for example, starts a 5-byte line. The length byte itself
                // is added to the sum.
                lineLength_ = d[0] - 128;
                sum_ = static_cast<uint8_t>(sum_ + d[0]);
                line_.clear();
                at = 1;
            }
            // Each frame adds bytes only until the line is full, so one frame never spills into
            // the next line.
            for (; at < n && static_cast<int>(line_.size()) < lineLength_; ++at) {
                line_.push_back(static_cast<char>(d[at]));
                sum_ = static_cast<uint8_t>(sum_ + d[at]);
            }
            if (static_cast<int>(line_.size()) == lineLength_) {
                lines.push_back(line_);
                lineLength_ = 0;
                // With corruptLineSum set, the confirmed sum is one too high, wrapping at 8 bits.
                Send(bus, 0x5C0u + node_, {'c', static_cast<uint8_t>(corruptLineSum ? sum_ + 1 : sum_)});
            }
            break;
        }
        case State::WaitRestart:
            if (n >= 1 && d[0] == 'R') {
                restarted = true;
                Send(bus, 0x5C0u + node_, {'r'});
                state_ = State::Done;
            }
            break;
        default:
            break;
    }
}
