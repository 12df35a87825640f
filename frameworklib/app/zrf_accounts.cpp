// Accounts and access levels: "admins.dat" and "users.dat", 64-byte records, no header.
//
// Locking: accountsMutex_ guards both tables. The panel's log-in, the HTTP server's
// authentication and the web access page run on different threads.
//
// Passwords: the 30 password bytes of a record hold an 8-byte random salt and the first 22
// bytes of PBKDF2-HMAC-SHA256(password, salt); the length byte keeps the password's length.
// The record layout is unchanged. ScrambleText (the program's fixed scramble) stays for the
// texts the panel derives from it.
#include <cryptopp/pwdbased.h>
#include <cryptopp/sha.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>

#include "frameworklib/app/zrf_app.h"
#include "frameworklib/app/zrf_app_internal.h"
#include "frameworklib/parameters/zrf_parm.h"
#include "frameworklib/system/zrf_sys.h"
#include "platform/os/file_owner.h"

namespace {

// SaveUsers writes to these bare names, so the files are read and written relative to the current
// working folder. ReadAccountFiles joins them to the current path when it reports a problem.
constexpr const char* kAdminsFile = "admins.dat";
constexpr const char* kUsersFile = "users.dat";
// ReadAccountFile stops after this many records, and AddUser refuses a table that already holds
// this many.
constexpr int kMaxAccounts = 32767;  // the count is an int16
constexpr size_t kSaltBytes = 8;
// The 30 password bytes minus the 8 salt bytes leave 22 bytes of derived key in each record.
constexpr size_t kHashBytes = sizeof(ZRFaccount::password) - kSaltBytes;
// CheckUser derives once for every record of both tables on each call, so a check costs this round
// count times the total number of accounts.
constexpr unsigned kHashRounds = 1000;  // every web request checks its credentials

// The program's fixed scramble: factor, divisor and table of its own.
constexpr int kScrambleFactor = 109;  // odd and divisor 1: one byte in, one distinct byte out
// With a divisor of 1, the division in ScrambleText leaves the product unchanged.
constexpr unsigned kScrambleDivisor = 1;
// ScrambleText picks an entry by position modulo 32, so characters 32 apart are combined with the
// same entry.
constexpr uint8_t kScrambleTable[32] = {0x5c, 0x1f, 0xa3, 0x72, 0xe8, 0x0d, 0x94, 0x3b, 0xc6, 0x27, 0x81,
                                        0xfe, 0x46, 0xb9, 0x60, 0x1a, 0xd3, 0x8e, 0x35, 0xca, 0x09, 0x77,
                                        0xe1, 0x4c, 0x98, 0x2f, 0xb4, 0x53, 0x0e, 0xad, 0x66, 0xf1};

// Counts every derivation, whether it sets or checks a password. ZRFappPasswordHashes reads it
// with relaxed ordering, so it serves only as a tally.
std::atomic<uint64_t> g_hashes{0};

// Writes kHashBytes bytes to out. The password is taken by the length given, not up to a
// terminator, so PasswordMatches can pass the length it counted once.
void HashPassword(const char* password, size_t length, const uint8_t* salt, uint8_t* out) {
    g_hashes.fetch_add(1, std::memory_order_relaxed);
    CryptoPP::PKCS5_PBKDF2_HMAC<CryptoPP::SHA256> kdf;
    kdf.DeriveKey(out, kHashBytes, 0, reinterpret_cast<const CryptoPP::byte*>(password), length, salt,
                  kSaltBytes, kHashRounds);
}

// The first 8 bytes get a fresh random salt, the next 22 the key derived with it, and length the
// character count. AddUser and SetPassword check PasswordFits first, so the count is at most 30
// and fits the int8_t.
void SetRecordPassword(ZRFaccount* account, const char* password) {
    size_t length = std::strlen(password);
    std::random_device random;
    // Each draw of std::random_device yields an unsigned int; only its low byte is kept.
    for (size_t i = 0; i < kSaltBytes; ++i) account->password[i] = static_cast<uint8_t>(random());
    HashPassword(password, length, account->password, account->password + kSaltBytes);
    account->length = static_cast<int8_t>(length);
}

// The same work for every record and every guess: the hash is always made and compared
// whole, the length only joins the result, so the time tells nothing of where a guess failed.
bool PasswordMatches(const ZRFaccount& account, const char* password, size_t length) {
    // The record's own salt is used, so one password gives different hashes in different records.
    uint8_t hash[kHashBytes];
    HashPassword(password, length, account.password, hash);
    // volatile makes every read and write of diff take place, so the loop always runs over all 22
    // bytes. A length mismatch starts diff at 1.
    volatile uint8_t diff = account.length != static_cast<int>(length) ? 1 : 0;
    // XORs each byte pair and ORs the result into diff. Any differing byte leaves diff non-zero.
    for (size_t i = 0; i < kHashBytes; ++i) diff = diff | (hash[i] ^ account.password[kSaltBytes + i]);
    return diff == 0;
}

// 31 characters plus the terminator fill the 32-byte name field. A null name counts as not
// fitting.
bool NameFits(const char* name) {
    return name != nullptr && std::strlen(name) <= ZRFaccount::kNameMax;
}
// Allows up to 30 characters, which the length byte then stores. A null password counts as not
// fitting.
bool PasswordFits(const char* password) {
    return password != nullptr && std::strlen(password) <= ZRFaccount::kPasswordMax;
}

// Compares at most the 32 bytes of the field. Parse and Serialize keep its last byte zero.
bool SameName(const ZRFaccount& a, const char* name) {
    return std::strncmp(a.name, name, sizeof(a.name)) == 0;
}

// Writes the table through a temporary file and a rename, so a failed or interrupted write
// leaves the previous file whole. The new file keeps the mode of the one it replaces (and its
// owner, where this process may give it).
bool WriteTable(const char* path, const std::vector<ZRFaccount>& table) {
    // The temporary file sits beside the target, so the rename replaces the target in one step.
    // Readers see either the old table or the new one.
    std::string temp = std::string(path) + ".tmp";
    // Only the owner reads the accounts, as the keys file.
    const int fd = platform::OpenNewTemporary(temp, 0600);
    if (fd < 0) return false;
    // On success fdopen owns the descriptor and fclose releases it. On failure the descriptor is
    // still open, hence the explicit close.
    std::FILE* f = ::fdopen(fd, "wb");
    if (f == nullptr) {
        ::close(fd);
        std::remove(temp.c_str());
        return false;
    }
    // A short write of any record marks failure, but the loop keeps going. The outcome is checked
    // once, before the rename.
    bool ok = true;
    uint8_t record[ZRFaccount::kSize];
    for (const ZRFaccount& a : table) {
        a.Serialize(record);
        if (std::fwrite(record, 1, sizeof(record), f) != sizeof(record)) ok = false;
    }
    // Flushes the stdio buffer, then fsyncs, so the data is on disk before the rename makes it the
    // live file. Otherwise a power loss could leave a short file under the real name.
    if (std::fflush(f) != 0 || fsync(fileno(f)) != 0) ok = false;
    if (ok && !platform::TakeOwnerAndModeOf(fileno(f), path, 0600, /*secret=*/true)) ok = false;
    if (std::fclose(f) != 0) ok = false;
    // Renames only after every write, the sync and the close have succeeded, so the old file stays
    // until a complete new one replaces it.
    if (ok && std::rename(temp.c_str(), path) != 0) ok = false;
    // On any failure only the temporary file is removed, and the previous table file is left as it
    // was.
    if (!ok) std::remove(temp.c_str());
    return ok;
}

}  // namespace

