#include "backup/BackupManager.h"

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

constexpr char kSeparator = fs::path::preferred_separator;
const std::string kSeparatorText(1, kSeparator);

bool endsWithSeparator(const std::string& path) {
    return !path.empty() && path.back() == kSeparator;
}

std::string withSeparator(const std::string& path) {
    return endsWithSeparator(path) ? path : path + kSeparatorText;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    if (from.empty()) {
        return text;
    }
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The platform's normalised form of a path: no doubled and no trailing separators.
std::string normalised(const std::string& path) {
    std::string out;
    for (char c : path) {
        if (c == kSeparator && !out.empty() && out.back() == kSeparator) {
            continue;
        }
        out += c;
    }
    if (out.size() > 1 && out.back() == kSeparator) {
        out.pop_back();
    }
    return out;
}

// Normalised like the paths that collectFiles lists, so that the scratch directory's text is
// found in them and the entry names come out relative to it.
std::string temporaryDirectory() {
    return withSeparator(normalised(fs::temp_directory_path().string()));
}

bool isPlainName(const std::string& name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
}

// True when `name`, joined to a directory, stays inside it: not absolute, no drive, no
// parent-directory component.
bool staysInside(const std::string& name) {
    if (name.empty()) {
        return true;
    }
    if (name.front() == '/' || name.front() == '\\') {
        return false;
    }
    if (name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':') {
        return false;
    }
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find_first_of("/\\", start);
        if (end == std::string::npos) {
            end = name.size();
        }
        if (name.compare(start, end - start, "..") == 0 && end - start == 2) {
            return false;
        }
        start = end + 1;
    }
    return true;
}

std::string timeStamp() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y_%m_%d_%H_%M_%S", &local);
    return text;
}

// Who may do what in the scratch folders. The table dumps are written (INTO OUTFILE) and read
// (LOAD DATA INFILE) by the database server itself, which usually runs as a user of its own
// (Debian's mysql): that user is a member of the service's group (the guide says how) and
// reaches the folders through the group, while others get nothing whatever the umask.
// "sql" is group-writable for the dumps and set-group-id, so that the files the database
// server writes there belong to the service's group, which reads them into the archive.
constexpr mode_t kScratchMode = 0750;
constexpr mode_t kDumpFolderMode = 02770;
constexpr mode_t kFolderMode = 0750;
// The unpacked copy a restore hands to the database server.
constexpr fs::perms kCopyFolderPerms = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec;
constexpr fs::perms kCopyFilePerms = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
// A backup archive holds every row of the database: the service's user and group only.
constexpr fs::perms kArchivePerms = kCopyFilePerms;
// The event queue, whose dump leaves out the row of the running backup.
constexpr const char* kQueueTable = "process_events_queue";

// Creates `path` itself, one level, and fails when anything already exists there: a
// directory, a file or a symbolic link (mkdir does not follow a link in the last component).
// The scratch folders are predictable names in a shared directory; a folder that someone
// else made first, or a link planted in its place, would have the database server write
// every table's rows where that someone chose. The folder gets exactly `mode`: the umask
// (0027 under the unit) would take away the group's bits that the database server needs.
void createFreshDirectory(const std::string& path, mode_t mode) {
    if (::mkdir(path.c_str(), mode & 0777) == 0) {
        // Only narrower than `mode` until here (mkdir applies the umask), never wider.
        if (::chmod(path.c_str(), mode) != 0) {
            const int error = errno;
            throw VeltaroError("Cannot set the mode of the directory [" + path + "] (" +
                               std::strerror(error) + ").");
        }
        return;
    }
    const int error = errno;
    if (error == EEXIST) {
        throw VeltaroError("The scratch path [" + path +
                           "] exists already; a backup or restore works only in folders it has "
                           "just created itself.");
    }
    throw VeltaroError("Cannot create the directory [" + path + "] (" + std::strerror(error) + ").");
}

// The group the scratch folders belong to, by name, for the message that tells the operator
// whom the database server's user must join.
std::string serviceGroup() {
    const gid_t id = ::getegid();
    if (const group* entry = ::getgrgid(id)) {
        return entry->gr_name;
    }
    return std::to_string(id);
}

