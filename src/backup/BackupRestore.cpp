/*
 * Restores a backup archive into a new database and an empty files directory. The outer zip is
 * unpacked into a scratch directory, the inner zip from there into the files directory, and then
 * the schema and the table dumps are loaded and the directory settings rewritten to the new
 * location. Two markers, one for unpacked files and one for the created database, record how far
 * the work got, so that a failure undoes just what this run made. The borrowed connection is
 * switched to the new database during loading and must be brought back on both the success and the
 * failure path.
 */
#include "backup/BackupRestore.h"

#include "backup/ScratchPaths.h"
#include "backup/ZipArchive.h"
#include "base/ConfigReader.h"
#include "base/Log.h"
#include "base/VeltaroError.h"
#include "db/BorrowedConnection.h"
#include "db/SqlQuery.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

namespace veltaro {

namespace fs = std::filesystem;

namespace {

// Only the first three letters count, compared in upper case: `Windows_NT` gives `WIN` and
// matches, while `Darwin` gives `DAR` and does not. If uname fails, the answer is false.
bool onWindows() {
    utsname name{};
    if (uname(&name) != 0) {
        return false;
    }
    std::string prefix = std::string(name.sysname).substr(0, 3);
    std::transform(prefix.begin(), prefix.end(), prefix.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return prefix == "WIN";
}

// Text of nothing but white space gives an empty string. For a tab, `ab` and a newline, first is 1
// and the last match is 2, so the length is 2 - 1 + 1 = 2.
std::string trimmed(const std::string& text) {
    const char* space = " \t\r\n\f\v";
    std::size_t first = text.find_first_not_of(space);
    if (first == std::string::npos) {
        return "";
    }
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// Brings the "backup" connection back to the server's own database: a restore leaves it on
// the new one, and the next backup dumps whatever database it is on. If switching back
// fails, the connection is closed so that the next borrowing reconnects to `db.name`.
void returnToOwnDatabase(SqlQuery& query) {
    // Exceptions are logged and not passed on, because restoreBackup also calls this while it
    // handles a failed load, and that first error is the one its caller should see.
    try {
        query.execute("USE " + SqlQuery::identifier(ConfigReader::get("db.name")) + ";");
    } catch (const std::exception& error) {
        Log::warn("Could not switch the backup connection back to the server's database.", error);
        query.close();
    }
}

// `created` receives the new database's name once CREATE DATABASE has made it.
void loadDatabase(SqlQuery& query, std::string name, const std::string& databaseFolder,
                  const std::string& newFilesDirectory, std::optional<std::string>& created) {
    // The name is lowered before its first use, so that the existence check, the creation and the
    // name reported in `created` share one spelling. MySQL on Windows stores database names in
    // lower case by default.
    if (onWindows()) {
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    }
    // Must come before `created` is set: when the database is there already, `created` stays empty
    // and the caller's cleanup does not drop a database that this restore did not make.
    if (query.executeQuery("SHOW DATABASES LIKE " + SqlQuery::literal(name) + ";").rowCount() > 0) {
        throw VeltaroError("The database [" + name + "] already exists.");
    }
    // The name holds only letters, digits and "_" (checked first of all).
    query.execute("CREATE DATABASE " + name + ";");
    // Set directly after the creation and before any further statement, so that whatever fails
    // from here on leads to the new database being dropped.
    created = name;
    // The statements below name their tables without a database, so they depend on this switch. It
    // outlasts this function, and returnToOwnDatabase has to reverse it.
    query.execute("USE " + name + ";");

    const std::string schemaPath = databaseFolder + ScratchPaths::kSeparatorText + "db_schema.sql";
    if (!fs::is_regular_file(schemaPath)) {
        throw VeltaroError("File [" + schemaPath + "] does not exist.");
    }
    std::stringstream schema(BackupRestore::readTextFile(schemaPath));
    // dumpDatabase ends each definition with ";\n". Two tables therefore give three pieces, the
    // last a lone newline, which trimming empties and the test below skips.
    for (std::string piece; std::getline(schema, piece, ';');) {
        std::string statement = trimmed(piece);
        if (!statement.empty()) {
            query.execute(statement);
        }
    }

    // The iteration order is unspecified, which is why all tables are created from the schema
    // first. A table without a data file simply stays empty.
    for (const fs::directory_entry& entry : fs::directory_iterator(databaseFolder)) {
        const std::string entryName = entry.path().filename().string();
        if (entryName == "db_schema.sql") {
            continue;
        }
        const std::string table = ScratchPaths::replaceAll(entryName, ".sql", "");
        // The name comes from a file in the archive and goes into the statement below unquoted, so
        // anything but a plain name is refused. For `orders.sql` the table is `orders`.
        if (!ScratchPaths::isPlainName(table)) {
            throw VeltaroError("The table name [" + table +
                               "] may hold only ASCII letters, digits and \"_\".");
        }
        const std::string filePath = ScratchPaths::replaceAll(
            databaseFolder + ScratchPaths::kSeparatorText + entryName, ScratchPaths::kSeparatorText, "/");
        // The data files hold each column's bytes unconverted (INTO OUTFILE); reading them
        // as binary puts those bytes back whatever the new database's character set is.
        const std::string statement = "LOAD DATA INFILE " + SqlQuery::literal(filePath) + " INTO TABLE " +
                                      table + " CHARACTER SET binary;";
        Log::info(statement);
        try {
            query.execute(statement);
        } catch (const VeltaroError& e) {
            throw VeltaroError(ScratchPaths::withFolderHint(e.what(), databaseFolder));
        }
    }

    // Runs after the data files are loaded, since the rows to change arrive with the dump of the
    // settings table. For `/srv/new` the three values become `/srv/new/log`,
    // `/srv/new/attachments` and `/srv/new/indexes`, the folders that the inner archive unpacks
    // to.
    const std::string directory = ScratchPaths::withSeparator(newFilesDirectory);
    query.execute("UPDATE settings SET VALUE=" + SqlQuery::literal(directory + "log") +
                  " WHERE NAME='directory.logs';");
    query.execute("UPDATE settings SET VALUE=" + SqlQuery::literal(directory + "attachments") +
                  " WHERE NAME='directory.attachments';");
    query.execute("UPDATE settings SET VALUE=" + SqlQuery::literal(directory + "indexes") +
                  " WHERE NAME='directory.search_index';");
}

// What a failed restore made goes again: the database it created, and everything it
// unpacked into the files directory (empty before), so that the same names can be used for
// the next attempt. What cannot be removed is logged.
void dropCreatedDatabase(SqlQuery& query, const std::string& name) {
    // A failure is only logged, so that the error that made the restore fail still reaches the
    // caller. The name can stand unquoted because restoreBackup has checked it.
    try {
        query.execute("DROP DATABASE " + name + ";");
    } catch (const std::exception& error) {
        Log::warn("The database [" + name + "] that the failed restore created could not be removed.", error);
    }
}

void emptyFilesDirectory(const std::string& directory) {
    std::error_code error;
    // If the directory cannot be opened, the iterator equals the end iterator and the loop does
    // nothing. The directory itself is kept; only its contents go.
    for (const fs::directory_entry& entry : fs::directory_iterator(directory, error)) {
        std::error_code removal;
        fs::remove_all(entry.path(), removal);
        if (removal) {
            Log::warn("[" + entry.path().string() +
                      "], unpacked by the failed restore, could not be removed: " + removal.message());
        }
    }
}

}  // namespace

void BackupRestore::restoreBackup(const std::string& archiveName, const std::string& newDatabaseName,
                                  const std::string& newFilesDirectory) {
    // The checks up to the scratch directory touch neither disk nor database, so a refused request
    // leaves nothing to undo.
    if (!ScratchPaths::isPlainName(newDatabaseName)) {
        throw VeltaroError("The database name [" + newDatabaseName +
                           "] may hold only ASCII letters, digits and \"_\".");
    }
    const std::string backups = ScratchPaths::withSeparator(ConfigReader::get("directory.backups"));
    std::string name = archiveName;
    // A name such as `/a.zip` is taken as relative to the backups directory. One leading separator
    // is dropped, and staysInside judges what remains.
    if (!name.empty() && name.front() == ScratchPaths::kSeparator) {
        name.erase(0, 1);
    }
    if (!ScratchPaths::staysInside(name)) {
        throw VeltaroError("The backup file [" + archiveName + "] lies outside the backups directory.");
    }
    const std::string archivePath = backups + name;
    if (!fs::is_regular_file(archivePath)) {
        throw VeltaroError("File [" + archivePath + "] does not exist.");
    }

    const std::string scratch = ScratchPaths::restoreScratchDirectory();
    Log::info("Using scratch directory at [" + scratch + "]");
    bool unpackedFiles = false;
    try {
        unzipArchive(archivePath, scratch);
        // Has to follow the unpacking, as it concerns the files just written: LOAD DATA INFILE
        // makes the database server read them, not this process.
        ScratchPaths::openToGroup(scratch);
        ScratchPaths::requireEmptyDirectory(newFilesDirectory);
        const std::string innerArchive =
            scratch + ScratchPaths::kSeparatorText + "files" + ScratchPaths::kSeparatorText + "allfiles.zip";
        if (!fs::is_regular_file(innerArchive)) {
            throw VeltaroError("Zip file [" + innerArchive + "] does not exist.");
        }
        // Set only once the directory is known to be empty, so cleanup cannot delete files that
        // were there before, and ahead of the unpacking, so that a half-finished unpacking is
        // cleaned up too.
        unpackedFiles = true;
        unzipArchive(innerArchive, newFilesDirectory);

        BorrowedConnection query("backup");
        std::optional<std::string> created;
        // The inner handler needs the connection, which is gone once `query` leaves its scope. It
        // drops the new database, returns the connection to the server's own one and passes the
        // error on to the outer handler, which clears the files.
        try {
            loadDatabase(*query, newDatabaseName, scratch + ScratchPaths::kSeparatorText + "sql",
                         newFilesDirectory, created);
        } catch (...) {
            if (created) {
                dropCreatedDatabase(*query, *created);
            }
            returnToOwnDatabase(*query);
            throw;
        }
        returnToOwnDatabase(*query);
    } catch (...) {
        if (unpackedFiles) {
            emptyFilesDirectory(newFilesDirectory);
        }
        std::error_code ignored;
        fs::remove_all(scratch, ignored);  // links are removed, never followed
        throw;
    }
    // Outside the try block on purpose of order: the restore is complete here, so a failure to
    // remove the scratch directory is reported without emptying the new files directory.
    ScratchPaths::removeScratch(scratch);
}

void BackupRestore::unzipArchive(const std::string& archivePath, const std::string& destinationDirectory) {
    if (!fs::is_directory(destinationDirectory)) {
        throw VeltaroError("The folder to unzip in does not exist [" + destinationDirectory + "]");
    }
    const std::string destination = ScratchPaths::withSeparator(destinationDirectory);
    ZipArchive archive = ZipArchive::openForReading(archivePath);
    const std::int64_t count = archive.entryCount();
    for (std::int64_t index = 0; index < count; ++index) {
        // Entries of the outer archive begin with a separator (`/sql/`), those of the inner one do
        // not (`log/a.txt`). Stripping it makes both relative to the destination.
        std::string name = archive.entryName(index);
        if (!name.empty() && name.front() == ScratchPaths::kSeparator) {
            name.erase(0, 1);
        }
        // Each name is checked just before its own extraction, so earlier entries are already on
        // disk when a later one is refused. Removing them is left to the caller, as restoreBackup
        // does.
        if (!ScratchPaths::staysInside(name)) {
            throw VeltaroError("The archive entry [" + archive.entryName(index) + "] would lie outside [" +
                               destinationDirectory + "].");
        }
        const std::string target = destination + name;
        if (ScratchPaths::endsWithSeparator(target)) {
            std::error_code error;
            // A directory entry must be new, so a repeated one fails. It must also come before the
            // files inside it, because extracting a file creates its parent folder; the pre-order
            // list of collectFiles ensures this.
            if (fs::exists(target) || !fs::create_directories(target, error) || error) {
                throw VeltaroError("Cant create the required directories.");
            }
        } else {
            // A file lying directly in a folder that has no entry of its own (a log file in
            // "log") needs its directory made here.
            ScratchPaths::createDirectory(fs::path(target).parent_path().string());
            archive.extractEntry(index, target);
        }
    }
}

// Binary mode returns the bytes unchanged, line ends included. An empty file gives an empty
// string, not an error.
std::string BackupRestore::readTextFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw VeltaroError("Cannot read the file [" + path + "].");
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Each value is logged before the restore starts, so the log shows the request even when
// restoreBackup throws. Its exceptions pass through to the caller.
void BackupRestore::handleRestoreEvent(const std::function<std::string(const std::string&)>& getField) {
    Log::info("RESTORE BACKUP RECEIVED.");
    const std::string directory = getField("new_files_dir_location");
    Log::info("DIRECTORY: " + Log::printable(directory));
    const std::string archiveName = getField("zip_backup_name");
    Log::info("BACUP FILE: " + Log::printable(archiveName));
    const std::string databaseName = getField("new_database_name");
    Log::info("DATABASE NAME: " + Log::printable(databaseName));
    restoreBackup(archiveName, databaseName, directory);
}

}  // namespace veltaro