// Returns how many password derivations have run, counting both setting and checking.
uint64_t ZRFappPasswordHashes() {
    return g_hashes.load(std::memory_order_relaxed);
}

// Zeroing first means the bytes after the name's terminator are written as zeros. Setting out[31]
// keeps a terminator even when the in-memory name fills all 32 bytes.
void ZRFaccount::Serialize(uint8_t out[kSize]) const {
    std::memset(out, 0, kSize);
    std::memcpy(out, name, sizeof(name));
    out[31] = 0;
    std::memcpy(out + 32, password, sizeof(password));
    out[62] = static_cast<uint8_t>(length);
    out[63] = static_cast<uint8_t>(level);
}

// Mirrors Serialize. Forcing name[31] to zero keeps strncmp and snprintf inside the field whatever
// the file holds. length and level are taken as stored, without any range check.
ZRFaccount ZRFaccount::Parse(const uint8_t in[kSize]) {
    ZRFaccount a;
    std::memcpy(a.name, in, sizeof(a.name));
    a.name[31] = 0;
    std::memcpy(a.password, in + 32, sizeof(a.password));
    a.length = static_cast<int8_t>(in[62]);
    a.level = static_cast<int8_t>(in[63]);
    return a;
}

// The indexes follow ZRFaccessLevel. Level 0 and anything outside 0..5 both give the empty name.
const char* ZRFapp::AccessLevelName(int level) {
    static const char* const names[] = {"", "User", "PowerUser", "Admin", "ZR-Admin", "Developer"};
    return level >= 0 && level <= 5 ? names[level] : "";
}

