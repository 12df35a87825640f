// Windows path texts of the filters: splitting into volume and rest, making paths absolute.
#include "writefilter/path_helpers.h"

#include <unistd.h>

#include "corelib/text/text.h"
#include "writefilter/write_filter_exception.h"
#include "writefilter_fixture.h"

using namespace zr::writefilter;
namespace fs = std::filesystem;

namespace {

// The volume is the drive letter with its colon, or the \\server\share prefix; the rest starts at
// the next backslash. A path with a single leading backslash has an empty volume. Anything without
// a full root throws WriteFilterException with code -1 and a text naming the path.
TEST(WriteFilterSplitPath, VolumeAndRest) {
    const struct {
        std::wstring path, volume, rest;
    } cases[] = {
        {L"C:\\Data\\a.txt", L"C:", L"\\Data\\a.txt"},
        {L"C:\\", L"C:", L"\\"},
        {L"\\\\server\\share\\dir\\f.txt", L"\\\\server\\share", L"\\dir\\f.txt"},
        {L"\\srv\\x", L"", L"\\srv\\x"},  // a Linux path outside the drives
    };
    for (const auto& c : cases) {
        const auto [volume, rest] = split_path(c.path);
        EXPECT_EQ(volume, c.volume) << to_utf8(c.path);
        EXPECT_EQ(rest, c.rest) << to_utf8(c.path);
    }
    for (const wchar_t* bad : {L"", L"a.txt", L"C:", L"C:a.txt", L"\\\\server", L"\\\\server\\share"}) {
        try {
            split_path(bad);
            ADD_FAILURE() << "no throw for " << to_utf8(bad);
        } catch (const WriteFilterException& e) {
            EXPECT_EQ(std::string(e.what()), "PathSkipRoot failed on path '" + to_utf8(bad) + "'");
            EXPECT_EQ(e.code(), -1);
        }
    }
}

class WriteFilterMakeAbsolute : public wftest::WriteFilterMachine {};

// Relative paths are joined to the current directory, and . and .. are collapsed without climbing
// above the volume root. A drive folder's Linux path maps to its letter, and any other Linux path
// maps to C:. Text that is too long throws.
TEST_F(WriteFilterMakeAbsolute, JoinsCollapsesAndMapsDrives) {
    fs::create_directories(driveC_ / "App");
    // The current directory is the App folder of the C: drive, so relative cases start from
    // C:\App.
    fs::current_path(driveC_ / "App");
    const struct {
        std::wstring in, out;
    } cases[] = {
        {L"Data/a.txt", L"C:\\App\\Data\\a.txt"},
        {L".\\Data\\..\\b.txt", L"C:\\App\\b.txt"},
        {L"..\\..\\..\\x", L"C:\\x"},  // never above the root
        {L"D:/jobs/x.data", L"D:\\jobs\\x.data"},
        {L"\\\\server\\share\\f", L"\\\\server\\share\\f"},
        {zr::text::utf8_to_wide((driveD_ / "jobs/y").string()), L"D:\\jobs\\y"},
        {L"/no/such/drive/z", L"C:\\no\\such\\drive\\z"},  // outside the drives: system volume
        {L"C:\\..\\x", L"C:\\x"},                          // ".." stays on its volume
        {L"D:/jobs/../../../y", L"D:\\y"},
        {L"\\\\server\\share\\..\\..\\f", L"\\\\server\\share\\f"},
    };
    for (const auto& c : cases) EXPECT_EQ(make_absolute(c.in), c.out) << to_utf8(c.in);
    EXPECT_THROW(make_absolute(std::wstring(300, L'a')), WriteFilterException);
}

}  // namespace
