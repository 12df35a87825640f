// VNripContext: what the RIP-facing servers take from the application object (queues, panel
// posts, the controller's address and status link, keys, clock, log).
#pragma once

#include "printserver/rip/rip_context.h"

class VNapp;

class VNripContext : public rip::RipContext {
  public:
    explicit VNripContext(VNapp* app) : app_(app) {}

    QueueDbase& ReceivingQueue() override;
    QueueDbase& SourceQueue() override;
    void PostCommand(int command, int value) override;
    void PostImageCommand(int command, int index, const std::string& storedName) override;
    bool SourceViewBusy() override;
    void EndUiLoop(int code) override;
    std::string ControllerAddress() override;
    int PortBase() override;
    std::string RipFacingAddress() override;
    std::optional<std::vector<uint8_t>> StatusRequest(uint8_t code) override;
    std::string HandshakeKey() override;
    std::string PassThroughKey() override;
    void SetSystemClock(const rip::SystemTimeRecord& utc) override;
    void Log(rip::LogChannel channel, const char* text) override;
    void LogClientNoise(uint32_t address, rip::LogChannel channel, const char* text) override;

  private:
    VNapp* app_;
};
