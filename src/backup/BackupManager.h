#pragma once

#include "backup/BackupRestore.h"
#include "backup/ScratchPaths.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace veltaro {

// Backup archives of the whole installation (the restoration is BackupRestore's, the path
// rules and scratch folders ScratchPaths'; both are reachable here under their old names). Process-wide:
// every operation runs on the indexing worker, one event at a time, and the file list is unguarded, so no two
// of them may run at once.
//
// The backup archive QVS_BACKUP_<yyyy_MM_dd_HH_mm_ss>.zip in `directory.backups` holds,
// with entry names that begin with the path separator:
//   /sql/  /sql/db_schema.sql  /sql/<table>.sql (every table but "sessions")  /files/
//   /files/allfiles.zip
// db_schema.sql is each table's SHOW CREATE TABLE text followed by ";\n"; a <table>.sql
// file is the table in the database server's default export format (SELECT ... INTO
// OUTFILE). allfiles.zip holds the trees of `directory.attachments`, `directory.logs` and
// `directory.search_index` below the folders "attachments", "log" and "indexes" (no
// entries for those three folders). Directory entries end with the separator.
class BackupManager {
  public:
    // Writes one backup archive. A backup that fails removes its scratch directory; its
    // outer archive is never left half written. The scratch directory (temporary directory +
    // time stamp) and its folders are created fresh: a backup whose scratch path exists
    // already, as a directory, a file or a link, fails before it writes anything.
    //
    // The scratch folders belong to the service's user and group (0750, "sql" 02770 so that
    // the database server's user, a member of that group, writes the dumps there and they
    // stay the group's); the archive is 0640. `runningRowGuid`, the GUID of the queue row
    // that asked for this backup, is left out of the queue's dump.
    static void backupAll(const std::optional<std::string>& runningRowGuid = std::nullopt);

    // The steps of a backup, also usable on their own. Each creates its folder and fails
    // when the folder exists already.
    static void dumpDatabase(const std::string& databaseFolder,
                             const std::optional<std::string>& runningRowGuid = std::nullopt);
    static void archiveFiles(const std::string& filesFolder);
    static void zipScratchDirectory(const std::string& timeStamp, const std::string& scratchDirectory);
    // Fails with "<path> is not a directory." when a folder is missing or is a link.
    static void removeScratch(const std::string& scratchDirectory) {
        ScratchPaths::removeScratch(scratchDirectory);
    }
    // Appends every path below `directory` to the file list, pre-order; directories get a
    // trailing separator.
    static void collectFiles(const std::string& directory);
    static const std::vector<std::string>& fileList();
    // A file that no backup takes into its archive, wherever it lies (the crash record: a
    // restored installation must not inherit the crashes of this one). The archive is
    // otherwise unchanged. Process-wide; called at start.
    static void leaveOut(const std::string& path);

    // The restore (BackupRestore's; see there).
    static void restoreBackup(const std::string& archiveName, const std::string& newDatabaseName,
                              const std::string& newFilesDirectory) {
        BackupRestore::restoreBackup(archiveName, newDatabaseName, newFilesDirectory);
    }
    static void unzipArchive(const std::string& archivePath, const std::string& destinationDirectory) {
        BackupRestore::unzipArchive(archivePath, destinationDirectory);
    }
    static std::string readTextFile(const std::string& path) { return BackupRestore::readTextFile(path); }
    static void handleRestoreEvent(const std::function<std::string(const std::string&)>& getField) {
        BackupRestore::handleRestoreEvent(getField);
    }

  private:
    static std::vector<std::string>& files();
};

}  // namespace veltaro
