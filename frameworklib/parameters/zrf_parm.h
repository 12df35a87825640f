// ZRFparm: the framework's typed configuration value.
//
// A parameter is named (dotted "Group.Key.Sub", up to 63 characters, group up to 31) and/or
// numbered (ID >= 1), of one of twelve types, usually bound to a program variable it keeps in
// step. Every parameter enters one process-wide registry when it is constructed and leaves it
// when destroyed. ZRFparm::Load builds the sorted name table and the group table, reads the
// "<group>.par" files and starts the saver thread; from then on every change of a named
// parameter marks its group and the saver rewrites that group's file.
//
// Threads and locks: one recursive registry mutex (ZRFparm::Mutex) guards the registry, every
// parameter's value, texts and caches, the group marks and the file writes. The user-interface
// thread, the boot thread, web requests and the saver all go through it. Bound variables are the
// program's own memory: the program writes them without the lock, the parameter reads them
// under it. Hooks (web event, subscribers, page lookup) are called with the lock held, except
// the web event of EndEdit.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

class ZRFpage;
class ZRFshareSubscribers;

// Codes above ZRF_PARM_DOUBLE hold their value as text.
enum ZRFparmType : int8_t {
    ZRF_PARM_INT8 = 0,
    ZRF_PARM_UINT8 = 1,
    ZRF_PARM_INT16 = 2,
    ZRF_PARM_UINT16 = 3,
    ZRF_PARM_INT32 = 4,
    ZRF_PARM_UINT32 = 5,
    ZRF_PARM_FLOAT = 6,
    ZRF_PARM_DOUBLE = 7,
    ZRF_PARM_STRING = 8,
    ZRF_PARM_IP = 9,
    ZRF_PARM_TIME = 10,
    ZRF_PARM_DATE = 11,
};

// One record of the group table (one ".par" file per group).
struct ZRFparmGroup {
    char fileName[40];  // group name, ".par" appended by the first Load
    int16_t modified;   // changes since the file was last written
    int16_t first;      // index of the group's first parameter in the sorted table
    int16_t count;      // number of parameters of the group
};

// Saver timing; tests shorten it.
struct ZRFparmTiming {
    int pollMs = 10000;     // the saver polls bound variables at least this often
    int coalesceMs = 1000;  // changes within this pause after the first are written together
};

class ZRFparm {
  public:
    static constexpr int kNameMax = 63;
    static constexpr int kGroupMax = 31;
    static constexpr int kTextMax = 63;
    static constexpr int kFileLineMax = 254;  // characters read of one ".par" line
    static constexpr int kReadLineMax = 127;  // ReadFromFile's line length

    // ---- constructors (each registers the parameter) ----
    // Text: format "%N" IPv4, "%D" date (ddmmyy), "%T" time (hhmmss), anything else a string.
    ZRFparm(const char* name, const char* defaultText, char* bound, int id, const char* format = "",
            const char* rejected = nullptr);
    // Text with labels (a string whose value is one of the labels).
    ZRFparm(const char* name, const char* defaultText, char* bound, int id, const char* const* labels);
    // Unbound text.
    ZRFparm(const char* name, const char* defaultText, int id, const char* format, const char* rejected);
    // Numeric, by the type of the bound variable.
    ZRFparm(const char* name, double min, double def, double max, int8_t* bound, int id,
            const char* format = "");
    ZRFparm(const char* name, double min, double def, double max, int16_t* bound, int id,
            const char* format = "");
    ZRFparm(const char* name, double min, double def, double max, uint16_t* bound, int id,
            const char* format = "");
    ZRFparm(const char* name, double min, double def, double max, int32_t* bound, int id,
            const char* format = "");
    ZRFparm(const char* name, double min, double def, double max, uint32_t* bound, int id,
            const char* format = "");
    ZRFparm(const char* name, double min, double def, double max, uint8_t* bound, int id,
            const char* const* labels = nullptr, const char* format = "");
    ZRFparm(const char* name, double min, double def, double max, float* bound, int id,
            const char* format = "");
    ZRFparm(const char* name, double min, double def, double max, double* bound, int id,
            const char* format = "");
    // Default: an unregistered, unnamed, unbound empty string (ZRFparms, Dummy, in-place init).
    ZRFparm();
    // Copies every field; the copy is not registered.
    ZRFparm(const ZRFparm& other);
    ZRFparm& operator=(const ZRFparm&) = delete;
    // Takes the parameter out of the registry.
    virtual ~ZRFparm();