// A database error of INTO OUTFILE or LOAD DATA INFILE that comes from the file system: the
// database server could not reach the scratch folder (realpath failing is reported as the
// --secure-file-priv refusal) or write or read in it.
std::string withFolderHint(const std::string& message, const std::string& folder) {
    if (message.find("Errcode: 13") == std::string::npos &&
        message.find("secure-file-priv") == std::string::npos &&
        message.find("Permission denied") == std::string::npos) {
        return message;
    }
    return message + " The database server's user must reach [" + folder + "] through the group [" +
           serviceGroup() +
           "] (add it to that group and restart the database server), and secure_file_priv, " +
           "when set, must name the temporary directory that holds the scratch folders.";
}

// Gives the unpacked copy of a restore the modes the database server reads it with, whatever
// the umask.
void openToGroup(const std::string& directory) {
    fs::permissions(directory, kCopyFolderPerms);
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(directory)) {
        if (entry.is_symlink()) {
            continue;
        }
        fs::permissions(entry.path(), entry.is_directory() ? kCopyFolderPerms : kCopyFilePerms);
    }
}

void createDirectory(const std::string& path) {
    std::error_code error;
    fs::create_directories(path, error);
    if (error || !fs::is_directory(path)) {
        throw VeltaroError("Cannot create the directory [" + path + "].");
    }
}

void writeEntries(ZipArchive& archive, const std::vector<std::string>& paths,
                  const std::function<std::string(const std::string&)>& entryName) {
    for (const std::string& path : paths) {
        std::cout << path << '\n';
        if (endsWithSeparator(path)) {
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
        if (!endsWithSeparator(path) && fs::path(path).filename() == file.filename() &&
            fs::equivalent(path, file, ignored)) {
            return true;
        }
    }
    return false;
}

void requireEmptyDirectory(const std::string& directory) {
    if (!fs::is_directory(directory)) {
        throw VeltaroError("Directory [" + directory + "] does not exist.");
    }
    if (fs::directory_iterator(directory) != fs::directory_iterator()) {
        throw VeltaroError("The directory [" + directory + "] must be empty.");
    }
}

std::string restoreScratchDirectory() {
    std::random_device seed;
    std::mt19937 random(seed());
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    // A name that is taken (by an earlier restore, or planted by someone else) is passed
    // over; the one returned was created here and now, exclusively.
    for (int attempt = 0;; ++attempt) {
        auto number = static_cast<int>(uniform(random) * 100000);
        std::string scratch = temporaryDirectory() + "QVS_" + std::to_string(std::min(number, 99999));
        if (::mkdir(scratch.c_str(), kScratchMode) == 0) {
            fs::permissions(scratch, kCopyFolderPerms);
            return scratch;
        }
        const int error = errno;
        if (error != EEXIST || attempt >= 1000) {
            throw VeltaroError("Cannot create a scratch directory in [" + temporaryDirectory() + "] (" +
                               std::strerror(error) + ").");
        }
    }
}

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
    if (onWindows()) {
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    }
    if (query.executeQuery("SHOW DATABASES LIKE " + SqlQuery::literal(name) + ";").rowCount() > 0) {
        throw VeltaroError("The database [" + name + "] already exists.");
    }
    // The name holds only letters, digits and "_" (checked first of all).
    query.execute("CREATE DATABASE " + name + ";");
    created = name;
    query.execute("USE " + name + ";");

    const std::string schemaPath = databaseFolder + kSeparatorText + "db_schema.sql";
    if (!fs::is_regular_file(schemaPath)) {
        throw VeltaroError("File [" + schemaPath + "] does not exist.");
    }
    std::stringstream schema(BackupManager::readTextFile(schemaPath));
    for (std::string piece; std::getline(schema, piece, ';');) {
        std::string statement = trimmed(piece);
        if (!statement.empty()) {
            query.execute(statement);
        }
    }

    for (const fs::directory_entry& entry : fs::directory_iterator(databaseFolder)) {
        const std::string entryName = entry.path().filename().string();
        if (entryName == "db_schema.sql") {
            continue;
        }
        const std::string table = replaceAll(entryName, ".sql", "");
        if (!isPlainName(table)) {
            throw VeltaroError("The table name [" + table +
                               "] may hold only ASCII letters, digits and \"_\".");
        }
        const std::string filePath =
            replaceAll(databaseFolder + kSeparatorText + entryName, kSeparatorText, "/");
        // The data files hold each column's bytes unconverted (INTO OUTFILE); reading them
        // as binary puts those bytes back whatever the new database's character set is.
        const std::string statement = "LOAD DATA INFILE " + SqlQuery::literal(filePath) + " INTO TABLE " +
                                      table + " CHARACTER SET binary;";
        Log::info(statement);
        try {
            query.execute(statement);
        } catch (const VeltaroError& e) {
            throw VeltaroError(withFolderHint(e.what(), databaseFolder));
        }
    }

    const std::string directory = withSeparator(newFilesDirectory);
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
    try {
        query.execute("DROP DATABASE " + name + ";");
    } catch (const std::exception& error) {
        Log::warn("The database [" + name + "] that the failed restore created could not be removed.", error);
    }
}

