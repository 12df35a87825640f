// libFuzzer target for the readers of the program's own files. The first input byte picks the
// file (modulo 8), the rest is its content:
//   0 a parameter group file ("<group>.par"), 1 the administrators' account file, 2 the users'
//   account file, 3 the keys file, 4 "Languages.csv", 5 a skin's "Fonts.txt", 6 a page's layout
//   override file (".pld"), 7 an image name for the skin's image loader (composition, size,
//   colour and offset parts).
// The files are read in a scratch folder, the working folder while an input runs.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "frameworklib/app/zrf_app.h"
#include "frameworklib/parameters/zrf_parm.h"
#include "frameworklib/ui/zrf_page.h"
#include "frameworklib/ui/zrf_skin.h"
#include "platform/gfx/image_io.h"
#include "printserver/print/print_keys.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// Parameters of every kind in one group, so that each value reader is reached.
struct Parameters {
    int32_t count = 0;
    uint8_t mode = 0;
    double speed = 0;
    float gain = 0;
    int16_t offset = 0;
    char name[64] = {};
    char address[64] = {};
    char date[64] = {};
    char time[64] = {};
    char choice[64] = {};
    static constexpr const char* kModes[] = {"Off", "On", "Auto", nullptr};
    static constexpr const char* kChoices[] = {"left", "right", nullptr};
    ZRFparm pCount{"Fuzz.Count", 0, 5, 1000, &count, 0};
    ZRFparm pMode{"Fuzz.Mode", 0, 0, 2, &mode, 0, kModes};
    ZRFparm pSpeed{"Fuzz.Speed", 0.1, 1, 10, &speed, 0, "%.2lf"};
    ZRFparm pGain{"Fuzz.Gain", -1, 0, 1, &gain, 0, "%.3f"};
    ZRFparm pOffset{"Fuzz.Offset", -500, 0, 500, &offset, 0};
    ZRFparm pName{"Fuzz.Name", "printer", name, 0, "", "<>"};
    ZRFparm pAddress{"Fuzz.Address", "192.168.1.10", address, 0, "%N"};
    ZRFparm pDate{"Fuzz.Date", "010124", date, 0, "%D"};
    ZRFparm pTime{"Fuzz.Time", "120000", time, 0, "%T"};
    ZRFparm pChoice{"Fuzz.Choice", "left", choice, 0, kChoices};
};

struct World {
    std::filesystem::path dir = fuzz::ScratchFolder();
    ZRFapp app;
    Parameters* parameters = new Parameters();  // registered for the whole run
    ZRFpage page;
    World() {
        fuzz::InFolder here(dir);
        // Nothing here changes a value behind the parameters' back: the saver has nothing to do.
        ZRFparm::SetSaverTiming({1 << 30, 1000});
        std::filesystem::create_directories("Skins/Default/Layout");
        platform::gfx::Bitmap dot(4, 4);
        if (!platform::gfx::save_png(dot, "dot.png")) std::abort();
        ZRFgetSkin().skinFolder = "Skins/Default";
        std::snprintf(page.name, sizeof page.name, "%s", "FuzzPage");
    }
};

void ParameterFile(World& world, const uint8_t* data, size_t size) {
    fuzz::WriteFile("Fuzz.par", data, size);
    ZRFparm::Load();
    for (ZRFparm* p : ZRFparm::Sorted()) (void)p->IsZero();
    (void)ZRFparm::ReadFromFile("Fuzz.Name");
    (void)ZRFparm::ReadFromFile("Fuzz.Speed");
}

void Accounts(World& world, const uint8_t* data, size_t size, bool admins) {
    fuzz::WriteFile("accounts.in", data, size);
    world.app.LoadUsers(admins ? "accounts.in" : nullptr, admins ? nullptr : "accounts.in");
    const int kind = admins ? 1 : 0;
    for (int i = 0; i < world.app.GetAccountCount(kind) && i < 64; ++i) {
        char name[64] = {};
        int level = 0;
        if (!world.app.GetAccount(kind, i, name, &level)) continue;
        (void)ZRFapp::AccessLevelName(level);
        (void)world.app.FindUser(name);
        char copy[64];
        std::memcpy(copy, name, sizeof copy);
        (void)world.app.CheckUser(copy, "password", true);
    }
}

void Keys(const uint8_t* data, size_t size) {
    fuzz::WriteFile("varnolt_keys.json", data, size);
    (void)PrintKeys::Load("varnolt_keys.json");
    (void)PrintKeys::HandshakeKey();
    (void)PrintKeys::PassThroughKey();
    PrintKeys::ResetToDefaults();
}

void Languages(World& world, const uint8_t* data, size_t size) {
    fuzz::WriteFile("Languages.csv", data, size);
    world.app.LoadLanguages("Languages.csv");
    std::vector<std::string> keys;
    for (const ZRFtranslationRow& row : world.app.Translations)
        if (keys.size() < 8) keys.push_back("<" + row.key + ">");
    keys.push_back("plain text");
    keys.push_back("<Missing key>");
    for (int i = 0; i < world.app.LanguageCount() && i < 8; ++i) {
        world.app.SetLanguage(i);
        for (const std::string& k : keys) {
            std::wstring out;
            (void)world.app.Translate(k.c_str(), &out);
        }
    }
    (void)ZRFapp::StripMarkers(std::string_view(reinterpret_cast<const char*>(data), size));
}

void Fonts(const uint8_t* data, size_t size) {
    ZRFparseFontsTxt(std::string(reinterpret_cast<const char*>(data), size));
    for (auto& font : ZRFgetSkin().fonts) font.reset();
}

void LayoutOverrides(World& world, const uint8_t* data, size_t size) {
    fuzz::WriteFile("Skins/Default/Layout/FuzzPage.pld", data, size);
    world.page.overrides.clear();
    world.page.LoadLayout();
    // What was read writes back as text that reads as the same overrides.
    const std::string text = ZRFformatOverrides(world.page.overrides);
    std::vector<ZRFlayoutOverride> again;
    if (!ZRFparseOverrides(text, &again) || again.size() != world.page.overrides.size()) std::abort();
    char a[] = "Start", b[] = "Stop", t[] = "Start";
    ZRFwidgetDef rows[3];
    rows[0].id = 1;
    rows[0].name = a;
    rows[0].text = t;
    rows[1].id = 2;
    rows[1].name = b;
    rows[1].text = t;
    world.page.ApplyOverrides(rows);
}

void ImageName(const uint8_t* data, size_t size) {
    std::string name(reinterpret_cast<const char*>(data), size);
    name = name.c_str();
    (void)ZRFloadImage(name, false, true);
    ZRFclearImageCache();
}

}  // namespace

// The font libraries keep process-wide caches.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libfreetype.so\nleak:libcairo.so\n";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World* world = new World();
    unsigned file = 0;
    if (!fuzz::TakeSelector(data, size, 8, &file)) return 0;
    fuzz::InFolder here(world->dir);
    switch (file) {
        case 0: ParameterFile(*world, data, size); break;
        case 1: Accounts(*world, data, size, true); break;
        case 2: Accounts(*world, data, size, false); break;
        case 3: Keys(data, size); break;
        case 4: Languages(*world, data, size); break;
        case 5: Fonts(data, size); break;
        case 6: LayoutOverrides(*world, data, size); break;
        default: ImageName(data, size); break;
    }
    return 0;
}