    // ---- in-place initialisers of a default-constructed parameter (they register it) ----
    void InitInt32(const char* name, double min, double def, double max, const char* format, int id);
    void InitDouble(const char* name, double min, double def, double max, const char* format, int id);
    void InitLabels(const char* name, const char* const* labels, int id);
    void InitNumeric(ZRFparmType type, const char* name, double min, double def, double max, void* bound,
                     int id, const char* format, const char* const* labels);
    void InitText(const char* name, const char* defaultText, const char* format, int id,
                  const char* rejected);
    // Local copy of a remote parameter (shared variables): labels arrive as NUL-separated texts
    // ended by an empty one. Formats that are not one plain numeric or text conversion are
    // refused (false), since the text comes from the peer.
    bool InitFromRemote(ZRFparmType type, double value, double min, double def, double max, const char* text,
                        const char* defaultText, const char* format, const char* rejected,
                        const char* labels);

    // ---- registry and lookup ----
    static ZRFparm Dummy;
    static ZRFparm* Find(const char* name);
    // set == &ZRFparms: the registry by ID (throws std::logic_error as described in the header
    // text); any other set is an array of parameters indexed by the ID.
    static ZRFparm* Get(ZRFparm* set, int id);
    // The application's ID access: Dummy for an ID without a parameter.
    static ZRFparm* ById(int id);
    static int HighestId();
    static bool IsValid(const ZRFparm* parm) { return parm != nullptr && parm != &Dummy; }
    static void LinkPage(ZRFparm* parm, const char* pageName);
    static std::recursive_mutex& Mutex();

    // ---- files and saving ----
    static bool Load();
    static bool Save(bool poll);
    static void SaverThread();
    // One value straight from the group's file; empty when the file or the name is missing.
    static std::string ReadFromFile(const char* name);
    static std::vector<ZRFparmGroup> Groups();
    // Files rewritten behind the parameters' back (a restored backup): `write` runs while no save
    // pass does and adds the paths it wrote to `written`; the parameters of the group files among
    // them then take their values from those files and their unsaved changes are dropped, so no
    // later save puts the values held before over the rewritten files. Returns what `write` did.
    static bool RewriteFiles(const std::function<bool(std::vector<std::string>& written)>& write);
    static std::vector<ZRFparm*> Sorted();  // the named parameters by name (after Load)
    // Writes a file as the saver writes a group file: a temporary file beside it, synced and
    // renamed over it, so that after a stop at any point it holds the old or the new content.
    static bool WriteFile(const std::string& fileName, const std::string& content);
    // Whether `fileName` is the file of a group that Load could not read: such a file is not
    // written this run, by the saver or by anything else.
    static bool Unreadable(const std::string& fileName);
    // Tests only: called with the temporary file's name once it is open, before it is written.
    static void (*WriteFileHook)(const std::string& temporary);
    // A parameter file's text as a user of `level` may restore it (after Load): a line that sets
    // a parameter above that level is left out, its name going to `refused` when its value
    // differs from the current one; the file of such a parameter's group keeps its current
    // value, and so does a secret parameter the text does not set. `fileName` names the group
    // file in any letter case, as the drive map finds it.
    static std::string RestrictFileText(const std::string& fileName, const std::string& text, int level,
                                        std::vector<std::string>* refused);
    // A parameter file's text without the secret parameters above `level` (a backup handed out).
    static std::string WithoutSecrets(const std::string& text, int level);
    static void SetSaverTiming(const ZRFparmTiming& timing);
    // Finished saver passes, and a wait for the next one (false on time-out).
    static uint64_t SaverPasses();
    static bool WaitSaverPass(uint64_t seen, int timeoutMs);
    // Tests: stop the saver thread and forget every registration and table.
    static void StopSaverThread();
    static void ResetRegistry();

    // ---- values and binding ----
    void ReadVariable();
    void WriteVariable();
    bool VariableChanged();
    bool SetValue(int value, bool notify = true);
    bool SetValue(double value, bool notify = true);
    void MarkModified(bool notify);
    // False, and nothing changes, when the default lies outside the limits in force (a
    // default that only marks "not set yet").
    bool ResetToDefault();
    // Whether ResetToDefault would set the default (the keypad greys its "Def" key otherwise).
    bool DefaultSettable() const;
    bool IsZero();
    bool IsText() const { return type_ > ZRF_PARM_DOUBLE; }
    int LabelCount() const;
    bool DisplayChanged();
    void CopyValue(const ZRFparm& other);
    bool SetTextAsSaved(const char* text);

    // ---- editing ----
    const char* BeginEdit();
    void EndEdit();
    void CancelEdit();

    // ---- text and JSON forms ----
    // The display form (display) or the file form, in the parameter's display buffer (valid
    // until the next call on this parameter). Text() returns a copy, for use from any thread.
    const char* GetText(bool display);
    std::string Text(bool display);
    bool SetText(const char* text, bool notify, bool strict = false);
    bool IsRejectedChar(int c) const;
    std::string ToJson();
    std::string ToJsonKeyed(const char* key);