// The timeout is read under the parameters' lock, then the login is checked under userMutex_. A
// setting below 1 counts as 1 minute. Example: a 10-minute setting and a login at second 1000 give
// 599 < 600 at second 1599, so the user stays. At second 1600 the user is logged out and the call
// returns true.
bool ZRFapp::ExpireLogin(int64_t now) {
    char name[sizeof UserName];
    // The log-out timer reads the setting only under the parameters' lock, which its writers
    // (set_parm, a restore, the panel) hold; never inside userMutex_, so the two are not nested.
    int setting = 0;
    {
        std::lock_guard<std::recursive_mutex> parms(ZRFparm::Mutex());
        setting = AdminsLogoutTimer;
    }
    int minutes = 0;
    {
        std::lock_guard<std::mutex> lock(userMutex_);
        // Nobody is logged in, so there is nothing to expire.
        if (UserLevel == 0) return false;
        minutes = std::max<int>(setting, 1);
        if (now - UserLoginTime < int64_t{minutes} * 60) return false;
        // The name is copied before it is cleared, so the log line after the lock can still name
        // the user.
        std::memcpy(name, UserName, sizeof name);
        UserName[0] = 0;
        UserLevel = 0;
        UserWebGranted = false;
        UserLoginTime = 0;
    }
    // Logs after userMutex_ is released, so the logger never runs with that lock held.
    ZRFappLog(0, "'%s' logged out: log-out timer of %d minutes ran out", name, minutes);
    return true;
}

// Goes through CurrentUser, so a login whose timer has run out is cleared before the level is
// read.
int ZRFapp::CurrentLevel() {
    return CurrentUser(nullptr);
}

// name, when given, must hold sizeof UserName bytes. ExpireLogin takes and releases the lock on
// its own, then the level is read under a second lock.
int ZRFapp::CurrentUser(char* name) {
    ExpireLogin(static_cast<int64_t>(std::time(nullptr)));
    std::lock_guard<std::mutex> lock(userMutex_);
    if (name) std::memcpy(name, UserName, sizeof UserName);
    return UserLevel;
}

