// The print server's web server as the program runs it, in this process: parameters and
// queues loaded by the boot thread's start, the RIP data server and the HTTP server on
// loopback ports of their own (port 0), a private working folder and D: drive.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "app/vn_app.h"
#include "http_client.h"

namespace webtest {

class WebServerTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Waits (bounded) until the data server has filed n jobs in the source queue.
    bool WaitSourceCount(int n);
    // A script's requests: with credentials they carry the header a script sends to act.
    httptest::Response Get(const std::string& target, const std::string& credentials = "");
    httptest::Response Post(const std::string& target, const std::string& contentType,
                            const std::string& body, const std::string& credentials);

    std::filesystem::path dir_;
    std::unique_ptr<VNapp> app_;
    int port_ = 0;      // HTTP
    int dataPort_ = 0;  // RIP data
};

// What the panel was told by the pages (end codes of its loop).
int LastEndCode();

}  // namespace webtest
