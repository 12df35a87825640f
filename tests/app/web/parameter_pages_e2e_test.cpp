// The parameter and backup pages of the running print server over loopback: the parameter list,
// changing a parameter, downloading a backup and restoring it through the two forms.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>

#include "frameworklib/app/zrf_backup.h"
#include "frameworklib/log/zrf_log.h"
#include "frameworklib/parameters/zrf_parm.h"
#include "web_fixture.h"

namespace {

using webtest::WebServerTest;

constexpr const char* kParm = "Settings.Printing.ImagePreload";

// A backup made by hand: a "[TITLE]" marker, then one entry per (path, content).
std::string HandMade(const std::vector<std::pair<std::string, std::string>>& files) {
    std::vector<std::pair<std::string, std::string>> entries = {{"[TITLE]", ""}};
    entries.insert(entries.end(), files.begin(), files.end());
    std::string raw;
    for (const auto& f : files) raw += f.second;
    uLongf packed = compressBound(raw.size());
    std::string data(packed, '\0');
    compress2(reinterpret_cast<Bytef*>(data.data()), &packed, reinterpret_cast<const Bytef*>(raw.data()),
              raw.size(), 9);
    data.resize(packed);
    auto put = [](std::string& to, size_t at, int32_t v, int width) {
        for (int i = 0; i < width; ++i)
            to[at + i] = static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xFF);
    };
    std::string out(48 + 88 * (entries.size() + 1), '\0');
    put(out, 0, 100, 2);
    put(out, 2, static_cast<int32_t>(entries.size()), 2);
    std::memcpy(&out[4], "hand made", 9);
    put(out, 40, static_cast<int32_t>(raw.size()), 4);
    put(out, 44, static_cast<int32_t>(packed), 4);
    for (size_t i = 0; i < entries.size(); ++i) {
        const size_t at = 48 + 88 * i;
        std::memcpy(&out[at], entries[i].first.data(), entries[i].first.size());
        std::memcpy(&out[at + 36], entries[i].first.data(), std::min<size_t>(entries[i].first.size(), 43));
        put(out, at + 84, static_cast<int32_t>(entries[i].second.size()), 4);
    }
    return out + data;
}

// The log lines written since the count `from`.
std::string LogSince(uint64_t from) {
    ZRFlog* log = ZRFlog::Instance();
    std::string text;
    ZRFlogEntry entry;
    for (uint64_t w = from; w < log->WriteCount(); ++w)
        if (log->GetEntry(w, &entry)) text += std::string(entry.text) + "\n";
    return text;
}

std::string Multipart(const std::string& data) {
    return "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"b.zrfbk\"\r\n"
           "Content-Type: application/octet-stream\r\n\r\n" +
           data + "\r\n--XyZ--\r\n";
}

class ParameterPages : public WebServerTest {
  protected:
    httptest::Response Upload(const std::string& backup, const std::string& credentials = "boss:bosspw") {
        return Post("/varnolt/restore_selection", "multipart/form-data; boundary=XyZ", Multipart(backup),
                    credentials);
    }
    httptest::Response Restore(const std::string& form, const std::string& credentials = "boss:bosspw") {
        return Post("/varnolt/restore", "application/x-www-form-urlencoded", form, credentials);
    }
    static std::string StoredName(const std::string& page) {
        std::smatch m;
        return std::regex_search(page, m, std::regex("name=\"restore_path\" value=\"([0-9]+\\.bkfile)\""))
                   ? m[1].str()
                   : "";
    }
    // A backup downloaded from the pages, and the entry index of the parameter's file in it.
    std::string Download(int* settings) {
        const httptest::Response r = Get("/varnolt/Backup-machine.zrfbk");
        std::unique_ptr<ZRFbackup> read(
            ZRFapp::ReadBackupData(reinterpret_cast<const uint8_t*>(r.body.data()), r.body.size(), nullptr));
        *settings = -1;
        for (size_t i = 0; read && i < read->entries.size(); ++i)
            if (ZRFbackupText(read->entries[i].path, 36) == "Settings.par") *settings = static_cast<int>(i);
        return r.body;
    }
    void SetAndSave(const char* value) {
        ASSERT_TRUE(ZRFparm::Find(kParm)->SetText(value, true));
        ASSERT_TRUE(ZRFparm::Save(true));
        ASSERT_EQ(ZRFparm::ReadFromFile(kParm), value);
    }
};