// Level 0 logs out: the name and the web grant are cleared, and the login time is reset to 0,
// whatever was passed. Any other level stamps the current time, which starts ExpireLogin's timer.
void ZRFapp::SetCurrentUser(const char* name, int level, bool webGranted) {
    std::lock_guard<std::mutex> lock(userMutex_);
    std::snprintf(UserName, sizeof UserName, "%s", level != 0 && name ? name : "");
    UserLevel = static_cast<int8_t>(level);
    UserWebGranted = level != 0 && webGranted;
    UserLoginTime = level != 0 ? static_cast<int64_t>(std::time(nullptr)) : 0;
}

// Reads exactly length bytes of text, terminator or not. Each byte is sign-extended and multiplied
// by the factor, and its low byte is XORed with the table entry for its position. When letters is
// set, the result is mapped into 'a'..'z' by modulo 26.
void ZRFapp::ScrambleText(const char* text, uint8_t* output, int length, bool letters) {
    for (int i = 0; i < length; ++i) {
        int c = static_cast<signed char>(text[i]);
        // Negative characters wrap when cast to uint32_t. Only the low byte survives the uint8_t
        // cast below.
        uint32_t v = static_cast<uint32_t>(c * kScrambleFactor) / kScrambleDivisor;
        uint8_t b = static_cast<uint8_t>(v ^ kScrambleTable[i % 32]);
        output[i] = letters ? static_cast<uint8_t>('a' + b % 26) : b;
    }
}

// Returns -1 when the file cannot be opened or is not a regular file, and the table is then left
// as it was. A missing file (ENOENT) gives -1 with no problem text, so having no account files is
// not treated as a fault.
int ZRFapp::ReadAccountFile(const char* path, std::vector<ZRFaccount>* table, std::string* problem) {
    if (problem != nullptr) problem->clear();
    const auto fail = [&](const std::string& why) {
        if (problem != nullptr) *problem = why;
    };
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr) {
        if (errno != ENOENT) fail(std::string("cannot be read: ") + std::strerror(errno));
        return -1;
    }
    struct stat st {};
    // If fstat fails, st stays zeroed, so S_ISDIR is false and the "not a regular file" text is
    // used.
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
        fail(S_ISDIR(st.st_mode) ? "is a folder, not an account file" : "is not a regular file");
        std::fclose(f);
        return -1;
    }
    // Integer division drops a partial record at the end. Example: a 200-byte file gives 3 records
    // and a note that 8 bytes are left over.
    long records = static_cast<long>(st.st_size / ZRFaccount::kSize);
    // An oversized file still yields its first 32767 records. The problem text keeps the file from
    // ever being written back.
    if (records > kMaxAccounts) {
        records = kMaxAccounts;
        fail("holds more than " + std::to_string(kMaxAccounts) + " records");
    } else if (st.st_size % ZRFaccount::kSize != 0) {
        fail("is damaged: its last " + std::to_string(st.st_size % ZRFaccount::kSize) +
             " bytes are not a whole 64-byte record");
    }
    // The table is cleared only once the file is known to be readable, so an unreadable file
    // leaves the previous table in place.
    table->clear();
    uint8_t record[ZRFaccount::kSize];
    for (long i = 0; i < records; ++i) {
        // A short read keeps the records read so far and records why it stopped.
        if (std::fread(record, 1, sizeof(record), f) != sizeof(record)) {
            fail(std::string("cannot be read whole: ") +
                 (std::ferror(f) ? std::strerror(errno) : "it ended early"));
            break;
        }
        table->push_back(ZRFaccount::Parse(record));
    }
    std::fclose(f);
    // Returns the size even when a problem was recorded, so callers judge the file by its problem
    // text, not by this count.
    return static_cast<int>(table->size());
}

