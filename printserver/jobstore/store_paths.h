// Paths of the job store "D:\Varnolt" and its folders, stored names, and the volume flush.
//
// A stored name is "%d-%d": the Unix time and an 8-bit counter. Names read back from queue
// files, web requests or file listings go into paths, so every path built from a name checks
// it first (digits, one '-', digits, at most 23 characters).
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

constexpr std::size_t kStoredNameSize = 24;

// Folders below the store root.
inline constexpr const char* kStoreData = "data";
inline constexpr const char* kStoreLayout = "layout";
inline constexpr const char* kStoreReceiving = "receiving";
inline constexpr const char* kStoreSource = "source";

// Linux path of "D:\Varnolt".
std::string StoreRoot();
// Linux path of "D:\Varnolt\<folder>".
std::string StoreFolder(const char* folder);
// Linux path of "D:\Varnolt\<folder>\<name><ext>", or "" when the name is not a stored name.
std::string StoreFile(const char* folder, std::string_view storedName, const char* ext);

bool StoredNameValid(std::string_view name);

// The file name a queue entry is saved under by the web pages and read back by a drop on the
// panel: "<queue file>_<stored name>" ("Source_Archive.db_1765612345-3"). The stored name is
// what follows the last '_', whatever '_' the queue file's name holds.
std::string SavedEntryName(std::string_view queueFile, std::string_view storedName);
// The stored name of such a file name (a path's folders do not count); "" when there is none.
std::string SavedEntryStoredName(std::string_view fileName);

// Creates the root and its four folders (existing ones are fine); false when one is missing
// afterwards.
bool CreateStoreFolders();

enum class StoredNameKind { Job, Layout };

// A new stored name, unique in this process and not naming existing files of its kind (job:
// ".data", ".index", ".image" in every folder; layout: ".layout"). Jobs and layouts count
// separately. Safe from any thread.
std::string NewStoredName(StoredNameKind kind);

// Makes the entries of the named store folders durable (the flush after files were renamed
// between them; the files' data are synced when written). Each folder is synced on its own
// rather than the whole file system, which may hold much else waiting to be written. False
// when a folder cannot be opened or synced.
bool FlushStoreFolders(std::initializer_list<const char*> folders);
