#pragma once
// Writes content packs (".tarnbox") exactly as the pack reader reads them: the magic, each
// member's data (a file member as its filter string, a NUL and the filtered content; a folder
// member as a nested pack), the table of contents as a composite stream, and its length.
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "WideString.h"

namespace tarnbox {

// A file member's entry may carry the CRC-32 of the member's stored bytes (its filter string, the
// NUL and the filtered content) in its first spare field, marked by this value in the second.
// The reader leaves both fields alone; "pelmor-pack verify" checks the sum. Unlike a 'C' or 'c'
// filter it costs the member nothing when read: samples, which the sampler reads at any
// position, stay unfiltered and still carry a checksum.
constexpr int32_t kEntryCrcMark = 0x31435243;  // "CRC1"

// Filter strings hold 'C', 'c' and 'x' only, at most 16 of them. Empty: the reason.
std::string checkFilterString(const std::string& filters);

// A member name that can be written and extracted safely: well-formed UTF-8 of code points up
// to U+FFFF, 1 to 511 characters, not "." or "..", no "/", "\" or NUL. Empty: the reason.
std::string checkMemberName(const std::string& utf8Name);
std::string checkMemberName(const WideString& name);

// The stored form of content under a filter string: the string, a NUL, then the content run
// through each filter from the first character to the last ('C'/'c' append the CRC-32 of what
// they received, least significant byte first; 'x' scrambles).
std::vector<uint8_t> encodeComposite(const std::string& filters, const std::vector<uint8_t>& content);

// FILETIME (100-ns ticks since 1601) of a Unix time.
int64_t unixToFileTime(int64_t seconds, int64_t nanoseconds = 0);

// ---- Packs built in memory (tests, seeds) ----

struct sMember {
    std::string name;  // raw bytes, written as given (no check)
    bool folder = false;
    std::string filters;                // file members
    std::vector<uint8_t> content;       // file members
    std::vector<sMember> children;      // folder members
    int64_t modificationTime = 0;       // FILETIME
    int32_t attributes = -1;            // -1: 0x10 for folders, else 0
    bool entryCrc = false;              // file members: the entry carries the CRC-32 of the member
};

// Members are written in the order given; the reader sorts them.
std::vector<uint8_t> buildPack(const std::vector<sMember>& members,
                               const std::string& tocFilters = "C");

// ---- Packs made from a folder on disk ----

struct sFolderOptions {
    // (pattern, filters): the first rule whose pattern matches a file's path inside the folder
    // (fnmatch, "*" crossing "/") gives its filters; a file that no rule matches is stored
    // unfiltered. An empty pattern matches every file.
    std::vector<std::pair<std::string, std::string>> rules;
    std::string tocFilters = "C";
    // Called now and then with (bytes of content done, bytes of content in all).
    std::function<void(int64_t, int64_t)> progress;
};

// Packs every file of the folder, sub-folders as nested packs, names sorted as the reader
// sorts them, each file member's entry with the CRC-32 of the member, into a new file at outPath (written beside it and renamed into place). Throws
// std::runtime_error naming the file for unreadable input, symbolic links, bad names, names
// equal but for case, and a table of contents above the reader's limit.
void writePackFromFolder(const std::string& outPath, const std::string& folder,
                         const sFolderOptions& options);

}  // namespace tarnbox
