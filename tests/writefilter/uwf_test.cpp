// The unified filter through the C entry, over the scripted management provider.
#include "writefilter_fixture.h"

using namespace wftest;
using platform::sim::FilterSimState;
namespace wmi = platform::wmi;

namespace {

// Chooses the unified kind. SetUp installs no filter, so each test installs one or leaves it out.
class UnifiedFilter : public WriteFilterMachine {
  protected:
    void SetUp() override {
        WriteFilterMachine::SetUp();
        useKind(Kind::Unified);
    }
    // Each call starts from a default script and applies one edit, so it replaces any earlier
    // script instead of adding to it.
    static void script(const std::function<void(wmi::ProviderScript&)>& edit) {
        wmi::ProviderScript s;
        edit(s);
        wmi::set_provider_script(s);
    }
};

// Every step of init that can fail: its text and code, and nothing left held afterwards.
TEST_F(UnifiedFilter, InitFailures) {
    // Each case makes one init step fail. The code is -2 only when the query runs but yields no
    // filter object; every other failure gives -1, a stuck provider included.
    const struct {
        std::function<void(wmi::ProviderScript&)> edit;
        bool filter;  // a simulated filter is installed
        std::string text;
        int32_t code;
    } cases[] = {
        {[](auto& s) { s.initialize = static_cast<wmi::hresult>(0x80004005); }, true,
         "could not initialize COM library (error code = 0x80004005)", -1},
        {[](auto& s) { s.initializeSecurity = static_cast<wmi::hresult>(0x80010119); }, true,
         "could not initialize security (error code = 0x80010119)", -1},
        {[](auto& s) { s.createLocator = static_cast<wmi::hresult>(0x80040154); }, true,
         "creating WbemLocator failed (error code = 0x80040154)", -1},
        {[](auto& s) { s.connect = wmi::kInvalidNamespace; }, true,
         "connecting to namespace 'ROOT\\standardcimv2\\embedded' failed(error code = 0x 8004100e)", -1},
        {[](auto& s) { s.connectGivesNoServices = true; }, true, "WMI services not initialized", -1},
        {[](auto& s) { s.proxyBlanket = static_cast<wmi::hresult>(0x80070005); }, true,
         "setting proxy for impersonation failed (error code = 0x80070005)", -1},
        {[](auto& s) { s.query = wmi::kInvalidQuery; }, true,
         "error in WQL query (error code = 0x80041017, query = 'SELECT * FROM UWF_Filter')", -1},
        {[](auto& s) { s.next = wmi::kFailed; }, true,
         "could not retrieve UWF Filter Object through query (error code = 0x80041001)", -2},
        {[](auto&) {}, false, "could not retrieve UWF Filter Object through query (error code = 0x1)", -2},
        // A stuck provider: the wait is bounded and counts as an error, not as a missing filter.
        {[](auto& s) { s.stuck = true; }, true,
         "could not retrieve UWF Filter Object through query (error code = 0x40004)", -1},
    };
    for (const auto& c : cases) {
        // Resetting the provider before each case keeps counts and scripts from leaking between
        // cases.
        wmi::reset_provider();
        script(c.edit);
        if (c.filter)
            installFilter();
        else
            platform::sim::clear_filter_sim();
        messages().clear();
        EXPECT_EQ(init(), c.code) << c.text;
        EXPECT_EQ(last_error(), c.text);
        // After a failed init, the statistics show no open client initialisation, no live services
        // and no unbounded wait, so init undid every step it had completed.
        const auto stats = wmi::provider_stats();
        EXPECT_EQ(stats.initializeCount, 0) << c.text;
        EXPECT_EQ(stats.liveServices, 0) << c.text;
        EXPECT_EQ(stats.infiniteWaits, 0) << c.text;
        // Cleanup after a failed init changes nothing.
        EXPECT_EQ(zr_writefilterlib_cleanup(), 0);
        EXPECT_EQ(wmi::provider_stats().initializeCount, 0);
    }
}

TEST_F(UnifiedFilter, InitHoldsTheClientUntilCleanup) {
    installFilter();
    ASSERT_EQ(init(), 0);
    // One client initialisation and one live services connection are held from init until cleanup
    // releases both.
    EXPECT_EQ(wmi::provider_stats().initializeCount, 1);
    EXPECT_EQ(wmi::provider_stats().liveServices, 1);
    EXPECT_EQ(zr_writefilterlib_cleanup(), 0);
    EXPECT_EQ(wmi::provider_stats().initializeCount, 0);
    EXPECT_EQ(wmi::provider_stats().liveServices, 0);
}

TEST_F(UnifiedFilter, StateValuesAndNonBooleanState) {
    installFilter();
    ASSERT_EQ(init(), 0);
    // All four combinations are tried. The outputs start at the opposite values, so each check
    // shows they were written.
    for (bool current : {false, true})
        for (bool next : {false, true}) {
            FilterSimState s;
            s.current = current;
            s.next = next;
            platform::sim::write_filter_state(s);
            bool c = !current, n = !next;
            ASSERT_EQ(zr_writefilterlib_get_state(&c, &n), 0);
            EXPECT_EQ(c, current);
            EXPECT_EQ(n, next);
        }
    script([](auto& s) { s.currentNotBool = true; });
    bool c, n;
    EXPECT_EQ(zr_writefilterlib_get_state(&c, &n), -1);
    EXPECT_EQ(last_error(), "could not retrieve current UWF Filter state");
    // This script replaces the previous one, so here only the next value is not boolean.
    script([](auto& s) { s.nextNotBool = true; });
    EXPECT_EQ(zr_writefilterlib_get_state(&c, &n), -1);
    EXPECT_EQ(last_error(), "could not retrieve next UWF Filter state");
    // A query that yields no object gives the same text, with code 0x1, as init on a machine
    // without a filter.
    script([](auto& s) { s.next = wmi::kNoMore; });
    EXPECT_EQ(zr_writefilterlib_get_state(&c, &n), -1);
    EXPECT_EQ(last_error(), "could not retrieve UWF Filter Object through query (error code = 0x1)");
}

TEST_F(UnifiedFilter, MethodFailuresAreReported) {
    installFilter();
    ASSERT_EQ(init(), 0);
    // A failed method execution and a failed fetch of the filter object before running Disable
    // each give their own text.
    script([](auto& s) { s.execMethod = wmi::kFailed; });
    EXPECT_EQ(zr_writefilterlib_enable(), -1);
    EXPECT_EQ(last_error(), "could not execute method (error code = 0x80041001)");
    script([](auto& s) { s.next = wmi::kFailed; });
    EXPECT_EQ(zr_writefilterlib_disable(), -1);
    EXPECT_EQ(
        last_error(),
        "could not retrieve UWF Filter object (error code = 0x80041001, while executing method 'Disable')");
    // The method ran but refused: its own result counts.
    wmi::reset_provider();
    FilterSimState s;
    s.failEnable = 5;
    platform::sim::write_filter_state(s);
    EXPECT_EQ(zr_writefilterlib_enable(), -1);
    EXPECT_EQ(last_error(), "could not execute method (error code = 0x5)");
    EXPECT_FALSE(platform::sim::read_filter_state()->next);
}

TEST_F(UnifiedFilter, CommitGoesToTheVolumeThatHoldsTheFile) {
    FilterSimState s;
    // D: is listed first, so the commit reaching C: shows the volume is picked by the file's drive
    // letter, not by order. The file name passed is the path below the volume.
    s.volumes = {"D:", "C:"};  // the job-store volume comes first
    installFilter(s);
    ASSERT_EQ(init(), 0);
    makeFile("Data/a.txt");
    ASSERT_EQ(zr_writefilterlib_commit_file("C:\\Data\\a.txt"), 0) << last_error();
    // The provider records each method call with its name, its file name argument and its target
    // object path.
    const auto calls = wmi::provider_stats().calls;
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, L"CommitFile");
    EXPECT_EQ(calls[0].fileName, L"\\Data\\a.txt");
    EXPECT_NE(calls[0].objectPath.find(L"DriveLetter=\"C:\""), std::wstring::npos);
    ASSERT_EQ(commits().size(), 1u);
    EXPECT_EQ(commits()[0].volume, "C:");
}

