/*
 * Gives resource tests a throwaway folder tree plus replacements for the system folders and the
 * program launcher, so a test can see what was written and what would have been started.
 * IOFixtureBase ties them together: the temporary folder comes first, the fake system folders take
 * its path as their root, and the launcher notes each call instead of running anything. Tests put
 * files in place and look at them with writeFile and readFile, and makeZip builds archives in
 * memory. The results the launcher hands back are plain fields, set before the call under test.
 */
#pragma once
// Shared pieces of the resource-instance tests: a temporary folder, system folders inside it,
// a recording launcher and a small ZIP writer.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "BryFiles.h"
#include "IOResourceInstance.h"
#include "StringUtils.h"

namespace iotest {

namespace fs = std::filesystem;

inline std::string U(const WideString& text) { return BryFiles::toSystemPath(text); }
inline WideString W(const std::string& text) { return BryFiles::fromSystemPath(text); }

// A file that cannot be opened gives an empty string, the same as an empty file, so a test that
// cares about existence must check it separately.
inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Makes the missing parent folders first, because an ofstream creates only the file itself. An
// existing file is replaced whole.
inline void writeFile(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

class IOTempDir {
public:
    // mkdtemp replaces the X characters in place, so it needs the writable buffer of the string.
    // The path is kept only once the folder has really been made.
    IOTempDir() {
        std::string pattern = (fs::temp_directory_path() / "pelmor-io-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr)
            fPath = pattern;
    }
    // Uses the error_code overloads throughout, since an exception leaving a destructor would end
    // the test program. Each folder gets its owner rights while the iterator stands on it, before
    // the next step descends into it. Symbolic links are passed over because a permission change
    // follows them and would alter the target.
    ~IOTempDir() {
        std::error_code ignored;
        // Read-only folders left by a test must not stop the clean-up.
        for (auto it = fs::recursive_directory_iterator(fPath, ignored);
             it != fs::recursive_directory_iterator(); it.increment(ignored))
            if (it->is_directory(ignored) && !it->is_symlink(ignored))
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(fPath, ignored);
    }
    const std::string& path() const { return fPath; }
    std::string at(const std::string& relative) const { return fPath + "/" + relative; }

private:
    std::string fPath;
};

// Every system folder as a sub-folder of one root ("<root>/<name>/").
class FakeSystemFolders : public iSystemFolders {
public:
    explicit FakeSystemFolders(const std::string& root) : fRoot(root) {}
    static const char* nameOf(eSystemFolder which) {
        switch (which) {
        case eSystemFolder::kDocuments: return "documents";
        case eSystemFolder::kCommonAppData: return "commonappdata";
        case eSystemFolder::kLocalAppData: return "localappdata";
        case eSystemFolder::kProgramFiles: return "programs";
        case eSystemFolder::kCommonProgramFiles: return "commonprograms";
        case eSystemFolder::kPluginFolder: return "plugins";
        case eSystemFolder::kDesktop: return "desktop";
        case eSystemFolder::kCommonPrograms: return "menu";
        case eSystemFolder::kTemp: return "temp";
        case eSystemFolder::kBinary: return "binary";
        case eSystemFolder::kConfig: return "config";
        case eSystemFolder::kLocks: return "locks";
        }
        // Reached only by a value outside the cases above.
        return "?";
    }
    // Only builds the text, for example "/tmp/x/temp/" for kTemp under the root "/tmp/x". Nothing
    // is created on disk; the closing slash lets callers append a name directly.
    std::string folder(eSystemFolder which) const { return fRoot + "/" + nameOf(which) + "/"; }
    WideString getFolder(eSystemFolder which) override { return W(folder(which)); }

private:
    std::string fRoot;
};

struct LaunchCall {
    std::string kind;  // "start" or "open"
    std::string file;
    std::vector<std::string> arguments;
    bool background = false;
};

// Both kinds of call go into one list, so their relative order can be checked too.
class RecordingLauncher : public iProgramLauncher {
public:
    int startProgram(const std::string& file, const std::vector<std::string>& arguments,
                     bool background) override {
        calls.push_back({"start", file, arguments, background});
        return startResult;
    }
    bool openWithDesktop(const std::string& target, const std::string& arguments) override {
        // The argument string is kept as a single list element, unsplit, even when it is empty.
        calls.push_back({"open", target, {arguments}, false});
        return openResult;
    }
    std::vector<LaunchCall> calls;
    int startResult = 0;
    bool openResult = true;
};

// A ZIP archive of stored (uncompressed) entries; attributes go to the external attribute
// field (the upper 16 bits hold a file mode, 0xA000 marks a symbolic link).
struct ZipMember {
    std::string name;
    std::string data;
    // For example 0xA1FF0000 makes the member a symbolic link with mode 0777; its data is then the
    // link target.
    uint32_t externalAttributes = 0;
};

// Low byte first, as ZIP stores its numbers: 0x1234 becomes 34 12. Higher bits are dropped.
inline void put16(std::string& out, uint32_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
inline void put32(std::string& out, uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

// Writes the local records to one string and the matching directory entries to another in the same
// pass, then joins them and adds the end record. A local header takes 30 bytes, so after a first
// member "a" with one byte of data the second starts at offset 32.
inline std::string makeZip(const std::vector<ZipMember>& entries) {
    std::string out, central;
    for (const ZipMember& e : entries) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(e.data.data());
        const uint32_t crc = crc32Update(bytes, bytes + e.data.size(), 0);
        // Must be taken before the header is appended, since the directory entry points at the
        // start of the local record.
        const uint32_t offset = static_cast<uint32_t>(out.size());
        put32(out, 0x04034b50);
        put16(out, 20); put16(out, 0); put16(out, 0);  // version, flags, stored
        put16(out, 0); put16(out, 0x21);               // time, date
        put32(out, crc);
        put32(out, static_cast<uint32_t>(e.data.size()));
        put32(out, static_cast<uint32_t>(e.data.size()));
        put16(out, static_cast<uint32_t>(e.name.size())); put16(out, 0);
        out += e.name;
        out += e.data;

        put32(central, 0x02014b50);
        // The upper byte, 3, declares a Unix origin, which is what makes readers take the upper
        // half of the external attributes as a file mode.
        put16(central, 0x031E); put16(central, 20); put16(central, 0); put16(central, 0);
        put16(central, 0); put16(central, 0x21);
        put32(central, crc);
        put32(central, static_cast<uint32_t>(e.data.size()));
        put32(central, static_cast<uint32_t>(e.data.size()));
        put16(central, static_cast<uint32_t>(e.name.size()));
        put16(central, 0); put16(central, 0); put16(central, 0); put16(central, 0);
        put32(central, e.externalAttributes);
        put32(central, offset);
        central += e.name;
    }
    // Taken before the directory is appended; the end record needs it to locate the directory.
    const uint32_t centralOffset = static_cast<uint32_t>(out.size());
    out += central;
    put32(out, 0x06054b50);
    put16(out, 0); put16(out, 0);
    put16(out, static_cast<uint32_t>(entries.size()));
    put16(out, static_cast<uint32_t>(entries.size()));
    put32(out, static_cast<uint32_t>(central.size()));
    put32(out, centralOffset);
    put16(out, 0);
    return out;
}

// An instance over system folders inside a temporary folder.
struct IOFixtureBase {
    // Has to stay the first member: the initializer of folders reads its path, and members are
    // built in the order of declaration.
    IOTempDir temp;
    std::shared_ptr<FakeSystemFolders> folders = std::make_shared<FakeSystemFolders>(temp.path());
    std::shared_ptr<RecordingLauncher> launcher = std::make_shared<RecordingLauncher>();

    std::string folder(eSystemFolder which) const { return folders->folder(which); }
    // The default folder of the "user" domain without a user id file.
    std::string userFolder() const { return folder(eSystemFolder::kDocuments) + "Brontal 2/-1/"; }
    std::string appFolder() const {
        return folder(eSystemFolder::kCommonAppData) + "Vemora Audio/Brontal 2/App/";
    }
};

}  // namespace iotest
