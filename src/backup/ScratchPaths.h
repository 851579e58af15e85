#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace veltaro {

// The path rules of backups and restores: the separator forms the archives' entry names are
// made with, the names that may be used (plain names, names that stay inside their folder),
// and the scratch folders in the temporary directory with the modes the database server
// needs to reach them.
class ScratchPaths {
  public:
    static constexpr char kSeparator = std::filesystem::path::preferred_separator;
    static inline const std::string kSeparatorText = std::string(1, kSeparator);

    // Who may do what in the scratch folders. The table dumps are written (INTO OUTFILE) and
    // read (LOAD DATA INFILE) by the database server itself, which usually runs as a user of
    // its own (Debian's mysql): that user is a member of the service's group (the guide says
    // how) and reaches the folders through the group, while others get nothing whatever the
    // umask. "sql" is group-writable for the dumps and set-group-id, so that the files the
    // database server writes there belong to the service's group, which reads them into the
    // archive.
    static constexpr mode_t kScratchMode = 0750;
    static constexpr mode_t kDumpFolderMode = 02770;
    static constexpr mode_t kFolderMode = 0750;
    // The unpacked copy a restore hands to the database server.
    static constexpr std::filesystem::perms kCopyFolderPerms = std::filesystem::perms::owner_all |
                                                               std::filesystem::perms::group_read |
                                                               std::filesystem::perms::group_exec;
    static constexpr std::filesystem::perms kCopyFilePerms = std::filesystem::perms::owner_read |
                                                             std::filesystem::perms::owner_write |
                                                             std::filesystem::perms::group_read;
    // A backup archive holds every row of the database: the service's user and group only.
    static constexpr std::filesystem::perms kArchivePerms = kCopyFilePerms;

    static bool endsWithSeparator(const std::string& path);
    static std::string withSeparator(const std::string& path);
    // `text` with every `from` replaced by `to` (nothing for an empty `from`).
    static std::string replaceAll(std::string text, const std::string& from, const std::string& to);
    // The platform's normalised form of a path: no doubled and no trailing separators.
    static std::string normalised(const std::string& path);
    // The temporary directory, normalised, with a trailing separator.
    static std::string temporaryDirectory();
    // One or more ASCII letters, digits and "_".
    static bool isPlainName(const std::string& name);
    // True when `name`, joined to a directory, stays inside it: not absolute, no drive, no
    // parent-directory component.
    static bool staysInside(const std::string& name);

    // Creates `path` itself, one level, with exactly `mode`; fails when anything already
    // exists there (a directory, a file or a symbolic link).
    static void createFreshDirectory(const std::string& path, mode_t mode);
    // create_directories, failing with "Cannot create the directory [<path>]."
    static void createDirectory(const std::string& path);
    // Fails unless `directory` exists and is empty.
    static void requireEmptyDirectory(const std::string& directory);
    // A new scratch directory QVS_<number> in the temporary directory, created here and now.
    static std::string restoreScratchDirectory();
    // Gives the unpacked copy of a restore the modes the database server reads it with.
    static void openToGroup(const std::string& directory);
    // Removes the scratch directory and its "sql" and "files" folders (their files, not
    // recursively); fails with "<path> is not a directory." when a folder is missing or is a
    // link.
    static void removeScratch(const std::string& scratchDirectory);

    // The name of the group the scratch folders belong to.
    static std::string serviceGroup();
    // `message` of a failed INTO OUTFILE or LOAD DATA INFILE, with the hint about the group
    // and secure_file_priv when the failure comes from the file system.
    static std::string withFolderHint(const std::string& message, const std::string& folder);
};

}  // namespace veltaro