TEST_F(UnifiedFilter, CommitFailures) {
    FilterSimState s;
    s.volumes = {"C:"};
    installFilter(s);
    ASSERT_EQ(init(), 0);
    makeFile("Data/a.txt");
    const char* file = "C:\\Data\\a.txt";
    // Cases cover no volumes, no volume for the file's drive, a stuck provider, and each failing
    // step of building and running CommitFile. In the last case the method runs and the provider
    // refuses a missing file.
    const struct {
        std::function<void(wmi::ProviderScript&)> edit;
        std::vector<std::string> volumes;
        const char* path;
        std::string text;
    } cases[] = {
        {[](auto&) {}, {}, file, "no WMI UWF Volume object to be retrieved"},
        {[](auto&) {}, {"C:"}, "D:\\x.txt", "no WMI UWF Volume object to be retrieved for volume 'D:'"},
        {[](auto& s) { s.stuck = true; }, {"C:"}, file, "no WMI UWF Volume object to be retrieved"},
        {[](auto& s) { s.getObject = wmi::kNotFound; },
         {"C:"},
         file,
         "could not retrieve class 'UWF_Volume' (error code = 0x80041002)"},
        {[](auto& s) { s.getMethod = wmi::kInvalidMethod; },
         {"C:"},
         file,
         "could not retrieve the parameters of method 'CommitFile' (error code = 0x80041055)"},
        {[](auto& s) { s.spawnInstance = wmi::kFailed; },
         {"C:"},
         file,
         "could not create the parameters of method 'CommitFile' (error code = 0x80041001)"},
        {[](auto& s) { s.execMethod = wmi::kFailed; },
         {"C:"},
         file,
         "cannot commit file 'C:\\Data\\a.txt' (error code = 0x80041001)"},
        // The provider ran the method and refused: the file is not there.
        {[](auto&) {},
         {"C:"},
         "C:\\Data\\gone.txt",
         "cannot commit file 'C:\\Data\\gone.txt' (error code = 0x2)"},
    };
    for (const auto& c : cases) {
        // Each case resets the provider and writes its own volume list, so earlier cases leave
        // nothing behind. Every failure must still end without an unbounded wait.
        wmi::reset_provider();
        script(c.edit);
        FilterSimState st;
        st.volumes = c.volumes;
        platform::sim::write_filter_state(st);
        EXPECT_EQ(zr_writefilterlib_commit_file(c.path), -1) << c.text;
        EXPECT_EQ(last_error(), c.text);
        EXPECT_EQ(wmi::provider_stats().infiniteWaits, 0);
    }
    // No case, including the one the provider refused, reaches the commit log.
    EXPECT_TRUE(commits().empty());
}

}  // namespace