// Every problem is logged and also gathered for stderr. The gathered text is printed only after
// accountsMutex_ is released.
void ZRFapp::ReadAccountFiles(const char* adminsPath, const char* usersPath) {
    std::string said;
    {
        std::lock_guard lock(accountsMutex_);
        // A null path skips that file and keeps its earlier table and problem text.
        if (adminsPath != nullptr) ReadAccountFile(adminsPath, &admins_, &accountProblems_[0]);
        if (usersPath != nullptr) ReadAccountFile(usersPath, &users_, &accountProblems_[1]);
        for (int i = 0; i < 2; ++i) {
            if (accountProblems_[i].empty()) continue;
            ZRFappLog(0, "Accounts: %s %s; it is left as it is and not written",
                      i == 0 ? kAdminsFile : kUsersFile, accountProblems_[i].c_str());
            said += (ExeName.empty() ? std::string("program") : ExeName) + ": accounts: " +
                    (std::filesystem::current_path() / (i == 0 ? kAdminsFile : kUsersFile)).string() + " " +
                    accountProblems_[i] +
                    "; only the accounts read from it can log in, and it is never written until it is "
                    "mended and the program started again\n";
        }
    }
    if (!said.empty()) {
        std::fputs(said.c_str(), stderr);
        std::fflush(stderr);
    }
}

std::string ZRFapp::AccountFileProblems() const {
    std::lock_guard lock(accountsMutex_);
    std::string text;
    for (int i = 0; i < 2; ++i)
        if (!accountProblems_[i].empty())
            text += std::string(i == 0 ? kAdminsFile : kUsersFile) + " " + accountProblems_[i] + "\n";
    return text;
}

// Unlike ReadAccountFiles, this reports nothing. It returns false, and skips the write-back, when
// either file has a problem, including one left from an earlier read of a file whose path is null
// here.
bool ZRFapp::LoadUsers(const char* adminsPath, const char* usersPath, bool writeBack) {
    {
        std::lock_guard lock(accountsMutex_);
        if (adminsPath != nullptr) ReadAccountFile(adminsPath, &admins_, &accountProblems_[0]);
        if (usersPath != nullptr) ReadAccountFile(usersPath, &users_, &accountProblems_[1]);
        if (!accountProblems_[0].empty() || !accountProblems_[1].empty()) return false;
    }
    // Runs after the scope has closed, because SaveUsers takes accountsMutex_ itself.
    if (writeBack) SaveUsers();
    return true;
}

// Writes both tables. A file with a read problem is skipped and makes the result false. Each write
// fault is kept per file, for AddUser and AccountWriteFaults.
bool ZRFapp::SaveUsers() {
    std::lock_guard lock(accountsMutex_);
    bool ok = true;
    const std::vector<ZRFaccount>* tables[2] = {&admins_, &users_};
    for (int i = 0; i < 2; ++i) {
        const char* file = i == 0 ? kAdminsFile : kUsersFile;
        if (!accountProblems_[i].empty()) {  // never written over what could not be read
            ZRFappLog(0, "SaveUsers: %s not written: it %s", file, accountProblems_[i].c_str());
            ok = false;
            continue;
        }
        // Cleared before each attempt, so an old fault does not outlive a later successful write.
        accountWriteFaults_[i].clear();
        if (!WriteTable(file, *tables[i])) {
            accountWriteFaults_[i] = std::string(file) + " cannot be written: " + std::strerror(errno);
            ZRFappLog(0, "SaveUsers: %s", accountWriteFaults_[i].c_str());
            ok = false;
        }
        // Runs for each file that was attempted, whether or not the write succeeded.
        ZRFsys::WriteFilterCommit(file);
    }
    return ok;
}

