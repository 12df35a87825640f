// ZRFapp: the framework's one application object, reached through the global pointer.
//
// The class is declared here once; its members are implemented by area in their own files
// (start-up, accounts, errors and translations in app/, upgrade wrappers in system/, the
// HTTP and event-stream services in http/). Each area keeps its declarations in its section.
//
// Life of the process: the program's main() calls ZRFappEntry(argc, argv), which stores the
// command line in the one application object and runs ZRFapp::InitInstance; that function is
// the whole life of the process (start-up, the application's Main hook, shut-down, exit).
//
// Threads: InitInstance and Main run on the main thread (the user-interface thread); the
// boot thread belongs to the object, which joins it. The
// account tables are guarded by an internal mutex; the error registry and the translation
// table are filled during start-up and only read afterwards. PostCommand, PostTagged and
// PostError may be called from any thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "frameworklib/app/zrf_account.h"
#include "frameworklib/app/zrf_error.h"

class ZRFdrv;           // machine control's driver: an opaque unit (zrf_machine_hooks.h)
class ZRFhttp;          // the HTTP server (http/)
class ZRFhttpresource;  // a web page (http/)
struct ZRFbackup;       // a parameter backup record (parameter backups)
struct ZRFbackupEntry;  // one 88-byte entry of a backup

// The "any unit" value of the error registry's unit argument (nullptr is "no unit").
inline ZRFdrv* const ZRF_ANY_UNIT = reinterpret_cast<ZRFdrv*>(static_cast<intptr_t>(-1));

// One row of the translation table.
struct ZRFtranslationRow {
    std::string key;                  // the text between '<' and '>' (byte comparison)
    std::vector<std::wstring> texts;  // one text per language
};

class ZRFapp {
  public:
    ZRFapp();
    virtual ~ZRFapp();
    ZRFapp(const ZRFapp&) = delete;
    ZRFapp& operator=(const ZRFapp&) = delete;

    // ---- start-up, command line, versions, static services (app/) ----

    // key=value options of the command line. The class library's argument rule is applied by
    // ZRFapp::ParseCommandLine: an argument beginning with '-' or '/' is a flag and reaches
    // ParseParam without that character.
    class ZRFCommandLineInfo {
      public:
        ZRFCommandLineInfo();
        virtual ~ZRFCommandLineInfo();
        // For a flag: the text up to the first '=' is the key, the rest (maybe empty) the value;
        // the entry is created or overwritten. Non-flag arguments never reach the map.
        virtual void ParseParam(const char* param, bool flag, bool last);
        // The option's value, or nullptr when the option was not given.
        const std::string* Find(const std::string& key) const;

        std::unordered_map<std::string, std::string> options;
    };

    // Virtual hooks, in this order (the application overrides them).
    virtual int Main();                           // result becomes the exit code (-1 restarts)
    virtual void BootThread();                    // body of the boot thread
    virtual void CreateParameters();              // the application's parameters
    virtual bool SetError(ZRFerror* error);       // false drops a posted error
    virtual ZRFbackup* MakeBackup();              // a parameter backup for download; none by default
    virtual uint8_t* GetMeteorReport(int* size);  // print-head driver report; none by default
    // name: at least 41 characters, extension: at least 8 ("%Y%m%d", ".zrfbk").
    virtual void GetBackupName(char* name, char* extension);
    // Writes the selected sections of a backup file back (parameter backups), as far as a user
    // of `level` may change them; what the level does not allow is kept and named in `message`.
    virtual bool RestoreBackup(const char* path, const char* selection, std::string* message,
                               int level = kHighestLevel);

    // The process: start-up, Main, shut-down, exit. Returns the exit code only when the exit
    // step of the start-up environment returns (tests); the program never sees it return.
    int InitInstance();

    // Called once by the panel after its window exists: the framework's settings, the
    // application's parameters, then the boot thread.
    void StartApplication();
    // The framework's own settings ("ZRF." parameters), made once per application object.
    void CreateFrameworkSettings();
    // The level the settings that open the machine to others need (the access page's switches).
    static constexpr int kReservedLevel = 4;
    static constexpr int kHighestLevel = 5;
    static int BootThreadProc(ZRFapp* app);
    // Waits until the boot thread has ended (the application asks it to end first); the
    // destructor does it too. Does nothing when none runs.
    void JoinBootThread();

