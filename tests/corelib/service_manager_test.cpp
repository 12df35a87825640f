/*
 * Tests ServiceManager<T> against a fake service table kept in a file under a per-process temp
 * folder. The platform's tick source and sleep hook are redirected, so waiting costs no real time.
 * The fixture installs these hooks in SetUp and removes them in TearDown. svc::put creates entries
 * whose fields script the state, poll counts and errors. Each result carries a status (0 success,
 * 1 failure), a value whose meaning depends on T, and a message, while slept_ totals the simulated
 * waiting, so tests can check whether polling happened and how long time-outs last.
 */
#include "corelib/system/service_manager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include "platform/os/clock.h"
#include "platform/os/process.h"
#include "platform/os/services.h"

namespace svc = platform::services;
using zr::DWORD;
using zr::system::ServiceManager;

namespace {

// A service table of the test's own and a clock that only moves when the code under test waits.
class Services : public ::testing::Test {
  protected:
    void SetUp() override {
        // remove_all clears any table left by an earlier run that had the same process id.
        dir_ = boost::filesystem::temp_directory_path() / ("vn_sm_" + std::to_string(::getpid()));
        boost::filesystem::remove_all(dir_);
        svc::set_table_path((dir_ / "services.tbl").string());
        // The clock reads now_, which moves only through the sleep hook below.
        platform::set_tick_source([this] { return now_; });
        // Every sleep the code under test requests advances the fake clock and the running total.
        platform::set_sleep_hook([this](uint32_t ms) {
            now_ += ms;
            slept_ += ms;
        });
        // File name of the running test binary, used as a watched process that is certain to
        // exist.
        self_ = boost::filesystem::path(platform::executable_path()).filename().string();
    }
    void TearDown() override {
        // The hooks capture this, so they must be removed before the fixture object goes away.
        platform::set_sleep_hook(nullptr);
        platform::set_tick_source(nullptr);
        svc::set_table_path("");
        boost::filesystem::remove_all(dir_);
    }
    boost::filesystem::path dir_;
    uint64_t now_ = 5000;
    uint64_t slept_ = 0;
    std::string self_;
};

TEST_F(Services, StatusReportsStateOrFailure) {
    ServiceManager<DWORD> missing("Nope", "");
    auto r = missing.status();
    // A missing service gives status 1 and value 1.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.value, 1u);
    EXPECT_EQ(r.message(), "Failed to open the 'Nope'. It does not exist.");
    ServiceManager<DWORD> missingWithProcess("Nope", "x.exe");
    // With a watched process named, the value for a missing service changes to 8.
    EXPECT_EQ(missingWithProcess.status().value, 8u);

    ASSERT_TRUE(svc::put({.name = "Rte", .state = svc::kRunning}));
    ServiceManager<DWORD> rte("Rte", "");
    r = rte.status();
    EXPECT_EQ(r.status, 0);
    // A running service gives value 4 and no message.
    EXPECT_EQ(r.value, 4u);
    EXPECT_TRUE(r.message().empty());

    // With a watched process the process decides, whatever the service says.
    ASSERT_TRUE(svc::put({.name = "Stopped", .state = svc::kStopped}));
    // The appended upper-case ".EXE" still matches the test binary, giving 9 instead of the 8 that
    // a missing process gives.
    EXPECT_EQ((ServiceManager<DWORD>("Stopped", self_ + ".EXE").status().value), 9u);
    EXPECT_EQ((ServiceManager<DWORD>("Stopped", "no-such-vn.exe").status().value), 8u);
    // With T = bool, a stopped service still reports true.
    EXPECT_TRUE((ServiceManager<bool>("Stopped", "").status().value));

    ASSERT_TRUE(svc::put({.name = "Denied", .deny_access = true}));
    ASSERT_TRUE(svc::put({.name = "Odd", .query_error = 6}));
    EXPECT_EQ((ServiceManager<DWORD>("Denied", "").status().message()),
              "Access denied. Make sure to run the application as an administrator.");
    EXPECT_EQ((ServiceManager<DWORD>("Odd", "").status().message()),
              "Error to get status of service 'Odd'. Error code: 6");
    // A service-manager error overrides everything, even for a service that exists.
    ASSERT_TRUE(svc::set_manager_error(1722));
    EXPECT_EQ((ServiceManager<DWORD>("Rte", "").status().message()),
              "Failed to open service manager. Error code: 1722");
    // Status queries never pause.
    EXPECT_EQ(slept_, 0u);
}

TEST_F(Services, StartWaitsForTheRunningState) {
    ASSERT_TRUE(svc::put({.name = "Running", .state = svc::kRunning}));
    ServiceManager<bool> running("Running", "");
    auto r = running.start();
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.value);
    EXPECT_EQ(slept_, 0u);  // no pause when there is nothing to do