    // ---- access ----
    // The least access level that may change the parameter from the web pages or through a
    // restored backup (0: whoever may reach the page). A secret one is also listed and handed
    // out in backups only from that level on, and its value is never logged.
    void SetAccess(int level, bool secret);
    int AccessLevel() const { return accessLevel_; }
    bool Secret() const { return secret_; }

    // ---- fields ----
    const char* Name() const { return name_; }
    int Id() const { return id_; }
    ZRFparmType Type() const { return type_; }
    double Value() const;
    double Min() const;
    double Max() const;
    double Default() const;
    void SetMin(double min);
    void SetMax(double max);
    void SetDisplayOffset(double offset);
    const char* Format() const { return format_.c_str(); }
    void SetFormat(const char* format);
    const char* DefaultText() const { return defaultText_; }
    const char* Rejected() const { return hasRejected_ ? rejected_.c_str() : ""; }
    const char* const* Labels() const { return labels_; }
    void SetLabels(const char* const* labels);
    bool Editing() const { return editing_; }
    bool NumericInput() const { return numericInput_; }
    int MaxTextLength() const { return maxLength_; }
    int SignState() const { return sign_; }
    void* Bound() const { return bound_; }
    uint8_t GroupIndex() const { return groupIndex_; }
    ZRFpage* LinkedPage() const { return page_; }

    // Shared-variable links (owned by that layer).
    ZRFshareSubscribers* subscribers = nullptr;
    bool sharedWritable = false;
    std::string sharedName;

    // Hooks set by the layers above: the shared-variable layer is told of changes to notify
    // its links; the panel resolves page names for LinkPage.
    static void (*SubscriberHook)(ZRFparm* parm, bool force);
    static ZRFpage* (*PageLookupHook)(const char* name);

  private:
    friend struct ZRFparmRegistry;

    void Setup(ZRFparmType type, const char* name, int id, const char* format);
    void SetupText(const char* name, const char* defaultText, void* bound, int id, const char* format,
                   const char* rejected);
    void SetupNumeric(ZRFparmType type, const char* name, double min, double def, double max, void* bound,
                      int id, const char* format, const char* const* labels);
    // Values of one group from its file (registry locked, loading set); what is wrong in a file
    // that is read is said, and the defaults stand in for it. False when the file was not read:
    // `unreadable` (when given) then holds why it could not be, or nothing when it is missing.
    static bool ReadGroupFile(const ZRFparmGroup& group, std::string* unreadable = nullptr);
    // The value just read from a group file cannot be used: the reason, or "" when it can.
    std::string LoadedValueProblem(const char* text, bool set);
    void Register();
    void Unregister();
    void TellSubscribers();
    void MarkGroup();
    bool LabelsDiffer() const;
    double BoundValue() const;
    void FormatText(bool display, char* out, size_t size);
    std::string JsonMembers(bool keyed);

    char name_[64] = {};
    const char* const* labels_ = nullptr;
    std::vector<std::string> ownedLabelTexts_;  // labels made by InitFromRemote
    std::vector<const char*> ownedLabels_;
    bool displayValid_ = false;
    char displayText_[64] = {};
    double displayNumber_ = 0;
    const char* const* cachedLabels_ = nullptr;
    std::vector<std::string> cachedLabelTexts_;
    ZRFpage* page_ = nullptr;
    int32_t id_ = 0;
    bool editing_ = false;
    bool numericInput_ = false;
    int32_t maxLength_ = 63;
    char defaultText_[64] = {};
    char text_[64] = {};
    char savedText_[64] = {};
    double min_ = 0, max_ = 0, default_ = 0, value_ = 0;
    double offset_ = 0;
    double savedValue_ = 0;
    ZRFparmType type_ = ZRF_PARM_STRING;
    int8_t sign_ = 0;
    std::string format_;
    std::string rejected_;
    bool hasRejected_ = false;
    char display_[64] = {};
    uint8_t groupIndex_ = 0;
    void* bound_ = nullptr;
    bool registered_ = false;
    int accessLevel_ = 0;
    bool secret_ = false;
};

// The program's parameter set: Get(&ZRFparms, id) resolves through the registry's ID table.
extern ZRFparm ZRFparms;

// Operators on a parameter's value (integers truncate toward zero).
bool operator!=(int a, const ZRFparm& p);
int operator*(int a, const ZRFparm& p);
int operator*(const ZRFparm& p, int a);
double operator*(double a, const ZRFparm& p);
double operator*(const ZRFparm& p, double a);
unsigned operator+(unsigned a, const ZRFparm& p);
bool operator<(int a, const ZRFparm& p);
bool operator>(int a, const ZRFparm& p);
bool operator&&(const ZRFparm& p, bool b);
bool operator&&(bool b, const ZRFparm& p);
bool operator&&(const ZRFparm& a, const ZRFparm& b);