// Every record of both tables is hashed. The first matching user sets the level, and the first
// matching administrator then replaces it with its stored level plus one. Example: the same
// password in a user of level 2 and an admin stored as 3 gives 4. No match returns 0. When
// matchName is false, name only receives the match.
int ZRFapp::CheckUser(char* name, const char* password, bool matchName) {
    // Checked before taking the lock, so an overlong or missing password costs no hashing.
    if (password == nullptr || !PasswordFits(password)) return 0;
    if (matchName && (name == nullptr || !NameFits(name))) return 0;
    // The length is counted once here; PasswordMatches compares it with each record's stored
    // length.
    const size_t n = std::strlen(password);
    std::lock_guard lock(accountsMutex_);
    int level = 0;
    const char* found = nullptr;
    // Every record is checked, matched or not, so the time does not tell which one did.
    bool userFound = false;
    for (const ZRFaccount& u : users_) {
        // PasswordMatches runs first for every record, so the name comparison never saves a record
        // its derivation.
        const bool match = PasswordMatches(u, password, n) && (!matchName || SameName(u, name));
        if (match && !userFound) {
            userFound = true;
            level = u.level;
            found = u.name;
        }
    }
    // Administrators are searched as well; their match replaces a user's.
    bool adminFound = false;
    for (const ZRFaccount& a : admins_) {
        const bool match = PasswordMatches(a, password, n) && (!matchName || SameName(a, name));
        if (match && !adminFound) {
            adminFound = true;
            // admins.dat stores the level minus one, so one is added back.
            level = a.level + 1;
            found = a.name;
        }
    }
    // Only an empty buffer passed by the caller is filled, with the matched name or left empty.
    // The buffer must hold 32 bytes.
    if (name != nullptr && name[0] == 0) std::snprintf(name, 32, "%s", found != nullptr ? found : "");
    return level;
}

// Returns the first rule the name breaks, as text, or an empty string when it breaks none. A null
// name is treated as empty and passes.
std::string ZRFapp::LoginNameFault(const char* name) {
    const std::string n = name ? name : "";
    if (n.find(':') != std::string::npos)
        return "a name holds no ':' (the log-in ends the name at the first ':')";
    if (!n.empty() && (n.front() == ' ' || n.back() == ' '))
        return "a name neither begins nor ends with a blank";
    for (const char c : n) {
        const auto b = static_cast<unsigned char>(c);
        // Bytes below 0x20 and 0x7F (DEL) count as control characters.
        if (b < 0x20 || b == 0x7F) return "a name holds no tab or other control character";
        if (b > 0x7F) return "a name holds only ASCII characters (no byte above 0x7F)";
    }
    return {};
}

// kind 1 adds an administrator, kind 0 a user. Results: -1 for a name taken in either table, -3
// for a confirmation that differs, -4 for bad input, a full table or an unreadable file, -5 for a
// failed write, -6 for a broken name rule. An administrator's level is stored minus one, so level
// 3 is saved as 2.
int ZRFapp::AddUser(int kind, const char* name, const char* password, const char* confirmation, int level) {
    if (kind != 0 && kind != 1) return 0;
    if (!NameFits(name) || name[0] == 0 || !PasswordFits(password) || confirmation == nullptr) return -4;
    if (!LoginNameFault(name).empty()) return -6;
    {
        std::lock_guard lock(accountsMutex_);
        // Both tables are searched, so a new name never repeats one already held in either file.
        for (const auto* table : {&admins_, &users_})
            for (const ZRFaccount& a : *table)
                if (SameName(a, name)) return -1;
        // The confirmation is compared after the duplicate check, so a taken name returns -1 even
        // when the confirmation also differs.
        if (std::strcmp(password, confirmation) != 0) return -3;
        if ((kind == 1 ? admins_ : users_).size() >= static_cast<size_t>(kMaxAccounts)) return -4;
        if (!accountProblems_[kind == 1 ? 0 : 1].empty()) return -4;  // its file could not be read
        ZRFaccount account;
        std::snprintf(account.name, sizeof(account.name), "%s", name);
        SetRecordPassword(&account, password);
        account.level = static_cast<int8_t>(kind == 1 ? level - 1 : level);
        (kind == 1 ? admins_ : users_).push_back(account);
    }
    // accountsMutex_ is released before this call, because SaveUsers locks it again.
    SaveUsers();
    // An account its file does not hold would be gone at the next start: not made.
    std::lock_guard lock(accountsMutex_);
    // The write failed, so the account just added is removed by name, and memory again matches the
    // file on disk.
    if (!accountWriteFaults_[kind == 1 ? 0 : 1].empty()) {
        auto& table = kind == 1 ? admins_ : users_;
        table.erase(std::remove_if(table.begin(), table.end(),
                                   [&](const ZRFaccount& a) { return SameName(a, name); }),
                    table.end());
        return -5;
    }
    return 0;
}