    // The service stays start pending for five polls before it reaches running.
    ASSERT_TRUE(svc::put({.name = "Slow", .start_polls = 5}));
    ServiceManager<DWORD> slow("Slow", "");
    auto s = slow.start();
    EXPECT_EQ(s.status, 0);
    EXPECT_EQ(s.value, 1u);
    // The lower bound shows pauses between polls; the upper bound shows the loop stopped once
    // running was reached.
    EXPECT_GE(slept_, 2000u);
    EXPECT_LT(slept_, 2000u + 20000u);  // polled with pauses, not to the time-out
    EXPECT_EQ(svc::get("Slow")->state, svc::kRunning);

    // Without a watched process, an accepted start is a success whatever state the service
    // reaches: it stopped again, or it never left start pending.
    for (const svc::Service& service :
         {svc::Service{.name = "Gives Up", .start_polls = 2, .start_result = svc::kStopped},
          svc::Service{.name = "Stuck", .start_polls = -1}}) {
        ASSERT_TRUE(svc::put(service));
        auto g = ServiceManager<bool>(service.name, "").start();
        EXPECT_EQ(g.status, 0) << service.name;
        EXPECT_TRUE(g.value) << service.name;
        EXPECT_EQ(g.message(), "") << service.name;
    }
}

TEST_F(Services, StartFailures) {
    struct Case {
        svc::Service service;
        const char* process;
        const char* message;
        // Least simulated wait expected: even a refused start pauses 2000 ms, and a watched
        // process that never appears keeps the manager waiting about 22000 ms.
        uint64_t minSlept;
    } cases[] = {
        {{.name = "Refuses", .start_error = 1053},
         "",
         "Failed to start service 'Refuses'. Error code: 1053",
         2000},
        {{.name = "No Process"}, "never-there-vn.exe", "Process 'never-there-vn.exe' start timeout.", 22000},
        {{.name = "Up Without Process", .state = svc::kRunning},
         "never-there-vn.exe",
         "Service is already running.",
         2000},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(svc::put(c.service));
        // Reset per case, so each bound covers only that case's start.
        slept_ = 0;
        ServiceManager<bool> m(c.service.name, c.process);
        auto r = m.start();
        EXPECT_EQ(r.status, 1) << c.service.name;
        EXPECT_FALSE(r.value);
        EXPECT_EQ(r.message(), c.message);
        EXPECT_GE(slept_, c.minSlept) << c.service.name;
        // No case may wait past about 22 seconds in total.
        EXPECT_LE(slept_, 22000u + 500u) << c.service.name;
    }
    // A start on an unknown service fails without opening anything.
    EXPECT_EQ(ServiceManager<bool>("Ghost", "").start().message(),
              "Failed to open the 'Ghost'. It does not exist.");

    // The watched process is found once the service has been started.
    ASSERT_TRUE(svc::put({.name = "With Process"}));
    EXPECT_EQ((ServiceManager<bool>("With Process", self_).start().status), 0);
}

TEST_F(Services, StopWaitsForTheStoppedState) {
    ASSERT_TRUE(svc::put({.name = "Idle"}));
    // An already stopped service needs no stop and no pause.
    EXPECT_EQ(ServiceManager<bool>("Idle", "").stop().status, 0);
    EXPECT_EQ(slept_, 0u);

    // The service stays stop pending for three polls and then stops.
    ASSERT_TRUE(svc::put({.name = "Busy", .state = svc::kRunning, .stop_polls = 3}));
    auto r = ServiceManager<bool>("Busy", "").stop();
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.value);
    EXPECT_EQ(svc::get("Busy")->state, svc::kStopped);
    // Out of stop pending in time: a success whatever state it reached.
    ASSERT_TRUE(
        svc::put({.name = "Pauses", .state = svc::kRunning, .stop_polls = 1, .stop_result = svc::kPaused}));
    EXPECT_EQ(ServiceManager<bool>("Pauses", "").stop().status, 0);

    struct Case {
        svc::Service service;
        const char* message;
    } cases[] = {
        {{.name = "Hangs", .state = svc::kRunning, .stop_polls = -1},
         "Service 'Hangs' not stopped in timeout"},
        {{.name = "Refuses", .state = svc::kRunning, .stop_error = 1051},
         "Failed to stop service 'Refuses'. Error code: 1051"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(svc::put(c.service));
        auto f = ServiceManager<DWORD>(c.service.name, "").stop();
        EXPECT_EQ(f.status, 1);
        // A failed stop gives value 0 with T = DWORD.
        EXPECT_EQ(f.value, 0u);
        EXPECT_EQ(f.message(), c.message);
    }
    // The stop path words the missing-service message differently from start and status.
    EXPECT_EQ(ServiceManager<bool>("Ghost", "").stop().message(),
              "Failed to stop the 'Ghost'. It does not exist.");
}

}  // namespace
