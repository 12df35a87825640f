// The library's own message log: any thread logs, an idle-priority worker hands each queued
// message to every subscriber of a signal. It writes nothing itself.
//
// Locks: the state lock guards enabled, minimum level and the queue (held only to filter and
// append, and for each pop); the emission lock is held around each emission and connect. A
// subscriber may log during an emission (emission lock, then state lock); nothing takes them
// the other way round.
#pragma once

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "corelib/object.h"
#include "corelib/pimpl.h"
#include "corelib/singleton.h"

namespace zr::log {

class Message : public zr::Object {
  public:
    Message(const std::string& source, const std::string& text, uint32_t level,
            const boost::posix_time::ptime& time, const std::string& file, int32_t line,
            const std::string& function);
    ~Message() override = default;

    const std::string source;
    const std::string text;
    const uint32_t level;
    const boost::posix_time::ptime time;
    const std::string function;
    const std::string file;
    const int32_t line;
};

using MessagePtr = boost::shared_ptr<Message>;
using Slot = std::function<void(MessagePtr)>;

class LogManager;

}  // namespace zr::log

namespace zr {
template <>
class pimpl<log::LogManager>;
}

namespace zr::log {

class LogManager : public Singleton<LogManager>::Dynamic {
  public:
    ~LogManager() override;  // stops the worker, delivers what is queued

    void log(const std::string& source, const std::string& text, uint32_t level, const std::string& file,
             int32_t line, const std::string& function);
    boost::signals2::connection connect(const Slot& slot);
    bool flush();  // delivers the queue on the calling thread; true when something was delivered
    bool isEnabled();
    void setEnabled(bool enabled);
    uint32_t minimumLevel();
    void setMinimumLevel(uint32_t level);
    boost::recursive_mutex& mutex();  // the emission lock

  protected:
    // Starts the worker; throws zr::Exception "failed to start LogManager".
    LogManager();

  private:
    std::unique_ptr<pimpl<LogManager>> impl_;
};

}  // namespace zr::log
