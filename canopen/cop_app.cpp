#include "canopen/cop_app.h"

#include "canopen/cop_backends.h"
#include "canopen/cop_lib_exception.h"

namespace {

[[noreturn]] void no_implementation() {
    throw CopLibException("bad api call (coplib no implementation instance)", -1);
}

}  // namespace

// The back-end's destructor does not unload its vendor library, so a CopApp that is simply
// destroyed leaves it loaded (see the header).
void CopApp::init(const char** libraryName) {
    switch (generation_) {
        case 4:
            implementation_ = std::make_unique<Cop4>();
            break;
        case 5:
            implementation_ = std::make_unique<Cop5>();
            break;
        case 6:
            implementation_ = std::make_unique<Cop6>();
            break;
        default:
            return;
    }
    try {
        implementation_->load(libraryName);
    } catch (...) {
        cleanup();
        throw;
    }
}

void CopApp::cleanup() {
    if (!implementation_) no_implementation();
    // Deleted whatever unload does.
    std::unique_ptr<ICop> gone = std::move(implementation_);
    gone->unload();
}

ICop& CopApp::impl() {
    if (!implementation_) no_implementation();
    return *implementation_;
}
