#pragma once
// Reads for a caller that must never wait on a file for good: a host's thread opening an
// instance, its scripts reading text, tables and pictures. The read runs on a reader of ours (a
// small pool, reused); the caller waits for it while its file calls return, each within the
// stall limit (the sample engine's), then gets an error that names the file, and a log line says
// the same. A slow file that answers is read however long it takes. The reader keeps alive
// everything the read touches (the job owns its streams), and a read that has not returned
// keeps the plug-in's code loaded (as the sample readers do), so it never returns into code a
// host has unloaded.
//
// A file found stalled stays so until its stuck read returns: further reads of it fail at once
// instead of each waiting a stall limit again; other files read as ever. Inside a cHostReadScope
// (an instance's boot), once one read has stalled, the others are given up once a call of theirs
// has not returned for a short while: the boot as a whole waits about one stall limit for files
// that hang, not one per file, and still reads the files that answer slowly.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "VqResources.h"

class iIOResourceInstance;

// The longest a caller waits for one read: the sample engine's stall limit as set for the
// process (sSampleStreamingSettings), else its default.
std::chrono::milliseconds guardedReadStallLimit();

// How long a read inside a scope waits for a call of it to return once another read of the
// scope has stalled (longer than a call of a slow share takes).
constexpr std::chrono::milliseconds kGuardedReadPatienceAfterStall{2500};

// Thrown where a host's call stops because the process's exit has begun (a read left then, an
// opening between its stages): exit waits for that call, and no one will use what it would make.
// No file is at fault: nothing is marked stalled and nothing is told. A std::exception, so that
// a thread that catches errors and goes on does so with this one too.
class xExitBegun : public std::exception {
public:
    const char* what() const noexcept override { return "the process exits"; }
};

// Keeps what a thread of ours holds, once exit has begun, to the process's end: its last owner
// going would free it, and what it holds, while exit may be destroying what they use.
void keepUntilTheProcessEnds(std::shared_ptr<void> held);

// Runs job on a thread of ours and waits for it. fileKey names the file on disk that the job
// reads (a pack's path, or a plain file's), what the resource read (for the messages). What the
// job throws is thrown here. A job that does not end in time is left to run; this throws
// xVqException naming the resource and the file. job must own (by value, shared_ptr) all it
// touches. Once the process's exit has begun, a read still out is left with xExitBegun.
void runGuardedRead(const std::string& fileKey, const std::string& what, std::function<void()> job);

// The file on disk that an entry's stream reads: a pack member's pack, a folder's file.
std::string guardedReadFileKey(const sResourceEntryRef& entry);

// Opens a fresh stream over the entry (over the plain file at plainPath when the entry has no
// catalog) on the guarded reader and runs use on it there. use must own what it keeps.
void useResourceGuarded(const sResourceEntryRef& entry, const WideString& plainPath, const std::string& what,
                        std::function<void(iVqResourceInputStream&)> use);
// The whole resource into out, read as useResourceGuarded reads.
void readWholeResourceGuarded(const sResourceEntryRef& entry, const WideString& plainPath, const std::string& what,
                              std::vector<uint8_t>& out);

// Walks a domain into the process's scan cache on the guarded reader, unless it is there: the
// scan that follows then reads nothing. The limit holds per read of the walk: a walk whose reads
// keep answering is waited for; one whose read does not answer throws as a read does. Once reads
// are slow, the sub-catalogs of a catalog are opened side by side.
void warmScanGuarded(std::shared_ptr<iIOResourceInstance> io, const std::string& domain);

// Whether a read of that file was found stalled and has not returned yet.
bool isGuardedReadFileStalled(const std::string& fileKey);

// Reads of the guard whose callers gave up and that have not returned yet.
int guardedReadsOutstanding();

// The reader threads now (idle or reading).
int guardedReadThreads();

// Whether the text is that of a read given up because its file did not answer.
bool isGuardedReadStallText(const std::string& text);

// Marks the calling thread's reads as one boot's while it lives (scopes nest).
class cHostReadScope {
public:
    cHostReadScope();
    ~cHostReadScope();
    cHostReadScope(const cHostReadScope&) = delete;
    cHostReadScope& operator=(const cHostReadScope&) = delete;
    // Whether a read of this thread's outermost scope stalled.
    static bool anyStalled();
};

// Reads found stalled in this process so far (a loader compares it before and after).
uint64_t guardedReadStallCount();

// How many reads runGuardedReadsSideBySide keeps in flight at once.
constexpr size_t kGuardedReadsAtOnce = 8;

// One read for runGuardedReadsSideBySide: as runGuardedRead's arguments.
struct sGuardedRead {
    std::string fileKey;
    std::string what;
    std::function<void()> work;
};

// Runs reads that do not depend on each other, each as runGuardedRead runs it (its own stall
// limit; a stalled file's read fails at once), and returns once each has run or was given up:
// what read i threw is at i (null when it ran through). While reads are fast they go one after
// another, as runGuardedRead would run them (a local disk starts no reader for them; a caller
// that is itself a guarded read runs them on its own thread); once one was slow, up to
// kGuardedReadsAtOnce go side by side on the readers.
std::vector<std::exception_ptr> runGuardedReadsSideBySide(std::vector<sGuardedRead> reads);
