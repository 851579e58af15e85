/*
 * Builds one backup archive in two layers. A fresh scratch directory named after the current time
 * first receives the table dumps, then an inner zip of three configured data folders; the scratch
 * tree is then zipped into the backups directory and removed. Each zip step clears the shared path
 * list, refills it through the recursive walk and hands it to one writer, together with a function
 * that turns a disk path into an entry name. Paths to be left out sit in a separate, mutex-guarded
 * list that is consulted while the inner zip is built.
 */
#include "backup/BackupManager.h"

#include "backup/ScratchPaths.h"
#include "backup/ZipArchive.h"
#include "base/ConfigReader.h"
#include "base/Log.h"
#include "base/MutexLock.h"
#include "base/VeltaroError.h"
#include "db/BorrowedConnection.h"
#include "db/SqlQuery.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>

namespace veltaro {

namespace fs = std::filesystem;

namespace {

// Local time to the second. With a four-digit year the text takes 19 characters (4 plus five times
// 3), so it fits the buffer together with its terminator.
std::string timeStamp() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y_%m_%d_%H_%M_%S", &local);
    return text;
}

// The event queue, whose dump leaves out the row of the running backup.
constexpr const char* kQueueTable = "process_events_queue";

// The trailing separator that collectFiles puts on a directory is what tells the two kinds of
// entry apart here. Entries keep the order of the list, so a folder comes before its contents.
void writeEntries(ZipArchive& archive, const std::vector<std::string>& paths,
                  const std::function<std::string(const std::string&)>& entryName) {
    for (const std::string& path : paths) {
        std::cout << path << '\n';
        if (ScratchPaths::endsWithSeparator(path)) {
            archive.addDirectory(entryName(path));
        } else {
            archive.addFile(entryName(path), path);
        }
    }
    std::cout.flush();
}

struct LeftOut {
    Mutex mutex;
    std::vector<fs::path> paths GUARDED_BY(mutex);
};
LeftOut& leftOut() {
    static LeftOut instance;
    return instance;
}

bool isLeftOut(const std::string& path) {
    LeftOut& left = leftOut();
    MutexLock lock(left.mutex);
    for (const fs::path& file : left.paths) {
        std::error_code ignored;
        // Comparing the file names first spares a file system lookup for paths with another name.
        // fs::equivalent then recognises the same file under a different spelling; if it fails,
        // for instance because the registered file does not exist, it yields false and the path
        // stays in the backup.
        if (!ScratchPaths::endsWithSeparator(path) && fs::path(path).filename() == file.filename() &&
            fs::equivalent(path, file, ignored)) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::vector<std::string>& BackupManager::files() {
    static std::vector<std::string> list;
    return list;
}

const std::vector<std::string>& BackupManager::fileList() {
    return files();
}

void BackupManager::leaveOut(const std::string& path) {
    LeftOut& left = leftOut();
    MutexLock lock(left.mutex);
    if (std::find(left.paths.begin(), left.paths.end(), fs::path(path)) == left.paths.end()) {
        left.paths.emplace_back(path);
    }
}

// Appends without clearing, which the recursion relies on, so a caller that wants a new list must
// clear files() first. For a folder `a` holding `b`, the list receives `a/` and then `a/b`.
void BackupManager::collectFiles(const std::string& directory) {
    const std::string base = ScratchPaths::normalised(directory);
    for (const fs::directory_entry& entry : fs::directory_iterator(base)) {
        const std::string path = ScratchPaths::withSeparator(base) + entry.path().filename().string();
        if (entry.is_directory()) {
            files().push_back(path + ScratchPaths::kSeparatorText);
            collectFiles(path);
        } else {
            files().push_back(path);
        }
    }
}

void BackupManager::backupAll(const std::optional<std::string>& runningRowGuid) {
    const std::string stamp = timeStamp();
    const std::string scratch = ScratchPaths::temporaryDirectory() + stamp;
    // Stays outside the try block: when the path exists already, the handler below must not run,
    // as it would delete a directory that this run did not make.
    ScratchPaths::createFreshDirectory(scratch, ScratchPaths::kScratchMode);
    try {
        dumpDatabase(scratch + ScratchPaths::kSeparatorText + "sql", runningRowGuid);
        archiveFiles(scratch + ScratchPaths::kSeparatorText + "files");
        zipScratchDirectory(stamp, scratch);
        ScratchPaths::removeScratch(scratch);
    } catch (...) {
        // zipScratchDirectory never leaves a half-written outer archive behind (ZipArchive
        // writes under a temporary name); the scratch copy goes as well. remove_all removes
        // links, never what they point to.
        std::error_code ignored;
        fs::remove_all(scratch, ignored);
        throw;
    }
}

void BackupManager::dumpDatabase(const std::string& databaseFolder,
                                 const std::optional<std::string>& runningRowGuid) {
    ScratchPaths::createFreshDirectory(databaseFolder, ScratchPaths::kDumpFolderMode);
    const std::string slashForm = ScratchPaths::replaceAll(databaseFolder, ScratchPaths::kSeparatorText, "/");
    BorrowedConnection query("backup");
    ResultSet tables = query->executeQuery("show tables;");
    std::string schema;
    while (tables.next()) {
        const std::string table = tables.get(std::size_t{0}).value_or("");
        // The data file's name is the table's: a name with a separator would put it elsewhere.
        if (table.empty() || table.find_first_of("/\\") != std::string::npos) {
            throw VeltaroError("The table [" + table +
                               "] cannot be backed up: its name holds a path separator.");
        }
        ResultSet creation = query->executeQuery("SHOW CREATE TABLE " + SqlQuery::identifier(table) + ";");
        if (creation.next()) {
            schema += creation.get(std::size_t{1}).value_or("") + ";\n";
        }
        // The table's definition is already in the schema text, so a restored installation gets
        // this table, but empty.
        if (table == "sessions") {
            continue;
        }
        // The row of the running backup is left out of the queue's dump: a server pointed at
        // the restored copy would otherwise start a backup at once.
        const std::string without = table == kQueueTable && runningRowGuid
                                        ? " WHERE NOT (GUID <=> " + SqlQuery::literal(*runningRowGuid) + ")"
                                        : std::string();
        // The operator <=> yields 0 rather than NULL when a row's GUID is NULL, so NOT turns it
        // into 1 and such rows stay in the dump. A plain = would drop them.
        try {
            // The database server writes this file itself, under its own user, which is why the
            // folder's mode matters and why a failure is rethrown with a hint about the folder.
            query->execute("SELECT * INTO OUTFILE " + SqlQuery::literal(slashForm + "/" + table + ".sql") +
                           " FROM " + SqlQuery::identifier(table) + without + ";");
        } catch (const VeltaroError& e) {
            throw VeltaroError(ScratchPaths::withFolderHint(e.what(), databaseFolder));
        }
    }
    const std::string schemaPath = slashForm + "/db_schema.sql";
    std::ofstream out(schemaPath, std::ios::binary | std::ios::trunc);
    out << schema;
    // A failed open or write leaves the stream in a failed state, so this one test after the flush
    // covers both as well as the flush itself.
    if (!out.flush()) {
        throw VeltaroError("Cannot write the file [" + schemaPath + "].");
    }
}

void BackupManager::archiveFiles(const std::string& filesFolder) {
    ScratchPaths::createFreshDirectory(filesFolder, ScratchPaths::kFolderMode);
    ZipArchive archive = ZipArchive::create(filesFolder + ScratchPaths::kSeparatorText + "allfiles.zip");
    const std::pair<const char*, const char*> folders[] = {{"directory.attachments", "attachments"},
                                                           {"directory.logs", "log"},
                                                           {"directory.search_index", "indexes"}};
    std::vector<std::string> settings;
    for (const auto& [key, folder] : folders) {
        settings.push_back(ConfigReader::get(key));
    }
    for (std::size_t i = 0; i < settings.size(); ++i) {
        // The list still holds the previous folder's paths, which would otherwise be archived
        // again under the wrong name.
        files().clear();
        collectFiles(settings[i]);
        std::erase_if(files(), isLeftOut);
        const std::string& setting = settings[i];
        const std::string folder = folders[i].second;
        // With a setting of `/data/log`, the file `/data/log/a.txt` is stored as `log/a.txt`. The
        // fixed folder names are the ones loadDatabase appends to the new files directory, so both
        // places must change together.
        writeEntries(archive, files(), [&](const std::string& path) {
            return ScratchPaths::replaceAll(path, setting, folder);
        });
    }
    archive.close();
}

void BackupManager::zipScratchDirectory(const std::string& timeStamp, const std::string& scratchDirectory) {
    const std::string outer = ConfigReader::get("directory.backups") + ScratchPaths::kSeparatorText +
                              "QVS_BACKUP_" + timeStamp + ".zip";
    ZipArchive archive = ZipArchive::create(outer);
    files().clear();
    collectFiles(scratchDirectory);
    // Cutting off the scratch path leaves the separator in front: `<scratch>/sql/` becomes
    // `/sql/`. unzipArchive strips that separator again.
    writeEntries(archive, files(), [&](const std::string& path) {
        return ScratchPaths::replaceAll(path, scratchDirectory, "");
    });
    archive.close();
    // Has to follow close(), because the archive is written under a temporary name until then.
    fs::permissions(outer, ScratchPaths::kArchivePerms);
}

}  // namespace veltaro
