/*
 * Carries out the pack tool's commands: it makes a pack from a folder and lists, verifies or
 * extracts one. The entry point at the end picks the command and turns exceptions into messages
 * and exit codes, so the commands just throw. The reading commands open the pack, walk its catalog
 * and open each folder member as a nested pack, whose catalog is walked in the same way. File
 * content passes through one chunked reader that hands each piece to a callback. Listing and
 * totals share a general walk, while verify and extract recurse by themselves: one must go on
 * after a damaged file, the other keeps an open descriptor for each folder level.
 */
#include "PackTool.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../../common/WholeFile.h"
#include "BryFiles.h"
#include "FoldersNoFollow.h"
#include "StringUtils.h"
#include "TarnboxWriter.h"
#include "VqTarnboxCatalog.h"
#include "VqTarnboxStreams.h"

namespace tarnbox {

namespace {

// The most that is read at once. Buffers given to readMember must hold this many bytes.
constexpr int32_t kChunk = 1 << 20;
// Work below this many bytes finishes too fast to need a progress line.
constexpr int64_t kProgressThreshold = 16 << 20;

// A mistake in the command line: runPackTool prints the usage text after it and returns 2, where
// other exceptions return 1.
class cUsage : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "\r"-updated line on the error stream, at most ten times a second.
class cProgress {
public:
    // Keeps the pointer to `what` and the reference to `err`, so both must outlive the object; the
    // callers pass literals.
    cProgress(std::ostream& err, bool enabled, const char* what)
        : fErr(err), fEnabled(enabled), fWhat(what) {}
    // Ends the line, if one was ever shown. This also happens while an exception unwinds, before
    // runPackTool prints its message, so the message starts on a line of its own.
    ~cProgress() {
        if (fShown) {
            show(fTotal, fTotal);
            fErr << "\n" << std::flush;
        }
    }
    void update(int64_t done, int64_t total) {
        if (!fEnabled || total < kProgressThreshold)
            return;
        const auto now = std::chrono::steady_clock::now();
        // The first update and the one that reaches the total are shown whatever the time; those
        // between wait for 100 ms to pass. The steady clock is not moved by changes to the system
        // time.
        if (fShown && now - fLast < std::chrono::milliseconds(100) && done < total)
            return;
        fLast = now;
        fShown = true;
        fTotal = total;
        show(done, total);
    }

private:
    void show(int64_t done, int64_t total) {
        char line[128];
        // `done` is held to the total, so the line does not run past it. The unit is 1048576
        // bytes: 25165824 shows as 24.0.
        std::snprintf(line, sizeof line, "\rpelmor-pack: %s %.1f / %.1f MB", fWhat,
                      double(std::min(done, total)) / 1048576.0, double(total) / 1048576.0);
        fErr << line << std::flush;
    }

    std::ostream& fErr;
    bool fEnabled;
    int64_t fTotal = 0;
    const char* fWhat;
    bool fShown = false;
    std::chrono::steady_clock::time_point fLast;
};

// An open pack file: the file, its stream and its catalog.
struct sOpenPack {
    // The order of these three matters: the stream is given a plain pointer to the file and the
    // catalog one to the stream. Members are destroyed in reverse, so each goes before the one it
    // was built on.
    std::unique_ptr<BryFiles::ReadOnlyFile> file;
    std::unique_ptr<cTarnboxFileInputStream> stream;
    std::unique_ptr<cTarnboxCatalog> catalog;