TEST_F(ParameterPages, ListAndChangeAParameter) {
    httptest::Response r = Get("/varnolt/json/parms");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("content-type"), "application/json");
    EXPECT_EQ(r.body.rfind("{\r\n\r\n  \"parms\": [", 0), 0u) << r.body.substr(0, 40);
    EXPECT_EQ(r.body.substr(r.body.size() - 8), "\r\n  ]\r\n}");
    EXPECT_NE(r.body.find("\"paramKey\": \"Settings.Printing.ImagePreload\""), std::string::npos);

    ASSERT_EQ(app_->AddUser(1, "chief", "chiefpw", "chiefpw", 4), 0);
    const std::string set = std::string("/varnolt/set_parm?") + kParm + "=300";
    EXPECT_EQ(Get(set).status, 401);
    EXPECT_EQ(Get(set, "boss:bosspw").status, 401);  // below the level
    // Credentials alone, as a browser sends them with another site's <img>, change nothing.
    EXPECT_EQ(httptest::Get(port_, set, httptest::Basic("chief:chiefpw")).status, 401);
    EXPECT_NE(ZRFparm::Find(kParm)->Value(), 300);
    r = Get(set, "chief:chiefpw");
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("\"value\": 300,"), std::string::npos) << r.body;
    EXPECT_EQ(ZRFparm::Find(kParm)->Value(), 300);
    // A rejected text leaves the value.
    r = Get(std::string("/varnolt/set_parm?") + kParm + "=99999", "chief:chiefpw");
    EXPECT_EQ(ZRFparm::Find(kParm)->Value(), 300);
    EXPECT_EQ(Get("/varnolt/set_parm?", "chief:chiefpw").status, 404);
    // A name the program has no parameter for changes nothing and is answered as not found.
    for (const auto& [name, said] : {std::pair{"Settings.Layout.Nope", "no parameter Settings.Layout.Nope"},
                                     std::pair{"a<b>", "no parameter a&lt;b&gt;"}}) {
        const uint64_t from = ZRFlog::Instance()->WriteCount();
        r = Get(std::string("/varnolt/set_parm?") + name + "=1", "chief:chiefpw");
        EXPECT_EQ(r.status, 404) << name;
        EXPECT_NE(r.body.find(said), std::string::npos) << r.body;
        EXPECT_EQ(LogSince(from).find("changed"), std::string::npos) << LogSince(from);
    }
}