std::string ZRFapp::AccountWriteFaults() const {
    std::lock_guard lock(accountsMutex_);
    std::string text;
    for (const std::string& fault : accountWriteFaults_)
        if (!fault.empty()) text += fault + "\n";
    return text;
}

// Searches administrators before users and removes only the first record with that name. It
// refuses when that record's file had a read problem. It returns true once memory is changed, even
// if the save then fails.
bool ZRFapp::RemoveUser(const char* name) {
    if (name == nullptr) return false;
    bool removed = false;
    {
        std::lock_guard lock(accountsMutex_);
        for (auto* table : {&admins_, &users_}) {
            for (auto it = table->begin(); it != table->end(); ++it) {
                if (SameName(*it, name)) {
                    // Returns with the table untouched, because writing it would replace records
                    // that could not be read.
                    if (!accountProblems_[table == &admins_ ? 0 : 1].empty()) return false;  // not writable
                    table->erase(it);
                    removed = true;
                    break;
                }
            }
            if (removed) break;
        }
    }
    if (removed) SaveUsers();
    return removed;
}

// Administrators are searched first; *list is set to 1 for an administrator and 0 for a user. The
// pointer points into the table, and any later add or remove may move or drop the record.
ZRFaccount* ZRFapp::FindUser(const char* name, int* list) {
    if (name == nullptr) return nullptr;
    std::lock_guard lock(accountsMutex_);
    for (ZRFaccount& a : admins_)
        if (SameName(a, name)) {
            if (list != nullptr) *list = 1;
            return &a;
        }
    for (ZRFaccount& u : users_)
        if (SameName(u, name)) {
            if (list != nullptr) *list = 0;
            return &u;
        }
    return nullptr;
}

bool ZRFapp::UserExists(const char* name) {
    return FindUser(name) != nullptr;
}

// Gives the first record with that name, administrators first, a new salt and hash and leaves its
// level alone. Returns true once memory is changed, even if the save then fails.
bool ZRFapp::SetPassword(const char* name, const char* password) {
    if (name == nullptr || !PasswordFits(password)) return false;
    {
        std::lock_guard lock(accountsMutex_);
        ZRFaccount* account = nullptr;
        for (auto* table : {&admins_, &users_}) {
            for (ZRFaccount& a : *table)
                if (SameName(a, name)) {
                    account = &a;
                    break;
                }
            if (account != nullptr) {
                if (!accountProblems_[table == &admins_ ? 0 : 1].empty()) return false;  // not writable
                break;
            }
        }
        if (account == nullptr) return false;
        SetRecordPassword(account, password);
    }
    SaveUsers();
    return true;
}

// index is 0-based and name needs 32 bytes. The level is returned on the users' scale, so an
// administrator's stored value gets one added.
bool ZRFapp::GetAccount(int kind, int index, char* name, int* level) {
    std::lock_guard lock(accountsMutex_);
    const std::vector<ZRFaccount>& table = kind == 1 ? admins_ : users_;
    if (index < 0 || static_cast<size_t>(index) >= table.size()) return false;
    if (name != nullptr) std::snprintf(name, 32, "%s", table[index].name);
    if (level != nullptr) *level = table[index].level + (kind == 1 ? 1 : 0);
    return true;
}

// Any kind other than 1 counts the users.
int ZRFapp::GetAccountCount(int kind) {
    std::lock_guard lock(accountsMutex_);
    return static_cast<int>((kind == 1 ? admins_ : users_).size());
}