    // Applies the class library's argument rule to argv[1..] (see ZRFCommandLineInfo).
    static void ParseCommandLine(const std::vector<std::string>& args, ZRFCommandLineInfo* info);
    // Stores the program's arguments (argv[0] is the program); the command line becomes the
    // text after the program name.
    void SetArguments(int argc, char** argv);
    void SetArguments(const std::string& program, const std::vector<std::string>& args);

    // True when the command line holds the switch as a whole word: a text ending in ':' or '='
    // takes a value and begins a word; any other text is the whole word ("-no_printer" is not
    // found in "-no_printerZ").
    bool HasSwitch(const char* text) const;
    // Where that word begins in a command line (words are separated by blanks), or npos.
    static size_t SwitchAt(std::string_view commandLine, std::string_view text);

    void SetComponentVersion(const char* name, const char* version);
    int GetVaveSwitch() const;

    // Post to the panel window (any thread). False when no panel window takes posts.
    bool PostCommand(int command, int value);
    bool PostTagged(uint32_t tag, int64_t w, int64_t l);  // 'BUTT' or 'COMM'
    // Where posts go instead of the panel window (tests); nullptr restores ZRFpostToPanel.
    using PostHook = bool (*)(uint32_t message, int64_t w, int64_t l, std::shared_ptr<void> payload);
    static void SetPostHook(PostHook hook);

    // flags: 1 "%d/%m/%y ", 32 "%d/%m/%Y ", 2 "%H:%M:%S", 4 ".%03d", 16 "%y%m%d", 64 "%H:%M";
    // 8 alone: a duration. buffer: at least 40 characters, or nullptr for a rotating static one.
    static const char* FormatTime(char* buffer, int flags, int64_t seconds, int milliseconds, bool utc);
    // Highest number n of "<name>-<n>.<extension>" in the update folders; 0 when none.
    static int FindUpdate(const char* name, const char* extension, std::string* path);
    static int Random();
    static void SeedRandom(uint32_t seed);

    std::string CommandLine;             // the whole text after the program name
    std::string ExeName;                 // executable name, no folder, no extension
    std::string ExePath;                 // full path of the executable (restart)
    std::vector<std::string> Arguments;  // argv[1..] as given (restart)
    static constexpr int kVersionRows = 64;
    static constexpr int kVersionText = 64;
    char VersionTable[kVersionRows][kVersionText];
    char Identification[33];  // used in "errors (%s).txt"
    char ExeBaseName[32];
    uint8_t NoAuto = 0, DebugAuto = 0, PlcSimulation = 0, KT = 0;  // automation switches
    int16_t Vave = 0;                                              // "-VAVE=0|1|2"
    std::string DataPath;                                          // framework data folder
    // The current operator. The panel's log-in, the web access page, every page drawn and the
    // log-out timer reach it from different threads: they go through SetCurrentUser,
    // CurrentUser, CurrentLevel and ExpireLogin, which hold userMutex_, so that a level is never
    // seen without the log-in time that goes with it.
    char UserName[31];            // current operator
    int8_t UserLevel = 0;         // ZRFaccessLevel of the current operator
    bool UserWebGranted = false;  // level granted from the web access page
    int64_t UserLoginTime = 0;    // seconds since 1970
    // minutes, setting "ZRF.AdminsLogoutTimer": written by its parameter under the parameters'
    // lock (a web set_parm, a restore), so ExpireLogin reads it under that lock too.
    int16_t AdminsLogoutTimer = 10;
    std::unique_ptr<ZRFCommandLineInfo> CmdInfo;
    static int64_t PerformanceFrequency;  // ticks per second of the framework's timing

    // ---- accounts and access levels (app/) ----

