// The C entry's lifecycle: init of each generation and of unknown ones, a second init, missing
// libraries and procedures, cleanup, calls outside the initialised state, and the release.
#include <dlfcn.h>

#include "canopen/cop_lib_exception.h"
#include "coplib_fixture.h"

using namespace coptest;

namespace {

constexpr const char* kNotInitialized = "bad api call (coplib library not initialized)";
constexpr const char* kNoImplementation = "bad api call (coplib no implementation instance)";

TEST_F(Coplib, EachGenerationLoadsItsLibraryAndCleanupUnloadsIt) {
    for (int gen : {4, 5, 6}) {
        SCOPED_TRACE(gen);
        const char* name = "untouched";
        ASSERT_EQ(init(gen, &name), 0) << last_text();
        EXPECT_STREQ(name, dll_name(gen));
        {
            SimControl sim(gen);
            EXPECT_EQ(sim.generation(), gen);
        }
        EXPECT_TRUE(vendor_loaded(vendor_folder(), gen));
        EXPECT_EQ(zrCoplibCleanup(), 0);
        EXPECT_FALSE(vendor_loaded(vendor_folder(), gen));
        // Cleanup of an empty slot is no error.
        EXPECT_EQ(zrCoplibCleanup(), 0);
    }
    EXPECT_TRUE(messages().empty());
}

TEST_F(Coplib, UnknownGenerationGivesAnInstanceWithoutImplementation) {
    const zrCoplibConfig seven{7, &log_callback};
    const zrCoplibConfig zero{0, &log_callback};
    const zrCoplibConfig three{3, &log_callback};
    for (const zrCoplibConfig* config :
         {&seven, &zero, &three, static_cast<const zrCoplibConfig*>(nullptr)}) {
        SCOPED_TRACE(config ? config->generation : -1);
        const char* name = "untouched";
        ASSERT_EQ(zrCoplibInit(config, &name), 0);
        EXPECT_STREQ(name, "untouched");
        clear_messages();
        uint16_t handle = 0;
        CopBoard board = board_record(&handle);
        EXPECT_EQ(zrCoplibInitBoard(&board), -1);
        // The null config keeps the callback stored by the call before.
        EXPECT_EQ(messages(), (std::vector<Message>{{kNoImplementation, 1}}));
        // Cleanup fails, yet leaves the library uninitialised.
        EXPECT_EQ(zrCoplibCleanup(), -1);
        EXPECT_EQ(last_text(), kNoImplementation);
        EXPECT_EQ(zrCoplibCleanup(), 0);
    }
}

TEST_F(Coplib, SecondInitFailsAndLeavesTheFirstInForce) {
    ASSERT_EQ(init(5), 0);
    const zrCoplibConfig other{6, nullptr};
    const char* name = "untouched";
    EXPECT_EQ(zrCoplibInit(&other, &name), -1);
    EXPECT_STREQ(name, "untouched");
    // The first configuration, callback included, is still the one in force.
    EXPECT_EQ(messages(),
              (std::vector<Message>{{"bad api call (called zrCoplibInit function more than once)", 1}}));
    SimControl sim(5);
    uint16_t handle = 0;
    CopBoard board = board_record(&handle);
    EXPECT_EQ(zrCoplibInitBoard(&board), 0);
    EXPECT_EQ(handle, SIMCOP_BOARD_HANDLE);
    EXPECT_FALSE(vendor_loaded(vendor_folder(), 6));
}

TEST_F(Coplib, MissingLibraryOrProcedureLeavesTheLibraryUninitialised) {
    const struct {
        std::string folder;
        int gen;
        int32_t result;
        std::string text;
        const char* name;  // what libraryName holds afterwards
    } cases[] = {
        {"", 5, -2, "cannot load library 'XatCOP50-64.dll'", "untouched"},
        // A relative folder could be anywhere: it counts as none.
        {"tools/sim-cop/vendor", 4, -2, "cannot load library 'cop40un6.dll'", "untouched"},
        {noproc_folder(), 4, -2, "cannot load library 'cop40un6.dll'", "untouched"},
        {noproc_folder(), 6, -1, "cannot find procedure 'COP_GetStatus' in library 'XatCOP60-64.dll'",
         "XatCOP60-64.dll"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " from '" + c.folder + "'");
        use_vendor_folder(c.folder);
        clear_messages();
        const char* name = "untouched";
        EXPECT_EQ(init(c.gen, &name), c.result);
        EXPECT_EQ(messages(), (std::vector<Message>{{c.text, 1}}));
        EXPECT_STREQ(name, c.name);
        EXPECT_FALSE(vendor_loaded(noproc_folder(), 6));
        // Nothing stayed in the slot: operations are refused, a new init is allowed.
        uint16_t handle = 0;
        CopBoard board = board_record(&handle);
        EXPECT_EQ(zrCoplibInitBoard(&board), -1);
        EXPECT_EQ(last_text(), kNotInitialized);
        use_vendor_folder(vendor_folder());
        ASSERT_EQ(init(c.gen), 0);
        EXPECT_EQ(zrCoplibCleanup(), 0);
    }
}

TEST_F(Coplib, OperationsAfterCleanupAreRefusedWithTheStoredCallback) {
    ASSERT_EQ(init(6), 0);
    ASSERT_EQ(zrCoplibCleanup(), 0);
    uint16_t handle = 0, ms = 400;
    uint8_t id = 1, pdoNumber = 1;
    CopBoard board = board_record(&handle);
    CopNode node{&id, 0, 0, 0, nullptr, 0};
    CopPDO pdo{&pdoNumber, 0, 0, 8, 0, nullptr, 0, nullptr, 0};
    CopStatus status{0, 0};
    const int32_t results[] = {zrCoplibInitBoard(&board),      zrCoplibSetSDOTimeOut(&board, &ms),
                               zrCoplibAddNode(&board, &node), zrCoplibWritePDO(&board, &node, &pdo),
                               zrCoplibReleaseBoard(&board),   zrCoplibGetStatus(&board, &status)};
    for (int32_t r : results) EXPECT_EQ(r, -1);
    EXPECT_EQ(messages(), std::vector<Message>(std::size(results), Message{kNotInitialized, 1}));
}

// A failed release is reported, yet the board counts as released: the result is 0.
TEST_F(Coplib, ReleaseBoardReportsAFailedReleaseAndReturnsZero) {
    for (int gen : {4, 5, 6}) {
        SCOPED_TRACE(gen);
        ASSERT_EQ(init(gen), 0);
        SimControl sim(gen);
        uint16_t handle = 0;
        CopBoard board = board_record(&handle);
        ASSERT_EQ(zrCoplibInitBoard(&board), 0);
        clear_messages();
        sim.scriptResult("COP_ReleaseBoard", 5, 1);
        EXPECT_EQ(zrCoplibReleaseBoard(&board), 0);
        EXPECT_EQ(messages(),
                  (std::vector<Message>{
                      {"COP_ReleaseBoard " + std::to_string(gen) + " failed with error code = 5", 1}}));
        EXPECT_EQ(zrCoplibReleaseBoard(&board), 0);
        EXPECT_EQ(sim.args("COP_ReleaseBoard"), (std::vector<uint64_t>{SIMCOP_BOARD_HANDLE}));
        // Released: the board handle is no longer valid, which is reported the same way.
        clear_messages();
        EXPECT_EQ(zrCoplibReleaseBoard(&board), 0);
        EXPECT_EQ(messages().size(), 1u);
        ASSERT_EQ(zrCoplibCleanup(), 0);
    }
}

// Opening the board needs the caller's storage in the third word of the generation (4:
// initWord2, 5 and 6: initWord3); the vendor refuses a null one and stores no handle.
TEST_F(Coplib, InitBoardNeedsTheStorageWordOfItsGeneration) {
    for (int gen : {4, 5, 6}) {
        SCOPED_TRACE(gen);
        ASSERT_EQ(init(gen), 0);
        SimControl sim(gen);
        uint16_t handle = 0;
        CopBoard board = board_record(&handle);
        (gen == 4 ? board.initWord2 : board.initWord3) = 0;
        EXPECT_EQ(zrCoplibInitBoard(&board), SIMCOP_ERR_PARAMETER);
        EXPECT_EQ(handle, 0);
        board = board_record(&handle);
        (gen == 4 ? board.initWord3 : board.initWord2) = 0;  // the other generations' word
        EXPECT_EQ(zrCoplibInitBoard(&board), 0);
        EXPECT_EQ(handle, SIMCOP_BOARD_HANDLE);
        ASSERT_EQ(zrCoplibCleanup(), 0);
    }
}

TEST(CoplibTexts, VersionLevelsAndSystemErrors) {
    EXPECT_STREQ(zrCoplibVersion(), "1.0.11");
    const char* names[] = {"Info", "Error", "Warning", "Debug"};
    for (int level = 0; level < 4; ++level) EXPECT_STREQ(zrCoplibLevelName(level), names[level]);
    EXPECT_STREQ(zrCoplibLevelName(4), "Unknown");
    EXPECT_STREQ(zrCoplibLevelName(-1), "Unknown");

    const struct {
        uint32_t number;
        const char* text;
    } errors[] = {
        {5, "system error 0x0005"}, {0x7e, "system error 0x007e"}, {0x8007000e, "system error 0x8007000e"}};
    for (const auto& e : errors) {
        try {
            throwWin32Error(e.number, -1);
            ADD_FAILURE() << "nothing thrown";
        } catch (const CopLibException& x) {
            const CopLibException copy = x;
            EXPECT_STREQ(copy.what(), e.text);
            EXPECT_EQ(copy.code(), -1);
        }
    }
}

}  // namespace
