#pragma once
// Paths and files: canonical absolute paths in UTF-16, positional reads and writes, files
// written beside their target and swapped in atomically on commit, directory listing, file
// facts, and folder creation/removal with retries. Every failure is a BryFiles::Exception.
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "WideString.h"

namespace BryFiles {

// Attribute bits of FileInfo::attributes and ExchangingFile::Options::attributes.
constexpr int32_t kAttributeReadOnly = 0x1;
constexpr int32_t kAttributeHidden = 0x2;
constexpr int32_t kAttributeDirectory = 0x10;
constexpr int32_t kAttributeNormal = 0x80;

// System code of a readExactly that met the end of the file.
constexpr int32_t kErrorHandleEOF = 38;
// System code of an open refused because the path names no regular file (after links): a
// pipe, device or socket. Folders give EISDIR.
constexpr int32_t kErrorNotRegularFile = 222;

// A file time: 100 ns units since 1601-01-01 UTC, as two 32-bit words.
struct FileTime {
    uint32_t high = 0;
    uint32_t low = 0;
    uint64_t value() const { return (static_cast<uint64_t>(high) << 32) | low; }
};

struct ListOptions {
    bool directoriesOnly = false;
    bool filesOnly = false;
    bool skipHidden = false;   // hidden = name starting with "."
    WideString extension;      // without the dot, compared without regard to ASCII case; empty = all
    int32_t reserved = 0;
};

struct FileInfo {
    bool isDirectory = false;
    FileTime creationTime;     // birth time where the file system records it, else last change
    FileTime lastWriteTime;
    FileTime lastAccessTime;
    bool readOnly = false;     // no write permission for anyone
    bool hidden = false;       // name starts with "."
    int32_t attributes = 0;    // kAttribute... bits
    int32_t reserved = 0;
    uint32_t sizeHigh = 0;
    uint32_t sizeLow = 0;
    uint64_t size() const { return (static_cast<uint64_t>(sizeHigh) << 32) | sizeLow; }
};

// One canonical absolute path. Input may use "/" or "\" as separators and the "\\?\" and
// "\\?\UNC\" long-path forms; the stored text uses "/", has no "." or ".." components and
// keeps a trailing separator when the input named a folder that way. A default Path is empty.
class Path {
public:
    Path();
    explicit Path(const WideString& text);
    Path(const Path& other);
    Path(Path&& other) noexcept;
    Path& operator=(const Path& other);
    Path& operator=(Path&& other) noexcept;
    virtual ~Path();

    bool isEmpty() const;
    WideString toString() const;
    // Throws "Error interpreting path : " when there is no parent (the root, an empty path).
    Path getParent() const;
    WideString getFileName() const;
    WideString getBaseName() const;
    WideString getExtension() const;
    // A name starting with a separator is a path of its own; otherwise it is appended.
    Path getChild(const WideString& name) const;

    bool exists() const;
    bool isDirectory() const;
    bool isFile() const;
    FileInfo getInfo() const;

    // Appends, sorted by name, the entries of the folder named by the pattern's text before its
    // last separator (getChild of it; this path when the pattern has none) whose names match the
    // pattern's last part ("*" and "?", ASCII case ignored; "x.*" also matches "x"). Folders come
    // with a trailing separator. A folder without matching entries adds nothing; a missing one
    // throws.
    void list(std::vector<Path>& result, const WideString& pattern,
              const ListOptions& options) const;
    void listDirectory(std::vector<Path>& result, const ListOptions& options) const;

    void createDirectory() const;
    void remove() const;
    bool tryRemove() const;
    // Fails when the target exists, or when this is no regular file.
    void copyTo(const Path& target) const;
    // Replaces an existing target; moves across file systems by copying.
    void moveTo(const Path& target) const;