    // name: buffer of at least 32 characters; an empty one receives the account's name.
    int CheckUser(char* name, const char* password, bool matchName);
    // kind 0 user, 1 administrator.
    // 0 when added and written; -1 a name taken, -3 the confirmation differs, -4 refused (an
    // unusable name or password, a full table, a file start-up could not read), -5 its file
    // could not be written (the account is then not made; AccountWriteFaults says why), -6 a
    // name that could never log in (LoginNameFault says why).
    int AddUser(int kind, const char* name, const char* password, const char* confirmation, int level);
    // Why the account files could not be written when last saved, one a line; empty when they were.
    std::string AccountWriteFaults() const;
    // Why an account of this name could never log in (HTTP Basic ends the name at the first
    // ':'; blanks around it, control characters and bytes above 0x7F do not survive the ways
    // in); empty when it can.
    static std::string LoginNameFault(const char* name);
    bool RemoveUser(const char* name);
    // The account (administrators first); *list = 1 administrators, 0 users. The pointer is
    // valid until the next change of the tables.
    ZRFaccount* FindUser(const char* name, int* list = nullptr);
    bool UserExists(const char* name);
    bool SetPassword(const char* name, const char* password);
    // kind 0 users, 1 administrators; name: at least 32 characters; level: access level.
    bool GetAccount(int kind, int index, char* name, int* level);
    int GetAccountCount(int kind);
    // Reads the account files. An account file that is there but cannot be read (closed to
    // this user, a folder) or is damaged (not a whole number of records) keeps the records that
    // could be read and is never written again by this process: false, and AccountFileProblems
    // says which file and why. With `writeBack`, the tables read are written out at once (a
    // missing file is then made); without it, nothing is written.
    bool LoadUsers(const char* adminsPath, const char* usersPath, bool writeBack = true);
    // Writes "admins.dat" and "users.dat" and commits them; false when a file failed or was
    // left alone because it could not be read.
    bool SaveUsers();
    // One line per account file that could not be read ("<file>: <reason>"); empty when none.
    std::string AccountFileProblems() const;
    static void ScrambleText(const char* text, uint8_t* output, int length, bool letters);
    static const char* AccessLevelName(int level);
    // Ends the current operator's log-in once the log-out timer (minutes) has run since it was
    // made; true when it did. now: seconds since 1970.
    bool ExpireLogin(int64_t now);
    // The current operator's level, an expired log-in ended first.
    int CurrentLevel();
    // The same, with the operator's name (name: at least 31 characters; empty when logged out).
    int CurrentUser(char* name);
    // Name, level, origin and log-in time (now) in one step; level 0 logs the operator out.
    void SetCurrentUser(const char* name, int level, bool webGranted);

    // ---- error registry (app/) ----

    void AddErrorEntry(ZRFdrv* unit, int axis, int code, int p1, int p2, int p3, const char* message,
                       int flags);
    void RegisterError(int code, const char* message, int flags);
    void RegisterError(int code, int p1, const char* message, int flags);
    void RegisterError(int code, int p1, int p2, const char* message, int flags);
    void RegisterError(int code, int p1, int p2, int p3, const char* message, int flags);
    void RegisterUnitError(ZRFdrv* unit, int code, const char* message, int flags);
    void RegisterUnitError(ZRFdrv* unit, int code, int p1, const char* message, int flags);
    void RegisterUnitError(ZRFdrv* unit, int code, int p1, int p2, const char* message, int flags);
    void RegisterUnitError(ZRFdrv* unit, int code, int p1, int p2, int p3, const char* message, int flags);
    void RegisterAxisError(ZRFdrv* unit, int axis, int code, const char* message, int flags);
    void RegisterAxisError(ZRFdrv* unit, int axis, int code, int p1, const char* message, int flags);
    void RegisterAxisError(ZRFdrv* unit, int axis, int code, int p1, int p2, const char* message, int flags);
    void RegisterFrameworkErrors();
    // A new record (the caller deletes it); never nullptr.
    ZRFerror* FormatError(const ZRFerrorEntry* query, bool listMode);
    int PostError(int code, int p1 = 0, int p2 = 0, int p3 = 0, const char* message = nullptr);
    bool GetError(ZRFerror* out, int code, int p1, int p2, int p3, const char* message);
    // Writes the registry as a list into the resource's answer, or without one into
    // "errors (<identification>).txt".
    void dump_errors(ZRFhttpresource* resource);
    int ErrorCount() const { return static_cast<int>(Errors.size()); }
    const ZRFerrorEntry& ErrorEntry(int index) const { return Errors[index]; }

    // ---- translations (app/) ----

