// The library instance and a back-end used directly: what the C entry never reaches.
#include "canopen/cop_app.h"

#include "canopen/cop_backends.h"
#include "canopen/cop_lib_exception.h"
#include "coplib_fixture.h"

using namespace coptest;

namespace {

template <class Body>
std::pair<std::string, int32_t> thrown(Body&& body) {
    try {
        body();
    } catch (const CopLibException& e) {
        return {e.what(), e.code()};
    }
    return {"nothing thrown", 0};
}

TEST_F(Coplib, InstanceAndBackendRefuseWhatTheyCannotDo) {
    const std::pair<std::string, int32_t> noImplementation{"bad api call (coplib no implementation instance)",
                                                           -1};

    // Unknown generation: no implementation and no exception; cleanup refuses.
    CopApp none(3);
    none.init(nullptr);
    EXPECT_FALSE(none.hasImplementation());
    EXPECT_EQ(thrown([&] { none.cleanup(); }), noImplementation);

    // A loaded back-end refuses a second load and keeps its library.
    Cop5 cop;
    const char* name = nullptr;
    cop.load(&name);
    EXPECT_STREQ(name, "XatCOP50-64.dll");
    EXPECT_EQ(thrown([&] { cop.load(nullptr); }),
              (std::pair<std::string, int32_t>{"bad api call (cop5lib already initialized)", -1}));
    EXPECT_TRUE(vendor_loaded(vendor_folder(), 5));
    cop.unload();
    EXPECT_FALSE(vendor_loaded(vendor_folder(), 5));
    cop.unload();  // nothing loaded: nothing to do

    // Cleanup deletes the implementation: a second cleanup has none.
    CopApp app(6);
    app.init(nullptr);
    EXPECT_TRUE(app.hasImplementation());
    app.cleanup();
    EXPECT_FALSE(vendor_loaded(vendor_folder(), 6));
    EXPECT_EQ(thrown([&] { app.cleanup(); }), noImplementation);
    uint16_t handle = 0;
    CopBoard board{&handle, 0, 0, 0, 0, nullptr};
    EXPECT_EQ(thrown([&] { app.initBoard(&board); }), noImplementation);
}

}  // namespace
