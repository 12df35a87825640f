// libFuzzer target for the parameter-backup reader: each input is an uploaded backup as the
// restore page receives it. A backup that reads is also walked as a restore would, against a
// selection of nothing, so the data positions are exercised without writing files.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "frameworklib/app/zrf_app.h"
#include "frameworklib/app/zrf_backup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string message;
    std::unique_ptr<ZRFbackup> backup(ZRFapp::ReadBackupData(data, size, &message));
    if (backup) {
        static const std::vector<char> nothing(ZRFbackup::kMaxEntries, 0);
        (void)ZRFapp::RestoreBackupData(backup.get(), nothing.data());
        (void)ZRFapp::BackupSize(backup.get());
    }
    return 0;
}