TEST_F(ParameterPages, BackupDownloadedAndRestoredThroughTheForms) {
    SetAndSave("100");
    httptest::Response r = Get("/varnolt/json/backupname");
    EXPECT_NE(r.body.find("\"extension\": \".zrfbk\""), std::string::npos) << r.body;
    r = Get("/varnolt/Backup-machine.zrfbk");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("content-type"), "application/octet-stream");
    const std::string backup = r.body;
    std::unique_ptr<ZRFbackup> read(
        ZRFapp::ReadBackupData(reinterpret_cast<const uint8_t*>(backup.data()), backup.size(), nullptr));
    ASSERT_TRUE(read);
    int settings = -1;
    for (size_t i = 0; i < read->entries.size(); ++i)
        if (ZRFbackupText(read->entries[i].path, 36) == "Settings.par") settings = static_cast<int>(i);
    ASSERT_GE(settings, 0);

    SetAndSave("300");
    // Restoring is for administrators.
    EXPECT_EQ(Upload(backup, "").status, 401);
    EXPECT_EQ(Upload(backup, "op:oppw").status, 401);
    EXPECT_EQ(Restore("restore_path=1.bkfile", "op:oppw").status, 401);

    // Step 1 lists the sections; no section chosen restores nothing (and still restarts).
    r = Upload(backup);
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("Restore from backup: "), std::string::npos);
    EXPECT_NE(r.body.find("name=\"section_1\" value=\"" + std::to_string(settings) + "\">&nbsp;Settings<br>"),
              std::string::npos)
        << r.body;
    std::string stored = StoredName(r.body);
    ASSERT_FALSE(stored.empty());
    EXPECT_TRUE(std::filesystem::exists(stored));
    r = Restore("restore_path=" + stored + "&section_1=-1&section_1=99999");
    EXPECT_NE(r.body.find("Restore completed succesfully."), std::string::npos) << r.body;
    EXPECT_EQ(webtest::LastEndCode(), 7);
    EXPECT_EQ(VNapp::MapEndCode(7), 3);  // the program restarts
    EXPECT_FALSE(std::filesystem::exists(stored));
    EXPECT_EQ(ZRFparm::ReadFromFile(kParm), "300");

    // The chosen section comes back.
    stored = StoredName(Upload(backup).body);
    ASSERT_FALSE(stored.empty());
    r = Restore("restore_path=" + stored + "&section_1=" + std::to_string(settings));
    EXPECT_NE(r.body.find("Restore completed succesfully."), std::string::npos);
    EXPECT_EQ(ZRFparm::ReadFromFile(kParm), "100");
    EXPECT_FALSE(std::filesystem::exists(stored));

    // A form can neither restore from nor delete a file of its choosing, nor repeat a restore.
    SetAndSave("300");
    for (const std::string& named : {stored, std::string("Settings.par"), std::string("../x.bkfile")}) {
        r = Restore("restore_path=" + named + "&section_1=" + std::to_string(settings));
        EXPECT_NE(r.body.find("Restore failed!"), std::string::npos) << named;
    }
    EXPECT_TRUE(std::filesystem::exists("Settings.par"));
    EXPECT_EQ(ZRFparm::ReadFromFile(kParm), "300");

    // An upload that is not a backup is not stored.
    r = Upload(backup.substr(0, backup.size() / 2));
    EXPECT_NE(r.body.find("Restore error!"), std::string::npos);
    EXPECT_TRUE(StoredName(r.body).empty());
    for (const auto& f : std::filesystem::directory_iterator("."))
        EXPECT_NE(f.path().extension(), ".bkfile") << f.path();
}

TEST_F(ParameterPages, ARestoreIsNotOverwrittenByAnUnsavedChange) {
    SetAndSave("100");
    int settings = -1;
    const std::string backup = Download(&settings);
    ASSERT_GE(settings, 0);
    // A change the saver has not written yet, then the restore at once.
    ASSERT_EQ(app_->AddUser(1, "chief", "chiefpw", "chiefpw", 4), 0);
    ASSERT_EQ(Get(std::string("/varnolt/set_parm?") + kParm + "=300", "chief:chiefpw").status, 200);
    const std::string stored = StoredName(Upload(backup).body);
    ASSERT_FALSE(stored.empty());
    const httptest::Response r = Restore("restore_path=" + stored + "&section_1=" + std::to_string(settings));
    EXPECT_NE(r.body.find("Restore completed succesfully."), std::string::npos) << r.body;
    EXPECT_EQ(ZRFparm::Find(kParm)->Value(), 100);
    // The save on the way out writes nothing old over the restored file.
    ZRFparm::Save(true);
    EXPECT_EQ(ZRFparm::ReadFromFile(kParm), "100");
}