void emptyFilesDirectory(const std::string& directory) {
    std::error_code error;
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

void BackupManager::collectFiles(const std::string& directory) {
    const std::string base = normalised(directory);
    for (const fs::directory_entry& entry : fs::directory_iterator(base)) {
        const std::string path = withSeparator(base) + entry.path().filename().string();
        if (entry.is_directory()) {
            files().push_back(path + kSeparatorText);
            collectFiles(path);
        } else {
            files().push_back(path);
        }
    }
}

void BackupManager::backupAll(const std::optional<std::string>& runningRowGuid) {
    const std::string stamp = timeStamp();
    const std::string scratch = temporaryDirectory() + stamp;
    createFreshDirectory(scratch, kScratchMode);
    try {
        dumpDatabase(scratch + kSeparatorText + "sql", runningRowGuid);
        archiveFiles(scratch + kSeparatorText + "files");
        zipScratchDirectory(stamp, scratch);
        removeScratch(scratch);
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
    createFreshDirectory(databaseFolder, kDumpFolderMode);
    const std::string slashForm = replaceAll(databaseFolder, kSeparatorText, "/");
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
        if (table == "sessions") {
            continue;
        }
        // The row of the running backup is left out of the queue's dump: a server pointed at
        // the restored copy would otherwise start a backup at once.
        const std::string without = table == kQueueTable && runningRowGuid
                                        ? " WHERE NOT (GUID <=> " + SqlQuery::literal(*runningRowGuid) + ")"
                                        : std::string();
        try {
            query->execute("SELECT * INTO OUTFILE " + SqlQuery::literal(slashForm + "/" + table + ".sql") +
                           " FROM " + SqlQuery::identifier(table) + without + ";");
        } catch (const VeltaroError& e) {
            throw VeltaroError(withFolderHint(e.what(), databaseFolder));
        }
    }
    const std::string schemaPath = slashForm + "/db_schema.sql";
    std::ofstream out(schemaPath, std::ios::binary | std::ios::trunc);
    out << schema;
    if (!out.flush()) {
        throw VeltaroError("Cannot write the file [" + schemaPath + "].");
    }
}

void BackupManager::archiveFiles(const std::string& filesFolder) {
    createFreshDirectory(filesFolder, kFolderMode);
    ZipArchive archive = ZipArchive::create(filesFolder + kSeparatorText + "allfiles.zip");
    const std::pair<const char*, const char*> folders[] = {{"directory.attachments", "attachments"},
                                                           {"directory.logs", "log"},
                                                           {"directory.search_index", "indexes"}};
    std::vector<std::string> settings;
    for (const auto& [key, folder] : folders) {
        settings.push_back(ConfigReader::get(key));
    }
    for (std::size_t i = 0; i < settings.size(); ++i) {
        files().clear();
        collectFiles(settings[i]);
        std::erase_if(files(), isLeftOut);
        const std::string& setting = settings[i];
        const std::string folder = folders[i].second;
        writeEntries(archive, files(),
                     [&](const std::string& path) { return replaceAll(path, setting, folder); });
    }
    archive.close();
}

void BackupManager::zipScratchDirectory(const std::string& timeStamp, const std::string& scratchDirectory) {
    const std::string outer =
        ConfigReader::get("directory.backups") + kSeparatorText + "QVS_BACKUP_" + timeStamp + ".zip";
    ZipArchive archive = ZipArchive::create(outer);
    files().clear();
    collectFiles(scratchDirectory);
    writeEntries(archive, files(),
                 [&](const std::string& path) { return replaceAll(path, scratchDirectory, ""); });
    archive.close();
    fs::permissions(outer, kArchivePerms);
}

void BackupManager::removeScratch(const std::string& scratchDirectory) {
    const std::string folders[] = {scratchDirectory + kSeparatorText + "sql",
                                   scratchDirectory + kSeparatorText + "files", scratchDirectory};
    for (const std::string& folder : folders) {
        // A link is not one of our folders: nothing is deleted through it.
        if (!fs::is_directory(fs::symlink_status(folder))) {
            throw VeltaroError(folder + " is not a directory.");
        }
    }
    std::error_code ignored;
    for (const std::string& folder : folders) {
        for (const fs::directory_entry& entry : fs::directory_iterator(folder, ignored)) {
            fs::remove(entry.path(), ignored);  // not recursive: a non-empty folder stays
        }
    }
    fs::remove(scratchDirectory, ignored);
}

void BackupManager::restoreBackup(const std::string& archiveName, const std::string& newDatabaseName,
                                  const std::string& newFilesDirectory) {
    if (!isPlainName(newDatabaseName)) {
        throw VeltaroError("The database name [" + newDatabaseName +
                           "] may hold only ASCII letters, digits and \"_\".");
    }
    const std::string backups = withSeparator(ConfigReader::get("directory.backups"));
    std::string name = archiveName;
    if (!name.empty() && name.front() == kSeparator) {
        name.erase(0, 1);
    }
    if (!staysInside(name)) {
        throw VeltaroError("The backup file [" + archiveName + "] lies outside the backups directory.");
    }
    const std::string archivePath = backups + name;
    if (!fs::is_regular_file(archivePath)) {
        throw VeltaroError("File [" + archivePath + "] does not exist.");
    }

    const std::string scratch = restoreScratchDirectory();
    Log::info("Using scratch directory at [" + scratch + "]");
    bool unpackedFiles = false;
    try {
        unzipArchive(archivePath, scratch);
        openToGroup(scratch);
        requireEmptyDirectory(newFilesDirectory);
        const std::string innerArchive = scratch + kSeparatorText + "files" + kSeparatorText + "allfiles.zip";
        if (!fs::is_regular_file(innerArchive)) {
            throw VeltaroError("Zip file [" + innerArchive + "] does not exist.");
        }
        unpackedFiles = true;
        unzipArchive(innerArchive, newFilesDirectory);

        BorrowedConnection query("backup");
        std::optional<std::string> created;
        try {
            loadDatabase(*query, newDatabaseName, scratch + kSeparatorText + "sql", newFilesDirectory,
                         created);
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
    removeScratch(scratch);
}

void BackupManager::unzipArchive(const std::string& archivePath, const std::string& destinationDirectory) {
    if (!fs::is_directory(destinationDirectory)) {
        throw VeltaroError("The folder to unzip in does not exist [" + destinationDirectory + "]");
    }
    const std::string destination = withSeparator(destinationDirectory);
    ZipArchive archive = ZipArchive::openForReading(archivePath);
    const std::int64_t count = archive.entryCount();
    for (std::int64_t index = 0; index < count; ++index) {
        std::string name = archive.entryName(index);
        if (!name.empty() && name.front() == kSeparator) {
            name.erase(0, 1);
        }
        if (!staysInside(name)) {
            throw VeltaroError("The archive entry [" + archive.entryName(index) + "] would lie outside [" +
                               destinationDirectory + "].");
        }
        const std::string target = destination + name;
        if (endsWithSeparator(target)) {
            std::error_code error;
            if (fs::exists(target) || !fs::create_directories(target, error) || error) {
                throw VeltaroError("Cant create the required directories.");
            }
        } else {
            // A file lying directly in a folder that has no entry of its own (a log file in
            // "log") needs its directory made here.
            createDirectory(fs::path(target).parent_path().string());
            archive.extractEntry(index, target);
        }
    }
}

std::string BackupManager::readTextFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw VeltaroError("Cannot read the file [" + path + "].");
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void BackupManager::handleRestoreEvent(const std::function<std::string(const std::string&)>& getField) {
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