    explicit sOpenPack(const std::string& path) {
        // Said plainly: the file reader's own words give the absolute path and an errno.
        struct stat st;
        const bool found = ::stat(path.c_str(), &st) == 0;
        // Other stat failures fall through to the file reader, which reports them in its own way.
        if (!found && errno == ENOENT)
            throw std::runtime_error("no such file: the pack does not exist");
        if (found && S_ISDIR(st.st_mode))
            throw std::runtime_error("a folder, not a pack (pelmor-pack create makes one of a folder)");
        BryFiles::Path p(utf8ToWideString(path.c_str()));
        file.reset(new BryFiles::ReadOnlyFile(p));
        stream.reset(new cTarnboxFileInputStream(p, file.get()));
        catalog.reset(new cTarnboxCatalog(stream.get()));
    }
};

// A failure inside a member: names the member.
class cMemberError : public std::runtime_error {
public:
    // The text is the member, a colon, a space and the reason. commandVerify cuts that prefix off
    // by its length, so the two must change together.
    cMemberError(const std::string& member, const std::string& what)
        : std::runtime_error(member + ": " + what) {}
};

// `folder` is empty at the top level and otherwise ends in "/": "drums/" and "a.wav" give
// "drums/a.wav".
std::string memberPath(const std::string& folder, const sTarnboxEntry& e) {
    return folder + wideToUtf8(e.name);
}

// The filter string of a file member and its content size, without reading the content.
void peekFileMember(cTarnboxCatalog& catalog, int32_t index, std::string& filters, int64_t& size) {
    // A file member begins with its filter letters, ended by a zero byte. Only those are read, one
    // byte at a time, so listing a big pack stays quick.
    std::unique_ptr<cTarnboxPartialInputStream> window(catalog.openEntryWindow(index));
    filters.clear();
    for (;;) {
        char c = 0;
        window->read(1, &c);
        if (c == 0)
            break;
        filters.push_back(c);
        // Stops the loop on data that has no zero byte near its start.
        if (filters.size() > static_cast<size_t>(cTarnboxCompositeInputStream::kMaxFilterLength))
            throw std::runtime_error("Invalid format (invalid composite stream format)");
    }
    // What is left after the letters and their zero byte, less four bytes of checksum for each C
    // or c. A window of 1000 bytes with the filters "Cx" holds 1000 - 2 - 1 - 4 = 993 bytes of
    // content.
    size = window->getSize() - static_cast<int64_t>(filters.size()) - 1;
    for (char c : filters)
        if (c == 'C' || c == 'c')
            size -= 4;
}

// The time is given in UTC, so a listing does not depend on the machine's time zone. A time that
// gmtime_r cannot express becomes "-".
std::string formatTime(int64_t fileTime) {
    const int64_t seconds = BryFiles::fileTimeToUnixTime(static_cast<uint64_t>(fileTime));
    const time_t t = static_cast<time_t>(seconds);
    struct tm parts;
    if (!gmtime_r(&t, &parts))
        return "-";
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    return text;
}

// Calls visit(catalog, index, path) for a folder first and then for what is inside it. The catalog
// passed is the one that holds the member, so the index is valid only there. A nested catalog
// lives just as long as the walk through it, so a visitor must not keep references to it or its
// entries.
template <typename Visit>
void forEachMember(cTarnboxCatalog& catalog, const std::string& folder, int depth, Visit&& visit) {
    // Bounds the recursion, since the nesting comes from the file.
    if (depth > 64)
        throw std::runtime_error(folder + ": packs nested too deeply");
    for (int32_t i = 0; i < catalog.getCount(); ++i) {
        const sTarnboxEntry& e = catalog.entry(i);
        const std::string path = memberPath(folder, e);
        if (e.isFolder()) {
            visit(catalog, i, path);
            std::unique_ptr<cTarnboxInternalSubCatalog> sub;
            try {
                // Only the opening is wrapped. What a visitor throws further down passes through
                // unchanged, so visitors name their own member.
                sub.reset(catalog.openSubCatalog(i));
            } catch (const std::exception& ex) {
                throw cMemberError(path, ex.what());
            }
            forEachMember(*sub, path + "/", depth + 1, visit);
        } else {
            visit(catalog, i, path);
        }
    }
}

// Reads a file member's whole content through its filters, handing each chunk on.
template <typename Sink>
void readMember(cTarnboxCatalog& catalog, int32_t index, const std::string& path,
                std::vector<uint8_t>& buffer, Sink&& sink) {
    try {
        std::unique_ptr<cTarnboxInternalFileInputStream> stream(catalog.openFile(index));
        int64_t left = stream->getSize();
        // Starts the reading at the first content byte, before the empty case below as well.
        stream->seek(0);
        if (left == 0)
            stream->read(0, buffer.data());  // an empty checked member compares its trailer
        while (left > 0) {
            // The last piece is shorter: a content of 2.5 chunks comes as two full ones and a
            // half.
            const int32_t n = static_cast<int32_t>(std::min<int64_t>(left, kChunk));
            stream->read(n, buffer.data());
            sink(buffer.data(), n);
            left -= n;
        }
    } catch (const cMemberError&) {
        // A failure that already names its member goes on as it is, so the name is not put in
        // front twice. Others, including what the sink throws, get the path here.
        throw;
    } catch (const std::exception& ex) {
        throw cMemberError(path, ex.what());
    }
}

// Adds up the sizes in the entries, opening nested packs but reading no file content. It serves as
// the total for the progress line; a negative size counts as 0.
int64_t contentTotal(cTarnboxCatalog& catalog) {
    int64_t total = 0;
    forEachMember(catalog, std::string(), 0, [&](cTarnboxCatalog& c, int32_t i, const std::string&) {
        if (!c.entry(i).isFolder())
            total += std::max<int64_t>(c.entry(i).size, 0);
    });
    return total;
}

int commandCreate(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                  bool showProgress) {
    // The first three words are the command, the pack to write and the folder to read; everything
    // after them must be a --filter.
    if (args.size() < 3)
        throw cUsage("create needs OUT.tarnbox and DIR");
    sFolderOptions options;
    for (size_t i = 3; i < args.size(); ++i) {
        std::string rule;
        // Takes "--filter RULE" and "--filter=RULE". A --filter at the very end, with no rule
        // behind it, falls through to the unknown argument message.
        if (args[i] == "--filter" && i + 1 < args.size())
            rule = args[++i];
        else if (args[i].compare(0, 9, "--filter=") == 0)
            rule = args[i].substr(9);
        else
            throw cUsage("unknown argument \"" + args[i] + "\"");
        // Splits at the last "=", so a pattern may contain one itself: "a=b*.wav=Cx" gives the
        // pattern "a=b*.wav" and the filters "Cx". Without any "=" the whole rule is the filters
        // and the pattern is empty.
        const size_t eq = rule.rfind('=');
        std::string pattern = eq == std::string::npos ? std::string() : rule.substr(0, eq);
        std::string filters = eq == std::string::npos ? rule : rule.substr(eq + 1);
        // An empty answer means that the filters are accepted. Checking here turns a bad letter
        // into a usage error before any packing starts.
        const std::string why = checkFilterString(filters);
        if (!why.empty())
            throw cUsage("--filter " + rule + ": " + why);
        // Added in the order given, which matters because the first matching rule wins.
        options.rules.emplace_back(pattern, filters);
    }
    cProgress progress(err, showProgress, "packing");
    // The callback holds a reference to progress, which lives until the function returns, past the
    // call that uses it.
    options.progress = [&](int64_t done, int64_t total) { progress.update(done, total); };
    writePackFromFolder(args[1], args[2], options);
    (void)out;
    return 0;
}

int commandList(const std::vector<std::string>& args, std::ostream& out) {
    if (args.size() != 2)
        throw cUsage("list needs PACK");
    sOpenPack pack(args[1]);
    // Lines are written during the walk, so a member that fails leaves the lines before it already
    // printed.
    forEachMember(*pack.catalog, std::string(), 0,
                  [&](cTarnboxCatalog& catalog, int32_t i, const std::string& path) {
                      const sTarnboxEntry& e = catalog.entry(i);
                      std::string filters = "-";
                      // A folder shows the size in its entry. For a file, peekFileMember replaces
                      // this with the size of the content without filter letters and checksums.
                      int64_t size = e.size;
                      if (!e.isFolder()) {
                          try {
                              peekFileMember(catalog, i, filters, size);
                          } catch (const std::exception& ex) {
                              throw cMemberError(path, ex.what());
                          }
                          if (filters.empty())
                              filters = "-";
                      }
                      // Four fields separated by tabs: path, size, filters and time. A folder's
                      // path ends in "/", and "-" stands for no filters.
                      out << path << (e.isFolder() ? "/" : "") << "\t" << size << "\t" << filters
                          << "\t" << formatTime(e.modificationTime) << "\n";
                  });
    return 0;
}

// Checks every member it can: a file member's entry checksum over its stored bytes, and its
// content read through its filters (whose 'C' and 'c' compare their own checksums). A member
// with neither is read through but not vouched for. Damaged members are named on err and the
// check goes on with the next; any damage gives exit code 1.
int commandVerify(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                  bool showProgress) {
    if (args.size() != 2)
        throw cUsage("verify needs PACK");
    sOpenPack pack(args[1]);
    const int64_t total = contentTotal(*pack.catalog);
    cProgress progress(err, showProgress, "verifying");
    std::vector<uint8_t> buffer(kChunk);
    // Content bytes read so far, over the whole pack and not per member.
    int64_t done = 0;
    int64_t folders = 0, files = 0, checked = 0, unchecked = 0, damaged = 0;
    // Counts the damage as well as naming it; the count decides the summary and the exit code.
    auto report = [&](const std::string& path, const std::string& why) {
        ++damaged;
        err << "pelmor-pack: " << args[1] << ": " << path << ": " << why << "\n";
    };
    // A std::function, because the lambda has to call itself by name for nested packs.
    std::function<void(cTarnboxCatalog&, const std::string&, int)> visit =
        [&](cTarnboxCatalog& catalog, const std::string& folder, int depth) {
            if (depth > 64)
                throw std::runtime_error(folder + ": packs nested too deeply");
            for (int32_t i = 0; i < catalog.getCount(); ++i) {
                const sTarnboxEntry& e = catalog.entry(i);
                const std::string path = memberPath(folder, e);
                if (e.isFolder()) {
                    ++folders;
                    std::unique_ptr<cTarnboxInternalSubCatalog> sub;
                    try {
                        sub.reset(catalog.openSubCatalog(i));
                    } catch (const std::exception& ex) {
                        report(path + "/", ex.what());
                        continue;
                    }
                    visit(*sub, path + "/", depth + 1);
                    continue;
                }
                ++files;
                // The mark in spare2 says that spare1 holds a CRC-32 of the stored bytes. Without
                // it spare1 is not compared with anything.
                const bool entryCrc = e.spare2 == kEntryCrcMark;
                bool bad = false;
                if (entryCrc) {
                    try {
                        std::unique_ptr<cTarnboxPartialInputStream> window(catalog.openEntryWindow(i));
                        // The checksum runs on from chunk to chunk, starting at 0, so the member
                        // need not fit in memory.
                        uint32_t crc = 0;
                        for (int64_t left = window->getSize(); left > 0;) {
                            const int32_t n = static_cast<int32_t>(std::min<int64_t>(left, kChunk));
                            window->read(n, buffer.data());
                            crc = crc32Update(buffer.data(), buffer.data() + n, crc);
                            left -= n;
                        }
                        if (crc != static_cast<uint32_t>(e.spare1)) {
                            report(path, "CRC error (data is corrupt)");
                            bad = true;
                        }
                    } catch (const std::exception& ex) {
                        report(path, ex.what());
                        bad = true;
                    }
                }
                // Declared out here because the tally below still needs the letters. It stays
                // empty when the entry checksum has already failed.
                std::string filters;
                // The content is read only if the first check found nothing wrong, so a damaged
                // member is reported once.
                if (!bad) {
                    try {
                        int64_t size = 0;
                        peekFileMember(catalog, i, filters, size);
                        // The bytes themselves are dropped: reading them to the end through the
                        // filters is what makes C and c compare their checksums.
                        readMember(catalog, i, path, buffer, [&](const uint8_t*, int32_t n) {
                            done += n;
                            progress.update(done, total);
                        });
                    } catch (const cMemberError& ex) {
                        // Takes off the path and ": " that cMemberError put in front, because
                        // report adds the path again. For "a/b.wav" that is 7 + 2 = 9 characters.
                        report(path, std::string(ex.what()).substr(path.size() + 2));
                        bad = true;
                    } catch (const std::exception& ex) {
                        report(path, ex.what());
                        bad = true;
                    }
                }
                // Members with a checksum count here even when they failed, but the summary shows
                // this number only when nothing is damaged.
                if (entryCrc || filters.find_first_of("Cc") != std::string::npos)
                    ++checked;
                else if (!bad)
                    ++unchecked;
            }
        };
    visit(*pack.catalog, std::string(), 0);
    // Writes "1 file", but "0 files" and "2 files".
    auto count = [](int64_t n, const char* what) {
        return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
    };
    out << args[1] << ": " << count(folders + files, "member") << " (" << count(folders, "folder") << ", "
        << count(files, "file") << "): ";
    if (damaged > 0)
        out << damaged << " damaged";
    else
        out << count(checked, "file") << " checked, intact";
    if (unchecked > 0)
        out << "; " << count(unchecked, "file") << " without a checksum (read, not checked)";
    out << "\n";
    return damaged > 0 ? 1 : 0;
}

void setTime(int fd, int64_t fileTime) {
    // File times count 100 ns ticks from 1601, and the constant is the distance to 1970. After it
    // is taken off, 15000000 ticks give 1 second and 5000000 * 100 = 500000000 ns. An earlier time
    // leaves the file with the one it got when written.
    const int64_t ticks = fileTime - 116444736000000000LL;
    if (ticks < 0)
        return;
    struct timespec times[2];
    times[0].tv_sec = static_cast<time_t>(ticks / 10000000);
    times[0].tv_nsec = static_cast<long>((ticks % 10000000) * 100);
    times[1] = times[0];
    ::futimens(fd, times);
}

// Creates members relative to the open descriptor of their folder, by their plain name; the full
// path serves only for messages. The first failure ends the whole extraction by exception.
void extractCatalog(cTarnboxCatalog& catalog, int folderFd, const std::string& folder, int depth,
                    std::vector<uint8_t>& buffer, const std::function<void(int64_t)>& advance) {
    if (depth > 64)
        throw std::runtime_error(folder + ": packs nested too deeply");
    for (int32_t i = 0; i < catalog.getCount(); ++i) {
        const sTarnboxEntry& e = catalog.entry(i);
        const std::string name = wideToUtf8(e.name);
        const std::string path = folder + name;
        // Checked before anything is made for the member. One refused name stops the extraction
        // instead of being passed over.
        const std::string why = checkMemberName(e.name);
        if (!why.empty())
            throw cMemberError(path, "refused: " + why);
        if (e.isFolder()) {
            std::unique_ptr<cTarnboxInternalSubCatalog> sub;
            try {
                sub.reset(catalog.openSubCatalog(i));
            } catch (const std::exception& ex) {
                throw cMemberError(path, ex.what());
            }
            // Closed when this member is done, so the descriptors held for folders grow with the
            // depth and not with the number of folders.
            const cScopedFd fd(openSubFolderNoFollow(folderFd, name, path));
            extractCatalog(*sub, fd.get(), path + "/", depth + 1, buffer, advance);
            continue;
        }
        // O_NOFOLLOW makes the open fail if the name is a symbolic link, so nothing is written
        // through one.
        const int fd = ::openat(folderFd, name.c_str(),
                                O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0)
            throw std::runtime_error(path + ": cannot create: " + std::strerror(errno));
        // Closes the descriptor however this round of the loop ends, by exception too.
        std::unique_ptr<int, void (*)(int*)> closer(new int(fd), [](int* f) {
            ::close(*f);
            delete f;
        });
        try {
            readMember(catalog, i, path, buffer, [&](const uint8_t* data, int32_t n) {
                // write may take only part of a chunk, so the rest is offered again until all of
                // it is out.
                int32_t done = 0;
                while (done < n) {
                    const ssize_t w = ::write(fd, data + done, static_cast<size_t>(n - done));
                    // A signal interrupted the call before anything was written: try again.
                    if (w < 0 && errno == EINTR)
                        continue;
                    // A write of 0 bytes sets no errno, so it is reported as a full disk.
                    if (w <= 0)  // readMember names the member
                        throw std::runtime_error(std::string("cannot write: ") +
                                                 std::strerror(w < 0 ? errno : ENOSPC));
                    done += static_cast<int32_t>(w);
                }
                advance(n);
            });
        } catch (...) {
            ::unlinkat(folderFd, name.c_str(), 0);  // no half-written file stays behind
            // Thrown on unchanged after the removal, so the message still names the member and the
            // cause.
            throw;
        }
        // After the last write, since writing would set the modification time anew.
        setTime(fd, e.modificationTime);
    }
}

// Extracts into a partial folder beside DIR that is renamed into place once complete: a failure
// or a stop leaves no half-extracted folder. DIR may exist if it is empty.
int commandExtract(const std::vector<std::string>& args, std::ostream& err, bool showProgress) {
    if (args.size() != 3)
        throw cUsage("extract needs PACK and DIR");
    std::string dir = args[2];
    // Takes off trailing slashes, so that "out/" and "out" name the same folder, but leaves "/"
    // itself.
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    struct stat st;
    // stat follows links, so a link to a folder passes as a folder. A DIR that does not exist
    // skips this block.
    if (::stat(dir.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode))
            throw std::runtime_error(dir + ": not a folder");
        std::error_code error;
        if (!std::filesystem::is_empty(dir, error))
            throw std::runtime_error(dir + ": the folder is not empty (extract makes a new folder)");
        // A link to an empty folder: the folder takes the pack's members.
        dir = std::filesystem::canonical(dir, error).string();
        if (error)
            throw std::runtime_error(dir + ": " + error.message());
    }
    // Opened before the partial folder is made, so a file that is no pack fails first.
    sOpenPack pack(args[1]);
    toolfiles::cFolderInPlace place(dir, false);
    // The members go into the partial folder, not into DIR, which gets them only at the commit.
    const int fd = ::open(place.work().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error(dir + ": cannot open folder: " + std::strerror(errno));
    std::unique_ptr<int, void (*)(int*)> closer(new int(fd), [](int* f) {
        ::close(*f);
        delete f;
    });
    const int64_t total = contentTotal(*pack.catalog);
    cProgress progress(err, showProgress, "extracting");
    int64_t done = 0;
    std::vector<uint8_t> buffer(kChunk);
    extractCatalog(*pack.catalog, fd, std::string(), 0, buffer, [&](int64_t n) {
        done += n;
        progress.update(done, total);
    });
    // Reached only when every member was written; an exception on the way passes it by.
    place.commit();
    return 0;
}

// Options of a command that takes none but its own: a word that starts with "-" is named as
// an unknown option rather than taken for a file.
void refuseOptions(const std::vector<std::string>& args, size_t from = 1) {
    // Starts behind the command word by default. A lone "-" is let through as a file name.
    for (size_t i = from; i < args.size(); ++i)
        if (args[i].size() > 1 && args[i][0] == '-')
            throw cUsage("unknown option \"" + args[i] + "\"");
}

const char* kUsage =
    "usage: pelmor-pack create OUT.tarnbox DIR [--filter [PATTERN=]FILTERS]...\n"
    "       pelmor-pack list PACK\n"
    "       pelmor-pack extract PACK DIR\n"
    "       pelmor-pack verify PACK\n"
    "FILTERS is a string of C (CRC checked at open), c (CRC checked at the end) and\n"
    "x (scrambled), applied first to last; an empty string stores files as they are.\n"
    "PATTERN matches a file's path inside DIR (\"*.wav\"); the first matching --filter\n"
    "wins, one without a pattern matches every file; unmatched files are unfiltered.\n"
    "extract makes DIR, a new or empty folder, whole or not at all.\n"
    "Sub-folders become nested packs. Every file member's entry carries the CRC-32 of\n"
    "the member, which verify checks (with the C and c filters' own); verify names each\n"
    "damaged member and counts the members that carry no checksum (packs made elsewhere).\n"
    "Exit status: 0 done, 1 the work failed (bad input, a damaged member, a failed write),\n"
    "2 wrong usage.\n";

}  // namespace

int runPackTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                bool showProgress) {
    try {
        if (args.empty())
            throw cUsage("no command");
        const std::string& command = args[0];
        if (command == "create") {
            // Only the command, the pack and the folder are checked here. What follows are
            // create's own --filter options, which commandCreate reads.
            refuseOptions(std::vector<std::string>(args.begin(), args.begin() + std::min<size_t>(args.size(), 3)));
            return commandCreate(args, out, err, showProgress);
        }
        if (command == "list" || command == "verify" || command == "extract")
            refuseOptions(args);
        if (command == "list")
            return commandList(args, out);
        if (command == "verify")
            return commandVerify(args, out, err, showProgress);
        if (command == "extract")
            return commandExtract(args, err, showProgress);
        if (command == "help" || command == "--help" || command == "-h") {
            // Help that was asked for goes to the normal output with exit code 0; after a mistake
            // the same text goes to the error stream.
            out << kUsage;
            return 0;
        }
        throw cUsage("unknown command \"" + command + "\"");
    } catch (const cUsage& e) {
        // This handler must stand before the general one, which would catch cUsage too and return
        // 1 without the usage text.
        err << "pelmor-pack: " << e.what() << "\n" << kUsage;
        return 2;
    } catch (const std::exception& e) {
        // Pack commands name the pack (and the member); create's errors name their file.
        const bool namePack = args.size() > 1 && args[0] != "create";
        err << "pelmor-pack: " << (namePack ? args[1] + ": " : std::string()) << e.what() << "\n";
        return 1;
    }
}

}  // namespace tarnbox