TEST_F(ParameterPages, TwoUploadsAreStoredApartAndEachFormRestoresItsOwn) {
    int settings = -1;
    SetAndSave("100");
    const std::string first = Download(&settings);
    SetAndSave("300");
    const std::string second = Download(&settings);
    ASSERT_GE(settings, 0);
    SetAndSave("200");
    const std::string storedFirst = StoredName(Upload(first).body);
    const std::string storedSecond = StoredName(Upload(second).body);
    ASSERT_FALSE(storedFirst.empty());
    ASSERT_FALSE(storedSecond.empty());
    EXPECT_NE(storedFirst, storedSecond);
    for (const auto& [stored, value] : {std::pair{storedFirst, "100"}, std::pair{storedSecond, "300"}}) {
        const httptest::Response r =
            Restore("restore_path=" + stored + "&section_1=" + std::to_string(settings));
        EXPECT_NE(r.body.find("Restore completed succesfully."), std::string::npos) << r.body;
        EXPECT_EQ(ZRFparm::ReadFromFile(kParm), value);
        EXPECT_FALSE(std::filesystem::exists(stored));
    }
}

// A restore writes only what its user may change: below the access page's level, the switches
// that open the machine to others and the service password keep their values (in memory and in
// the files the next start reads), and the page says what was not restored. The level that may
// change them restores them.
TEST_F(ParameterPages, ARestoreChangesOnlyWhatItsUserMaySet) {
    ASSERT_EQ(app_->AddUser(1, "chief", "chiefpw", "chiefpw", 4), 0);
    const std::string backup = HandMade(
        {{"ZRF.par",
          "ZRF.AdminsLogoutTimer=20\nZRF.DisableHTTPAuthentication=1\nZRF.ServicePassword=guessed\n"},
         {"Settings.par", std::string(kParm) + "=100\nZRF.DisableXMLauthentication=0\n"}});
    const std::string all = "&section_1=1&section_1=2";

    std::string stored = StoredName(Upload(backup).body);
    ASSERT_FALSE(stored.empty());
    httptest::Response r = Restore("restore_path=" + stored + all);
    EXPECT_NE(r.body.find("Restore completed succesfully."), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("Not restored (needs a higher access level): ZRF.DisableHTTPAuthentication, "
                          "ZRF.ServicePassword, ZRF.DisableXMLauthentication"),
              std::string::npos)
        << r.body;
    // What the next start reads.
    ASSERT_TRUE(ZRFparm::Load());
    EXPECT_EQ(ZRFparm::ReadFromFile("ZRF.DisableHTTPAuthentication"), "0");
    EXPECT_EQ(ZRFparm::ReadFromFile("ZRF.ServicePassword"), "<date>");
    EXPECT_EQ(app_->DisableHttpAuthentication, 0);
    EXPECT_EQ(app_->DisableXmlAuthentication, 1);
    EXPECT_EQ(std::string(ZRFparm::Find("ZRF.ServicePassword")->GetText(false)), "<date>");
    EXPECT_EQ(ZRFparm::Find("ZRF.AdminsLogoutTimer")->Value(), 20);
    EXPECT_EQ(ZRFparm::Find(kParm)->Value(), 100);
    EXPECT_EQ(Upload(backup, "").status, 401);  // the pages still ask who it is

    stored = StoredName(Upload(backup, "chief:chiefpw").body);
    ASSERT_FALSE(stored.empty());
    r = Restore("restore_path=" + stored + all, "chief:chiefpw");
    EXPECT_NE(r.body.find("Restore completed succesfully."), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("Not restored"), std::string::npos) << r.body;
    ASSERT_TRUE(ZRFparm::Load());
    EXPECT_EQ(app_->DisableHttpAuthentication, 1);
    EXPECT_EQ(app_->DisableXmlAuthentication, 0);
    EXPECT_EQ(ZRFparm::ReadFromFile("ZRF.ServicePassword"), "guessed");
}

