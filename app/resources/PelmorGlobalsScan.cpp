/*
 * Lists one catalog level at a time, sorts it by name, then walks it: folders are opened and
 * scanned in turn, while a file goes to the targets whose filter fits. The relative folder text
 * grows by one "name/" per level, and the catalog is shared down the walk so that each entry
 * reference can be built from it.
 */
#include "PelmorGlobalsScan.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "StringUtils.h"

namespace {

// Only the text after the last dot counts: "Kit.KPINFO" gives "kpinfo", "a.tar.gz" gives "gz". No
// dot, or a dot at the end, gives an empty string, which only an empty filter matches.
std::string lowerExtension(const std::string& name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos)
        return std::string();
    std::string extension = name.substr(dot + 1);
    for (char& c : extension)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return extension;
}

std::string entryName(iVqResourceCatalog& catalog, int32_t index) {
    int buffer[kVqResourceNameBufferSize] = {0};
    catalog.getName(index, buffer);
    // Forces a terminator, whatever getName wrote.
    buffer[kVqResourceNameBufferSize - 1] = 0;
    return wideToUtf8(intArrayToWide(buffer));
}

void scanCatalog(const std::shared_ptr<iVqResourceCatalog>& catalog, const std::string& folder,
                 const std::vector<sResourceScanTarget>& targets, int depth) {
    const int32_t count = catalog->getCount();
    std::vector<std::pair<std::string, int32_t>> entries;
    entries.reserve(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i)
        entries.emplace_back(entryName(*catalog, i), i);
    // Pairs compare by name first, so equal names fall back to index order.
    std::sort(entries.begin(), entries.end());
    for (const auto& entry : entries) {
        const std::string& name = entry.first;
        if (name.empty() || name == "." || name == "..")
            continue;
        if (catalog->isFolder(entry.second)) {
            if (depth >= kResourceScanMaxDepth)
                continue;
            std::shared_ptr<iVqResourceCatalog> child(catalog->openCatalog(entry.second));
            if (child)
                scanCatalog(child, folder + name + "/", targets, depth + 1);
            continue;
        }
        const std::string extension = lowerExtension(name);
        const sResourceEntryRef ref(catalog, entry.second);
        for (const sResourceScanTarget& target : targets)
            if (target.action && (target.extension.empty() || target.extension == extension))
                target.action->onResourceFound(folder, name, ref);
    }
}

}  // namespace

void scanResourceFolder(const std::string& folder, const std::vector<sResourceScanTarget>& targets) {
    auto catalog = std::make_shared<cVqExternalResourceCatalog>(utf8ToWideString(folder.c_str()));
    scanCatalog(catalog, std::string(), targets, 0);
}