    // open(2) on this path with the given flags (O_CLOEXEC added) → descriptor owned by the
    // caller. Throws "Error creating file" when the flags hold O_CREAT, else "Error opening file".
    int createFileHandle(int openFlags, int mode = 0666) const;
    // Creates a new empty file beside this path (inside it when it is an existing folder)
    // whose name starts with this path's base name.
    Path createTempFileBeside() const;

private:
    struct Impl;
    std::unique_ptr<Impl> fImpl;
};

class Exception : public std::exception {
public:
    Exception(const std::string& message, int32_t code, const Path& path);
    // what: message [+ " : " + path] [+ " : " + system text + " [" + code + "]"].
    const char* what() const noexcept override;
    const std::string& getMessage() const { return fMessage; }
    int32_t getCode() const { return fCode; }
    const Path& getPath() const { return fPath; }

private:
    std::string fMessage;
    int32_t fCode;
    Path fPath;
    std::string fWhat;
};

class ReadOnlyFile {
public:
    // Opens only a regular file (links followed), without ever blocking in the open: anything
    // else throws "Error opening file" (EISDIR for a folder, else kErrorNotRegularFile), as a
    // missing file throws it with ENOENT. ReadWriteFile alike.
    explicit ReadOnlyFile(const Path& path, bool allowOthersToWrite = false);
    virtual ~ReadOnlyFile();
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

    const Path& getPath() const;
    uint64_t getSize() const;
    // The size the opening saw (no system call; the file may have changed since).
    uint64_t getSizeWhenOpened() const;
    void getSize(uint32_t& high, uint32_t& low) const;
    // Positional: the object keeps no file position. Returns the bytes read (fewer at the end).
    int32_t read(uint64_t position, int32_t count, void* destination) const;
    int32_t read(uint32_t positionHigh, uint32_t positionLow, int32_t count,
                 void* destination) const;
    // A short read throws "Error reading from file" with code kErrorHandleEOF.
    int32_t readExactly(uint64_t position, int32_t count, void* destination) const;
    int32_t readExactly(uint32_t positionHigh, uint32_t positionLow, int32_t count,
                        void* destination) const;

    struct Impl;

protected:
    ReadOnlyFile();
    std::unique_ptr<Impl> fImpl;
};

class ReadWriteFile : public ReadOnlyFile {
public:
    explicit ReadWriteFile(const Path& path, bool shareRead = false, bool shareWrite = false);
    ~ReadWriteFile() override;

    void write(uint64_t position, int32_t count, const void* source);
    void write(uint32_t positionHigh, uint32_t positionLow, int32_t count, const void* source);

protected:
    ReadWriteFile();
};

// Writes go to a new file beside the target; commit replaces the target with it in one
// rename, so readers see the old or the new file and a failed commit leaves the old one.
class ExchangingFile : public ReadWriteFile {
public:
    struct Options {
        bool readOnly = false;
        bool hidden = false;               // no effect here: hidden means a "." name
        int32_t attributes = kAttributeNormal;
        int32_t reserved = 0;
    };

    explicit ExchangingFile(const Path& target);
    ExchangingFile(const Path& target, const Options& options);
    // An uncommitted file is closed and deleted.
    ~ExchangingFile() override;

    // Flushes to disk and renames over the target; then the object reads the committed file.
    // A second commit does nothing. Throws "Error committing file" (target path); the target
    // is then untouched and the object stays uncommitted.
    void commit();
    // The target; empty once committed.
    const Path& getTarget() const;

private:
    Path fTarget;
};

WideString getFullPathName(const WideString& text);
// The low byte of each character.
std::string narrowCopy(const WideString& text);
WideString getSeparator();
bool endsWithSeparator(const WideString& text);
WideString withTrailingSeparator(const WideString& text);
WideString stripTrailingSeparators(const WideString& text);
// 0 before 1970; else seconds rounded to the nearest.
int64_t fileTimeToUnixTime(uint32_t high, uint32_t low);
int64_t fileTimeToUnixTime(uint64_t fileTime);
// Adds read and search (or full) permission for everyone to the file or folder. A symbolic
// link is never followed: false, and its target keeps its permissions.
bool grantUsersAccess(const WideString& path, bool fullAccess);

// The UTF-8 text handed to the system for a wide path text, and back.
std::string toSystemPath(const WideString& text);
WideString fromSystemPath(const std::string& text);

}  // namespace BryFiles
