#pragma once

#include <functional>
#include <string>

namespace veltaro {

// The restoration of a backup archive (see BackupManager for its layout) into a new database
// and files directory. Runs on the indexing worker, one event at a time.
class BackupRestore {
  public:
    // Restores `archiveName` (inside `directory.backups`) into the new database
    // `newDatabaseName` and the existing, empty directory `newFilesDirectory`. The thread's
    // "backup" connection is given back, on the server's own database (`db.name`), in
    // every outcome. The unpacked copy in the scratch directory is the service's group's
    // (folders 0750, files 0640), for the database server's user to read. A restore that
    // fails removes what it made: the scratch copy, everything it unpacked into
    // `newFilesDirectory`, and the new database if it had created it (DROP DATABASE).
    static void restoreBackup(const std::string& archiveName, const std::string& newDatabaseName,
                              const std::string& newFilesDirectory);
    // Unpacks an archive into an existing directory; entries that would lie outside it are
    // refused.
    static void unzipArchive(const std::string& archivePath, const std::string& destinationDirectory);
    static std::string readTextFile(const std::string& path);

    // The RESTORE_BACKUP_FILE handler's body: the four log lines, each field read with
    // `getField` just before its line (a missing field fails there), then the restore.
    static void handleRestoreEvent(const std::function<std::string(const std::string&)>& getField);
};

}  // namespace veltaro
