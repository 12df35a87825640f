// Entry of the varnolt executable: the print server's application object runs the program
// through the framework (start-up, panel, boot thread, shut-down).
#include "frameworklib/app/zrf_app.h"
#include "printserver/app/vn_app.h"

namespace {
VNapp theApplication;  // the one application object of the program
}

int main(int argc, char** argv) {
    return ZRFappEntry(argc, argv);
}
