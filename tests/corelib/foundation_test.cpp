/*
 * Exercises the corelib foundation types in turn: zr::Exception and its recorded place of throw,
 * the status convention of zr::Result, ScopeGuard on exit and on misuse, zr::Object allocation on
 * the C heap, and both Singleton forms. The tests share nothing but the static counters and flags
 * declared on their helper types.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "corelib/exception.h"
#include "corelib/object.h"
#include "corelib/result.h"
#include "corelib/scope_guard.h"
#include "corelib/singleton.h"

namespace {

TEST(Exception, CarriesPlaceOfThrowAndCopies) {
    int line = 0;
    try {
        // The throw macro stands on the next line, so its recorded line is one more than this one.
        line = __LINE__ + 1;
        ZR_THROW("text initialization failed");
    } catch (const zr::Exception& e) {
        EXPECT_STREQ(e.what(), "text initialization failed");
        EXPECT_EQ(e.line(), line);
        EXPECT_NE(e.file().find("foundation_test.cpp"), std::string::npos);
        EXPECT_NE(e.function().find("TestBody"), std::string::npos);
        zr::Exception copy = e;
        EXPECT_EQ(copy.message(), e.message());
        EXPECT_EQ(copy.file(), e.file());
        EXPECT_EQ(copy.line(), e.line());
        EXPECT_EQ(copy.function(), e.function());
        // Null file and function pointers are accepted here; assignment from e then replaces every
        // field.
        zr::Exception other("x", nullptr, 1, nullptr);
        other = e;
        EXPECT_EQ(other.function(), e.function());
        other.assign("y", "f", 7, "g");
        EXPECT_STREQ(other.what(), "y");
        EXPECT_EQ(other.line(), 7);
    }
}

TEST(Result, SuccessAndFailure) {
    auto ok = zr::Result<zr::DWORD>::success(4);
    // Success gives status 0 with no message; failure gives status 1 with its text.
    EXPECT_EQ(ok.status, 0);
    EXPECT_TRUE(ok.message().empty());
    auto bad = zr::Result<bool>::failure(false, "why");
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.message(), "why");
}

TEST(ScopeGuard, RunsWhenTheScopeIsLeftByAnException) {
    int* victim = new int(5);
    bool deleted = false;
    try {
        zr::ScopeGuard guard([&] {
            delete victim;
            deleted = true;
        });
        throw std::runtime_error("leave");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(deleted);
}

TEST(ScopeGuardDeathTest, EmptyOrThrowingFunctionEndsTheProcess) {
    // A guard holding an empty function, or one whose function throws, ends the process.
    EXPECT_DEATH({ zr::ScopeGuard g{std::function<void()>()}; }, "");
    EXPECT_DEATH({ zr::ScopeGuard g([] { throw 1; }); }, "");
}

struct Tracked : zr::Object {
    static inline int alive = 0;
    Tracked() { ++alive; }
    ~Tracked() override { --alive; }
    char payload[40] = {};
};

TEST(Object, LivesOnTheCHeap) {
    Tracked* t = new Tracked();
    EXPECT_EQ(Tracked::alive, 1);
    zr::Object* base = t;
    delete base;  // virtual destructor, freed with free
    EXPECT_EQ(Tracked::alive, 0);

    // Memory from make_malloced goes back through deleter_t, which the shared_ptr calls on reset.
    std::shared_ptr<Tracked> shared(zr::memory::make_malloced<Tracked>(), zr::memory::deleter_t());
    EXPECT_EQ(Tracked::alive, 1);
    shared.reset();
    EXPECT_EQ(Tracked::alive, 0);
}

class Dyn : public zr::Singleton<Dyn>::Dynamic, public zr::Object {
  public:
    static inline bool sawSelfDuringConstruction = false;
    static inline bool registeredDuringDestruction = false;

  protected:
    // These flags record whether instance() already names the object inside its constructor and
    // still does inside its destructor.
    Dyn() { sawSelfDuringConstruction = instance() == this; }
    ~Dyn() override { registeredDuringDestruction = instance() == this; }
};

TEST(Singleton, DynamicIsRegisteredForItsWholeLife) {
    EXPECT_FALSE(Dyn::exists());
    // Creating the accessor constructs and registers Dyn; the accessor itself is not kept.
    zr::memory::make_malloced<zr::Singleton<Dyn>::DynamicAccessor>();
    EXPECT_TRUE(Dyn::exists());
    EXPECT_TRUE(Dyn::sawSelfDuringConstruction);
    Dyn::destroy();
    EXPECT_TRUE(Dyn::registeredDuringDestruction);
    EXPECT_FALSE(Dyn::exists());
    EXPECT_EQ(Dyn::instance(), nullptr);
    Dyn::destroy();  // nothing registered: nothing happens
}

class Once : public zr::Singleton<Once>::Static<1> {
  public:
    static inline std::atomic<int> created{0};

  protected:
    Once() { ++created; }
};

TEST(Singleton, StaticIsCreatedOnceUnderConcurrentFirstAccess) {
    std::vector<std::thread> threads;
    std::vector<Once*> seen(8);
    // Eight threads race to make the first instance() call, each storing the address it got.
    for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = &Once::instance(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(Once::created.load(), 1);
    for (auto* p : seen) EXPECT_EQ(p, seen[0]);
}

}  // namespace
