/*
 * Implements rip::RipContext by forwarding each call to the VNapp it was given, so it keeps no
 * state but that pointer, which every method except PostImageCommand dereferences and which must
 * therefore outlive it. Queues come from StoreQueues(), with one shared memory-only queue standing
 * in for a null entry. Commands go to the app or straight to the framework's post queue.
 * Addresses, the port base and status replies come from the app's fields, keys from PrintKeys, and
 * log text goes to ZRFlog on one of two app channels.
 */
#include "app/vn_rip_context.h"

#include <memory>

#include "app/vn_app.h"
#include "frameworklib/app/zrf_app_internal.h"
#include "frameworklib/log/zrf_log.h"
#include "frameworklib/ui/zrf_messages.h"
#include "operator/queue_load.h"
#include "operator/queue_views.h"
#include "operator/vn_panel.h"
#include "printserver/controller/system_clock.h"
#include "printserver/jobstore/queue_dbase.h"
#include "printserver/print/print_keys.h"

namespace {

// Before the queues load (never while the servers are open) the servers get this empty,
// memory-only queue instead of a null reference.
QueueDbase& Fallback() {
    // Created on first use and never deleted, so the reference stays valid through program exit
    // while other statics are destroyed; both queue accessors share this one object.
    static QueueDbase* queue = new QueueDbase(nullptr, true, true);
    return *queue;
}

std::string KeyText(const PrintKeys::Key& key) {
    // The length is passed, so key bytes are copied as they are, zero bytes included, rather than
    // read up to a terminator.
    return std::string(reinterpret_cast<const char*>(key.data()), key.size());
}

}  // namespace

QueueDbase& VNripContext::ReceivingQueue() {
    QueueDbase* q = StoreQueues().receiving;
    // A null receiving queue gives the fallback, so callers never receive a null reference.
    return q != nullptr ? *q : Fallback();
}

QueueDbase& VNripContext::SourceQueue() {
    QueueDbase* q = StoreQueues().source;
    return q != nullptr ? *q : Fallback();
}

void VNripContext::PostCommand(int command, int value) {
    app_->PostCommand(command, value);
}

void VNripContext::PostImageCommand(int command, int index, const std::string& storedName) {
    // make_shared builds the message's own copy of the name, so the posted command stays valid
    // after the caller's string is gone.
    ZRFappPost(WM_ZRF_COMMAND, command, index, std::make_shared<std::string>(storedName));
}

bool VNripContext::SourceViewBusy() {
    return SourceQ_Busy();  // marks or an open swipe menu in the source-image list
}

void VNripContext::EndUiLoop(int code) {
    if (app_->panel != nullptr) app_->panel->EndModalLoop(code);
}

std::string VNripContext::ControllerAddress() {
    return app_->ControllerAddress();
}

int VNripContext::PortBase() {
    return app_->portBase;
}

std::string VNripContext::RipFacingAddress() {
    return app_->Info().Address();
}

std::optional<std::vector<uint8_t>> VNripContext::StatusRequest(uint8_t code) {
    int32_t n = 0;
    // Request fills n with the reply's byte count; an empty reply turns into nullopt and not into
    // an empty vector.
    auto reply = app_->statusLink.Request(code, &n);
    if (!reply) return std::nullopt;
    return std::vector<uint8_t>(reply.get(), reply.get() + n);
}

std::string VNripContext::HandshakeKey() {
    return KeyText(PrintKeys::HandshakeKey());
}

std::string VNripContext::PassThroughKey() {
    return KeyText(PrintKeys::PassThroughKey());
}

void VNripContext::SetSystemClock(const rip::SystemTimeRecord& utc) {
    // The braces set SystemTime's fields in declaration order, so dayOfWeek sits between month and
    // day here; a change to that order would shift values silently.
    const SystemTime t{utc.year, utc.month,  utc.dayOfWeek, utc.day,
                       utc.hour, utc.minute, utc.second,    utc.milliseconds};
    const SystemClock::Outcome outcome = SystemClock::Set(t);
    // Any outcome other than Applied or Recorded is logged as "not applied".
    Logf(rip::LogChannel::Varnolt, "set_date %04u-%02u-%02u %02u:%02u:%02u UTC %s", t.year, t.month, t.day,
         t.hour, t.minute, t.second,
         outcome == SystemClock::Outcome::Applied    ? "applied"
         : outcome == SystemClock::Outcome::Recorded ? "recorded"
                                                     : "not applied");
}

void VNripContext::Log(rip::LogChannel channel, const char* text) {
    // Network maps to logChannels[1] and every other channel to logChannels[0].
    const int ch = app_->logChannels[channel == rip::LogChannel::Network ? 1 : 0];
    ZRFlog::Instance()->Print(ch, "%s", text);
}

void VNripContext::LogClientNoise(uint32_t address, rip::LogChannel channel, const char* text) {
    const int ch = app_->logChannels[channel == rip::LogChannel::Network ? 1 : 0];
    ZRFlog::Instance()->PrintClientNoise(address, ch, "%s", text);
}
