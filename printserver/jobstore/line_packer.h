// A small fork-join pool for coding the channels of one line side by side: Run hands out the
// indices 0 .. n - 1 to the helper threads and to the calling thread, and returns when every
// index is done. One caller at a time (the job's receiving thread).
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class LinePacker {
  public:
    explicit LinePacker(int helpers);
    ~LinePacker();
    LinePacker(const LinePacker&) = delete;
    LinePacker& operator=(const LinePacker&) = delete;

    void Run(int n, const std::function<void(int)>& fn);

  private:
    void Helper();
    // Takes and runs indices until none is left; returns how many it ran.
    int Drain(const std::function<void(int)>& fn, int n, unsigned long generation);

    std::mutex mutex_;
    std::condition_variable wake_, done_;
    const std::function<void(int)>* fn_ = nullptr;  // the current work, under mutex_
    int n_ = 0;
    int next_ = 0;      // next index to hand out, under mutex_
    int finished_ = 0;  // indices done, under mutex_
    unsigned long generation_ = 0;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};
