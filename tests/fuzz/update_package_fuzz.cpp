// libFuzzer target for the readers of update files. The first input byte picks the reader
// (modulo 4), the rest is the file:
//   0 an update package (opened, checked and extracted into a scratch folder),
//   1 a firmware image compared with the one in use,
//   2 the "SHA256SUMS" manifest of an update folder, checked against two files,
//   3 the upgrade configuration file, read as an upgrader reads its section.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "frameworklib/app/zrf_app.h"
#include "frameworklib/app/zrf_update_package.h"
#include "tests/fuzz/fuzz_support.h"
#include "upgrade/configuration.h"
#include "upgrade/update_manifest.h"
#include "upgrade/upgradelib.h"

namespace {

struct World {
    std::filesystem::path dir = fuzz::ScratchFolder();
    std::filesystem::path out = dir / "out";
    std::filesystem::path update = dir / "update";
    int fd = ::memfd_create("update_package_fuzz", 0);
    std::string input = "/proc/self/fd/" + std::to_string(fd);
    World() {
        std::filesystem::create_directories(out);
        std::filesystem::create_directories(update);
        const uint8_t app[] = "program";
        fuzz::WriteFile(update / "app.exe", app, sizeof app);
        fuzz::WriteFile(update / "readme.txt", app, 3);
        fuzz::InFolder here(dir);
        if (fd < 0) std::abort();
    }
    bool SetInput(const uint8_t* data, size_t size) const {
        return ::ftruncate(fd, 0) == 0 && ::pwrite(fd, data, size, 0) == static_cast<ssize_t>(size);
    }
};

constexpr const char* kDefaults = R"({
  "fuzz_upgrade": {
    "install_path": "C:\\Program Files\\Varnolt",
    "update_path": "D:\\Updates",
    "files_to_update": ["app.exe", "readme.txt"]
  }
})";

void Package(const World& world) {
    ZRFupdatePackage package;
    if (!package.Open(world.input.c_str())) return;
    for (int i = 0; i < package.EntryCount(); ++i) {
        const ZRFupdatePackage::Entry& e = package.GetEntry(i);
        (void)ZRFupdatePackage::SafePath(e.path);
    }
    package.SetTargetFolder(world.out.string().c_str());
    package.ExtractAll(false);
    (void)package.AnyRequiredMissing();
    package.Close();
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(world.out, ec))
        std::filesystem::remove_all(entry.path(), ec);
}

void Image(const World& world) {
    uint8_t current[64] = {};
    current[56] = 5;  // version 5 in use
    (void)ZRFapp::IsNewerImage(current, world.input.c_str());
}

void Manifest(const World& world, const uint8_t* data, size_t size) {
    fuzz::WriteFile(world.update / zr::upgradelib::kUpdateManifestName, data, size);
    try {
        zr::upgradelib::verifyUpdateManifest(world.update.string(), {"app.exe", "readme.txt"});
    } catch (const zr::upgradelib::UpgradeLibException&) {
    }
}

void Configuration(const World& world, const uint8_t* data, size_t size) {
    fuzz::WriteFile(world.dir / zr::upgradelib::configuration::kFileName, data, size);
    try {
        zr::upgradelib::configuration::Section section(kDefaults);
        (void)section.value("fuzz_upgrade.install_path", "empty: ");
        (void)section.value("fuzz_upgrade.update_path", "empty: ");
        const auto files = section.values("fuzz_upgrade.files_to_update", "empty: ");
        section.requireContainedNames(files, "entry");
    } catch (const zr::upgradelib::UpgradeLibException&) {
    } catch (const std::runtime_error&) {
        // The JSON reader's own errors.
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const World world;
    unsigned reader = 0;
    if (!fuzz::TakeSelector(data, size, 4, &reader)) return 0;
    // The upgrade configuration is read from the working folder.
    fuzz::InFolder here(world.dir);
    switch (reader) {
        case 0:
            if (world.SetInput(data, size)) Package(world);
            break;
        case 1:
            if (world.SetInput(data, size)) Image(world);
            break;
        case 2: Manifest(world, data, size); break;
        default: Configuration(world, data, size); break;
    }
    return 0;
}