    // Builds the table from "Languages.csv" in the current directory (empty when missing).
    void LoadLanguages();
    void LoadLanguages(const char* path);
    int SetLanguage(int index);
    // The wide text to draw; the result is a colour in check mode (else 0).
    int Translate(const char* text, std::wstring* output) const;
    static std::string StripMarkers(std::string_view text);
    int LanguageCount() const { return static_cast<int>(LanguageNames.size()); }
    int CurrentLanguage() const { return Language; }

    std::vector<std::string> LanguageCodes;   // "<code>" per language
    std::vector<const char*> LanguageLabels;  // the codes, null-terminated (parameter labels)
    std::vector<std::wstring> LanguageNames;  // display names
    int8_t Language = 0;
    std::vector<ZRFtranslationRow> Translations;  // sorted by key
    bool CheckLocalization = false;

    // ---- update packages (app/) ----

    static uint32_t Crc32(const uint8_t* bytes, size_t length);
    // currentHeader: the first 60 bytes (or more) of the image in use.
    static bool IsNewerImage(const uint8_t* currentHeader, const char* path);

    // ---- parameter backups ----

    static ZRFbackup* WriteBackup(const char* name, const ZRFbackupEntry* items);
    static bool WriteBackupFile(const char* path, ZRFbackup* record, bool free);
    static ZRFbackup* ReadBackup(const char* path, std::string* message);
    static ZRFbackup* ReadBackupData(const uint8_t* bytes, size_t size, std::string* message);
    // `refused` receives the parameters the level kept from being restored.
    static bool RestoreBackupData(ZRFbackup* record, const char* selection, int level = kHighestLevel,
                                  std::vector<std::string>* refused = nullptr);
    // A copy of a backup (file form) whose parameter files hold no secret above `level`.
    static ZRFbackup* BackupForLevel(const ZRFbackup* record, int level);
    static int BackupSize(const ZRFbackup* record);

    // ---- upgrade-library wrappers and system services (system/) ----

    bool UpgradeInit(const void* configuration);  // a zr_upgradelib_config_t
    int UpgradeCleanup();
    bool UpgradeRun();
    bool UpgradeCheck();
    // The library's log callback (a zr_upgradelib_log_callback_t): prints the text on "UpgradeLib".
    static void UpgradeLog(const char* text, int32_t level = 0);

    // ---- HTTP server and event stream (http/) ----

    void StartHttpServer(const char* rootPrefix, int port);
    void SetHttpForwarding(const char* prefix, const char* host, int port);
    void NotifyWebEvent(int eventId);
    // Stops the server (its accept, connection and event threads end and are joined); the
    // object stays, stopped, until the application object goes: its destructor stops and
    // deletes it.
    void StopHttpServer();
    ZRFhttp* HttpServer = nullptr;          // owned
    uint8_t DisableHttpAuthentication = 0;  // "ZRF.DisableHTTPAuthentication"
    uint8_t DisableXmlAuthentication = 1;   // "ZRF.DisableXMLauthentication"

  private:
    int ExitProcess(int code);
    // The records of an account file; -1 when there is none. `problem` gets why a file that is
    // there cannot be read whole (empty when it can).
    int ReadAccountFile(const char* path, std::vector<ZRFaccount>* table, std::string* problem = nullptr);
    // Reads both account files at start-up and says on stderr and in the log what cannot be.
    void ReadAccountFiles(const char* adminsPath, const char* usersPath);

    std::thread bootThread_;  // started by StartApplication, joined by JoinBootThread
    mutable std::mutex accountsMutex_;
    std::mutex userMutex_;  // the current operator's fields
    std::vector<ZRFaccount> admins_;
    std::vector<ZRFaccount> users_;
    std::string accountProblems_[2];  // admins, users: why the file could not be read, never written
    std::string accountWriteFaults_[2];  // admins, users: why the last write failed; empty when it did not
    std::vector<ZRFerrorEntry> Errors;
};

// The one application object, set by its constructor.
extern ZRFapp* theApp;

// The class library's application entry: stores argc/argv in the application object and runs
// ZRFapp::InitInstance. The program's main() returns its result.
int ZRFappEntry(int argc, char** argv);

// The same additive-feedback generator as ZRFapp::Random, with a table of its own.
class ZRFrandom {
  public:
    ZRFrandom();
    explicit ZRFrandom(uint32_t seed);
    void Seed(uint32_t seed);
    int Next();

  private:
    uint32_t table_[31];
    int front_ = 3;
    int rear_ = 0;
};