// A backup's entry named in another letter case rewrites the file the drive map finds for it,
// and the parameters in memory take its values: the pending save does not write the old ones over.
TEST_F(ParameterPages, AnEntryInAnotherLetterCaseIsReadBack) {
    SetAndSave("300");
    ASSERT_EQ(app_->AddUser(1, "chief", "chiefpw", "chiefpw", 4), 0);
    ASSERT_EQ(Get(std::string("/varnolt/set_parm?") + kParm + "=200", "chief:chiefpw").status, 200);
    const std::string stored =
        StoredName(Upload(HandMade({{"settings.par", std::string(kParm) + "=100\n"}})).body);
    ASSERT_FALSE(stored.empty());
    const httptest::Response r = Restore("restore_path=" + stored + "&section_1=1");
    EXPECT_NE(r.body.find("Restore completed succesfully."), std::string::npos) << r.body;
    EXPECT_FALSE(std::filesystem::exists("settings.par"));  // the file there was rewritten
    EXPECT_EQ(ZRFparm::Find(kParm)->Value(), 100);
    ZRFparm::Save(true);
    EXPECT_EQ(ZRFparm::ReadFromFile(kParm), "100");
}

// The service password's rule is a setting of the highest administrators: listed, handed out in
// a backup and changed only with their credentials, and its value never logged. A refused value
// is logged as refused, not as a change.
TEST_F(ParameterPages, ServicePasswordSettingAndRefusedValues) {
    ASSERT_EQ(app_->AddUser(1, "chief", "chiefpw", "chiefpw", 4), 0);
    const char* kName = "\"paramKey\": \"ZRF.ServicePassword\"";
    EXPECT_EQ(Get("/varnolt/json/parms").body.find(kName), std::string::npos);
    EXPECT_EQ(Get("/varnolt/json/parms", "boss:bosspw").body.find(kName), std::string::npos);
    EXPECT_NE(Get("/varnolt/json/parms", "chief:chiefpw").body.find(kName), std::string::npos);

    const uint64_t from = ZRFlog::Instance()->WriteCount();
    ASSERT_EQ(Get("/varnolt/set_parm?ZRF.ServicePassword=fixed-pass-77", "chief:chiefpw").status, 200);
    EXPECT_EQ(std::string(ZRFparm::Find("ZRF.ServicePassword")->GetText(false)), "fixed-pass-77");
    ASSERT_TRUE(ZRFparm::Save(true));
    for (const auto& [credentials, shown] :
         {std::pair{"", false}, std::pair{"boss:bosspw", false}, std::pair{"chief:chiefpw", true}}) {
        const std::string body = Get("/varnolt/Backup-machine.zrfbk", credentials).body;
        std::unique_ptr<ZRFbackup> read(
            ZRFapp::ReadBackupData(reinterpret_cast<const uint8_t*>(body.data()), body.size(), nullptr));
        ASSERT_TRUE(read) << credentials;
        const std::string data(read->data.begin(), read->data.end());
        EXPECT_EQ(data.find("fixed-pass-77") != std::string::npos, shown) << credentials;
        EXPECT_NE(data.find("ZRF.DisableHTTPAuthentication=0"), std::string::npos) << credentials;
    }

    ASSERT_EQ(Get(std::string("/varnolt/set_parm?") + kParm + "=300", "chief:chiefpw").status, 200);
    ASSERT_EQ(Get(std::string("/varnolt/set_parm?") + kParm + "=99999", "chief:chiefpw").status, 200);
    const std::string log = LogSince(from);
    EXPECT_EQ(log.find("fixed-pass-77"), std::string::npos) << log;
    EXPECT_NE(log.find("ZRF.ServicePassword changed\n"), std::string::npos) << log;
    EXPECT_NE(log.find(std::string(kParm) + " changed from "), std::string::npos) << log;
    EXPECT_EQ(log.find("to 99999"), std::string::npos) << log;
    EXPECT_NE(log.find(std::string(kParm) + " not changed from 300 (value refused)"), std::string::npos)
        << log;
}

}  // namespace
