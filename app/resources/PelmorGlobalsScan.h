#pragma once
// A resource scan over a folder tree on disk: every file found is reported to the actions whose
// extension filter it passes, with its folder inside the tree and its entry reference.
#include <string>
#include <vector>

#include "VqResources.h"

struct sResourceScanTarget {
    iScanForResourcesAction* action = nullptr;
    // Lower-case extension without the dot ("kpinfo"); empty: every file.
    std::string extension;
};

// Sub-folders deeper than this are not entered (guards against link cycles).
constexpr int kResourceScanMaxDepth = 16;

// Walks the folder (UTF-8 path) depth first, entries in name order (so that what a scan builds
// does not depend on the file system). For each file, every target whose
// filter matches the extension (ignoring case) is called with the file's folder relative to the
// scanned one ("" at the top, else ending in "/"), its name and its entry. Exceptions of the
// actions propagate. Throws BryFiles::Exception when the top folder cannot be listed; folders
// below it that cannot be listed are skipped.
void scanResourceFolder(const std::string& folder, const std::vector<sResourceScanTarget>& targets);
