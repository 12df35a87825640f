// The framework's RestoreBackup hook. Reading and writing parameter backups comes with the
// backup files' own code; until then no backup can be restored.
#include "frameworklib/app/zrf_app.h"

bool ZRFapp::RestoreBackup(const char* /*path*/, const char* /*selection*/, std::string* message) {
    if (message != nullptr) *message = "<Backup file not found>";
    return false;
}
