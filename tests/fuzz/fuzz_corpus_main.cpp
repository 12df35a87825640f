// Runs the fuzz targets' seed corpora as a regression test in normal builds: every target is
// compiled in under its own entry name; the arguments name the target and its corpus folder,
// and every file in the folder is passed to the target once.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// fuzz_targets.inc (generated) holds one FUZZ_TARGET(name) per target.
#define FUZZ_TARGET(name) extern "C" int FuzzOne_##name(const uint8_t*, size_t);
#include "fuzz_targets.inc"
#undef FUZZ_TARGET

namespace {

struct Target {
    const char* name;
    int (*run)(const uint8_t*, size_t);
};

#define FUZZ_TARGET(name) {#name, FuzzOne_##name},
const Target kTargets[] = {
#include "fuzz_targets.inc"
};
#undef FUZZ_TARGET

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s TARGET CORPUS_FOLDER\n", argv[0]);
        return 2;
    }
    const Target* target = nullptr;
    for (const Target& t : kTargets)
        if (std::strcmp(t.name, argv[1]) == 0) target = &t;
    if (!target) {
        std::fprintf(stderr, "fuzz_corpus: no target \"%s\"\n", argv[1]);
        return 2;
    }
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(argv[2], ec))
        if (entry.is_regular_file()) files.push_back(entry.path());
    if (ec || files.empty()) {
        std::fprintf(stderr, "fuzz_corpus: no seeds in \"%s\": %s\n", argv[2],
                     ec ? ec.message().c_str() : "folder empty");
        return 2;
    }
    std::sort(files.begin(), files.end());
    for (const auto& path : files) {
        std::ifstream in(path, std::ios::binary);
        const std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
        std::printf("%s\n", path.filename().c_str());
        std::fflush(stdout);
        target->run(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
    std::printf("%zu seeds passed\n", files.size());
    return 0;
}
