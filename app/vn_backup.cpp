// The print server's parameter backup: one section with the file of every parameter group.
#include <cstdio>
#include <vector>

#include "app/vn_app.h"
#include "frameworklib/app/zrf_backup.h"
#include "frameworklib/parameters/zrf_parm.h"

ZRFbackup* VNapp::MakeBackup() {
    std::vector<ZRFbackupEntry> items;
    ZRFbackupEntry title;
    std::snprintf(title.path, sizeof title.path, "[TITLE]");
    std::snprintf(title.title, sizeof title.title, "Parameters");
    items.push_back(title);
    // Unsaved changes go to their files first, so the backup holds what the pages show.
    (void)ZRFparm::Save(false);
    for (const ZRFparmGroup& g : ZRFparm::Groups()) {
        ZRFbackupEntry e;
        std::snprintf(e.path, sizeof e.path, "%s", g.fileName);
        std::string group = g.fileName;
        if (group.size() > 4 && group.compare(group.size() - 4, 4, ".par") == 0)
            group.resize(group.size() - 4);
        std::snprintf(e.title, sizeof e.title, "%s", group.c_str());
        items.push_back(e);
    }
    items.emplace_back();  // the empty path ends the list
    char name[64] = {}, extension[16] = {};
    GetBackupName(name, extension);
    return WriteBackup(name, items.data());
}
