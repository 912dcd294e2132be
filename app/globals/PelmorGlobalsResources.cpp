// Resource access by (domain, path, flat): the index of pack members and the flat file list
// that the scans fill, resolution, and the file operations on resolved paths.
#include "PelmorGlobalsImpl.h"

#include <atomic>
#include <climits>
#include <cstring>
#include <stdexcept>

#include "GuardedReads.h"
#include "IOResourceInstance.h"
#include "LogUtils.h"
#include "ScanForResources.h"
#include "StringUtils.h"
#include "VqException.h"

namespace {

// Appends the scanned files: bare names, or folder and name.
class cFileListScanner : public iScanForResourcesAction {
public:
    // Keeps a reference to the caller's vector, which must outlive the scan. Names are appended:
    // what the vector held before stays, and equal bare names from different folders are not
    // merged.
    cFileListScanner(std::vector<std::string>& names, bool flat) : fNames(names), fFlat(flat) {}
    void onResourceFound(const std::string& folder, const std::string& name,
                         const sResourceEntryRef&) override {
        if (name.empty())
            return;
        // The folder is joined as it comes, so it has to bring its own trailing separator.
        fNames.push_back(fFlat ? name : folder + name);
    }

private:
    std::vector<std::string>& fNames;
    bool fFlat;
};

bool endsWith(const std::string& text, const char* suffix) {
    const size_t n = std::strlen(suffix);
    // The length test comes first: without it the subtraction would wrap around for a text shorter
    // than the suffix.
    return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

// A relative path in its plain form ("a/b.txt": no empty, "." or ".." part): one that the scan
// would list as it is written.
bool isPlainRelativePath(const std::string& path) {
    // The loop takes the path apart at each "/". "a/b.txt" passes with the parts "a" and "b.txt";
    // "/a", "a//b" and "a/" fail on an empty part, and "../a" on its first one.
    if (path.empty() || path.find('\\') != std::string::npos)
        return false;
    size_t start = 0;
    for (;;) {
        const size_t end = path.find('/', start);
        const std::string part = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (part.empty() || part == "." || part == "..")
            return false;
        if (end == std::string::npos)
            return true;
        start = end + 1;
    }
}

int32_t checkedSize(size_t size, const char* operation, const std::string& domain,
                    const std::string& path) {
    // Sizes are handed on as int32_t, so a larger one is refused here instead of turning into a
    // wrong or negative number in the cast.
    if (size > static_cast<size_t>(INT32_MAX))
        VEMORA_THROW(std::runtime_error(std::string(operation) + ": resource too large " +
                                        domain + ":" + path));
    return static_cast<int32_t>(size);
}

// Opens the trace scope of a resource operation and writes its trace line.
#define RESOURCE_CALL(name, domain, path, flat)          \
    cTraceScope scope(true);                             \
    scope.enter("cPelmorGlobals::" name);                \
    traceResourceCall(name, domain, path, flat)

}  // namespace

// The leading letter keeps flat and non-flat names apart: "x.txt" in "app" gives "Fapp:x.txt" when
// flat and "_app:x.txt" when not. Code that fills the maps and code that searches them must both
// build their keys here.
std::string makeResourceKey(const std::string& domain, const std::string& path, bool flat) {
    std::string key;
    key.reserve(domain.size() + path.size() + 2);
    key += flat ? 'F' : '_';
    key += domain;
    key += ':';
    key += path;
    return key;
}

void cPelmorGlobals::traceResourceCall(const char* name, const std::string& domain,
                                       const std::string& path, bool flat) {
    VEMORA_TRACE("RESOURCETRACE: %s(%s, %s, %s)", name, domain.c_str(), path.c_str(),
                 flat ? "flat" : "non-flat");
}

void cPelmorGlobals::indexResource(const std::string& domain, const std::string& folder,
                                   const std::string& name, const sResourceEntryRef& entry) {
    // A pack is not listed under its own name; only its members are.
    if (name.empty() || endsWith(name, ".tarnbox"))
        return;
    std::lock_guard<std::recursive_mutex> lock(fResourceMutex);
    // The key holds the bare name, so a file found later replaces an earlier one of the same name
    // from another folder. A loose "x.txt" in folder "art/" of "app" gives the key "Fapp:x.txt"
    // with the value "art/" in fFlatFileList, and "art/x.txt" in fAppLooseFiles.
    const std::string key = makeResourceKey(domain, name, true);
    VEMORA_TRACE("%s", key.c_str());
    // A member of a pack: inside a pack that the walk entered, or in a domain that is itself
    // a pack file.
    if (folder.find(".tarnbox") != std::string::npos ||
        dynamic_cast<cVqTarnboxResourceCatalog*>(entry.getCatalog().get()) != nullptr)
        fResourceIndex[key] = entry;
    else if (domain == "app")
        fAppLooseFiles.insert(folder + name);
    fFlatFileList[key] = folder;
}

// Gives the folder to put in front of a flat name. For a non-flat path or a name that no scan
// found it is empty, so callers can prepend it without a test and the path is then used as given.
std::string cPelmorGlobals::flatPrefix(const std::string& domain, const std::string& path,
                                       bool flat) {
    if (!flat)
        return std::string();
    // locate calls this while it already holds the mutex, which works only because the mutex is
    // recursive.
    std::lock_guard<std::recursive_mutex> lock(fResourceMutex);
    auto found = fFlatFileList.find(makeResourceKey(domain, path, true));
    return found == fFlatFileList.end() ? std::string() : found->second;
}

// Keeps fAppLooseFiles in step with saves and removals, because locate trusts that set without
// asking the disk. Callers run it after the file operation, so an operation that throws leaves the
// set as it was.
void cPelmorGlobals::noteAppFile(const std::string& domain, const std::string& resolved, bool there) {
    if (domain != "app")
        return;
    std::lock_guard<std::recursive_mutex> lock(fResourceMutex);
    if (there)
        fAppLooseFiles.insert(resolved);
    else
        fAppLooseFiles.erase(resolved);
}

// Resolves in three steps: the index of pack members, then the set of loose "app" files, then the
// disk. On success where holds either entry or plainPath, which the readers take as their source;
// on failure both stay empty.
bool cPelmorGlobals::locate(const std::string& domain, const std::string& path, bool flat,
                            sLocatedResource& where, bool traceMissing) {
    const std::string key = makeResourceKey(domain, path, flat);
    where = sLocatedResource();
    where.name = domain + ":" + path;
    std::string resolved;
    bool knownToScan = false;
    bool askDisk = true;
    {
        // Only what the scans found is looked at under the lock: no file is touched here.
        std::lock_guard<std::recursive_mutex> lock(fResourceMutex);
        auto indexed = fResourceIndex.find(key);
        // The index is searched before the loose files, so a pack member wins over a loose file
        // with the same key.
        if (indexed != fResourceIndex.end()) {
            where.entry = indexed->second;
            where.fileKey = guardedReadFileKey(where.entry);
            return true;
        }
        resolved = flatPrefix(domain, path, flat) + path;
        if (domain == "app") {
            // The install folder is what its scan found (and what was saved there since): a
            // name it did not find is missing, without asking a share for each.
            knownToScan = fAppLooseFiles.count(resolved) != 0;
            // Only a plain path can be called missing because the scan did not list it. "../x.txt"
            // or "a\\x.txt" may name a real file in a spelling that the scan would not use, so the
            // disk is asked for those.
            askDisk = !knownToScan && !isPlainRelativePath(resolved);
        }
    }
    if (!knownToScan && !askDisk) {
        if (traceMissing)
            VEMORA_TRACE("getResourceSpec() Resource missing %s (not installed)", key.c_str());
        return false;
    }
    // From here on the lock is released, so a slow disk does not hold up other threads that need
    // the index.
    const WideString full = fIO->getResourcePath(domain, resolved.c_str());
    // The install folder does not change under a running instance: a file its scan found is
    // there, and asking the disk again would only wait on it.
    bool exists = knownToScan && !full.empty();
    if (!full.empty())
        where.fileKey = wideToUtf8(full);
    if (!full.empty() && !exists) {
        // Else the disk is asked on the guarded reader: a share that hangs hangs its stat too,
        // and a file already found stalled is not asked again.
        auto found = std::make_shared<std::atomic<bool>>(false);
        // The task holds copies and a shared pointer instead of references to locals, so it stays
        // valid even if it runs on after this call has returned. found starts as false: a check
        // that never finished counts as missing.
        runGuardedRead(where.fileKey, where.name, [found, io = fIO, domain, resolved] {
            found->store(io->fileExists(domain, resolved.c_str()));
        });
        exists = found->load();
    }
    if (exists) {
        where.plainPath = full;
        return true;
    }
    if (traceMissing)
        VEMORA_TRACE("getResourceSpec() Resource missing %s", key.c_str());
    return false;
}

std::shared_ptr<iVqResourceInputStream> cPelmorGlobals::openResource(const std::string& domain,
                                                                     const std::string& path,
                                                                     bool flat) {
    // The macro declares the local scope, so it has to stand as statements of its own in the
    // function body, once per function; the trace scope then lasts until the return.
    RESOURCE_CALL("openResource", domain, path, flat);
    sLocatedResource where;
    // A missing resource is a null stream here, while getRawResource and getTextResource throw for
    // it.
    if (!locate(domain, path, flat, where, true))
        return nullptr;
    // Opened on the guarded reader; the caller reads the stream it gets.
    auto opened = std::make_shared<std::shared_ptr<iVqResourceInputStream>>();
    // Copied out of where so that the task owns what it uses and does not depend on this stack
    // frame.
    const sResourceEntryRef entry = where.entry;
    const WideString plainPath = where.plainPath;
    runGuardedRead(where.fileKey, where.name, [opened, entry, plainPath] {
        *opened = entry.hasCatalog() ? entry.openStream() : openFileResourceStream(plainPath);
    });
    return *opened;
}

bool cPelmorGlobals::resourceExists(const std::string& domain, const std::string& path,
                                    bool flat) {
    RESOURCE_CALL("resourceExists", domain, path, flat);
    sLocatedResource where;
    // Absence is an ordinary answer to this question, so it is not traced as a missing resource.
    return locate(domain, path, flat, where, false);
}

std::vector<uint8_t>& cPelmorGlobals::getRawResource(const std::string& domain,
                                                     const std::string& path, bool flat,
                                                     std::vector<uint8_t>& out) {
    RESOURCE_CALL("getRawResource", domain, path, flat);
    // Opened and read on a guarded reader, without the resource lock: a file that does not
    // answer holds neither the caller nor the lock.
    sLocatedResource where;
    if (!locate(domain, path, flat, where))
        VEMORA_THROW(std::runtime_error("no such file " + domain + "," + path +
                                        " (note CASE SENSITIVE!)"));
    readWholeResourceGuarded(where.entry, where.plainPath, where.name, out);
    // A zero follows the content, so out is one byte longer than the data and an empty file gives
    // a single zero byte. Callers that need the real length must subtract it; getTextResource adds
    // none.
    out.push_back(0);
    return out;
}

std::string& cPelmorGlobals::getTextResource(const std::string& domain, const std::string& path,
                                             bool flat, std::string& out) {
    RESOURCE_CALL("getTextResource", domain, path, flat);
    sLocatedResource where;
    if (!locate(domain, path, flat, where))
        VEMORA_THROW(std::runtime_error("no such file " + domain + "," + path +
                                        " (note CASE SENSITIVE!)"));
    // Read into a local buffer first, so out keeps its old text when the read throws. The bytes
    // are passed on unchanged, a byte-order mark included, which is why fillModelFromParams skips
    // one itself.
    std::vector<uint8_t> bytes;
    readWholeResourceGuarded(where.entry, where.plainPath, where.name, bytes);
    out.assign(bytes.begin(), bytes.end());
    return out;
}

void cPelmorGlobals::saveTextResource(const std::string& domain, const std::string& path,
                                      bool flat, const std::string& text, bool append) {
    RESOURCE_CALL("saveTextResource", domain, path, flat);
    // Checked before the save, so a text that is too large leaves an existing file untouched.
    const int32_t size = checkedSize(text.size(), "saveTextResource", domain, path);
    // A flat name is saved where the scan found it: "x.txt" listed under "art/" goes to
    // "art/x.txt". A name not listed is saved under the path as given.
    const std::string resolved = flatPrefix(domain, path, flat) + path;
    fIO->saveFile(domain, resolved.c_str(), text.data(), size, append);
    // Without this, locate would go on reporting a newly saved plain path in "app" as not
    // installed.
    noteAppFile(domain, resolved, true);
}

void cPelmorGlobals::saveRawResource(const std::string& domain, const std::string& path,
                                     bool flat, const void* bytes, int32_t size) {
    RESOURCE_CALL("saveRawResource", domain, path, flat);
    // A null pointer is accepted together with size 0, which saves an empty file.
    if (size < 0 || (size > 0 && !bytes))
        VEMORA_THROW(std::runtime_error("saveRawResource: no data for " + domain + ":" + path));
    const std::string resolved = flatPrefix(domain, path, flat) + path;
    // Raw data has no append mode: the last argument, which saveTextResource takes from its
    // caller, is fixed to false.
    fIO->saveFile(domain, resolved.c_str(), bytes, size, false);
    noteAppFile(domain, resolved, true);
}

std::string cPelmorGlobals::getFullPath(const std::string& domain, const std::string& path,
                                        bool flat) {
    RESOURCE_CALL("getFullPath", domain, path, flat);
    const std::string resolved = flatPrefix(domain, path, flat) + path;
    // Only builds the path and does not check that the file exists, so it can also be used for a
    // file yet to be written.
    return wideToUtf8(fIO->getResourcePath(domain, resolved.c_str()));
}

void cPelmorGlobals::removeResource(const std::string& domain, const std::string& path,
                                    bool flat) {
    RESOURCE_CALL("removeResource", domain, path, flat);
    const std::string resolved = flatPrefix(domain, path, flat) + path;
    fIO->moveRenameFile(domain, resolved.c_str(), nullptr, nullptr, false);
    // Takes the name out of the loose files; otherwise locate would report the file as present
    // without looking at the disk.
    noteAppFile(domain, resolved, false);
}

void cPelmorGlobals::setPermissionsRecursive(const std::string& domain, const std::string& path,
                                             bool flat) {
    RESOURCE_CALL("setPermissionsRecursive", domain, path, flat);
    const std::string resolved = flatPrefix(domain, path, flat) + path;
    fIO->setPermissionsRecursive(domain, resolved.c_str());
}

bool cPelmorGlobals::execute(const std::string& kind, const std::string& domain,
                             const std::string& path, bool flat, const std::string& arguments,
                             bool elevate) {
    cTraceScope scope(true);
    scope.enter("cPelmorGlobals::execute");
    // Written out instead of using RESOURCE_CALL because this trace line carries kind as an
    // additional field.
    VEMORA_TRACE("RESOURCETRACE: %s(%s, %s, %s, %s)", "execute", kind.c_str(), domain.c_str(),
                 path.c_str(), flat ? "flat" : "non-flat");
    const std::string resolved = flatPrefix(domain, path, flat) + path;
    return fIO->execute(kind, domain, resolved.c_str(), arguments.c_str(), elevate);
}

// Locks, sizes and dates look at the path as given: flat shows only in the trace.
std::shared_ptr<cResourceLock> cPelmorGlobals::lockResource(const std::string& domain,
                                                            const std::string& path,
                                                            bool flat) {
    RESOURCE_CALL("lockResource", domain, path, flat);
    return fIO->lockResource(domain, path.c_str());
}

bool cPelmorGlobals::isResourceLocked(const std::string& domain, const std::string& path,
                                      bool flat) {
    RESOURCE_CALL("isResourceLocked", domain, path, flat);
    return fIO->isResourceLocked(domain, path.c_str());
}

int64_t cPelmorGlobals::getResourceSize(const std::string& domain, const std::string& path,
                                        bool flat) {
    RESOURCE_CALL("getResourceSize", domain, path, flat);
    return fIO->getFileSize(domain, path.c_str());
}

std::string cPelmorGlobals::getResourceModifiedTime(const std::string& domain,
                                                    const std::string& path, bool flat) {
    RESOURCE_CALL("getResourceModifiedTime", domain, path, flat);
    return fIO->getModificationDate(domain, path.c_str());
}

std::string cPelmorGlobals::getResourceHash(const std::string& domain, const std::string& path,
                                            bool flat) {
    RESOURCE_CALL("getResourceHash", domain, path, flat);
    sLocatedResource where;
    // Hashing nothing would look like a real digest: a missing resource is an error.
    if (!locate(domain, path, flat, where))
        VEMORA_THROW(std::runtime_error("no such file " + domain + "," + path +
                                        " (note CASE SENSITIVE!)"));
    // Shared with the task for the same reason as in locate: the digest must have a place to go
    // even if this call has already ended.
    auto hash = std::make_shared<std::string>();
    useResourceGuarded(where.entry, where.plainPath, where.name,
                       [hash](iVqResourceInputStream& stream) { *hash = hashWholeResource(stream); });
    return *hash;
}

void cPelmorGlobals::scanDomain(const std::string& domain, bool forceRescan, bool doNotCache) {
    scanInto(domain, nullptr, nullptr, forceRescan, doNotCache);
}

std::vector<std::string>& cPelmorGlobals::getFlatFileList(const std::string& domain,
                                                          const std::string& extension,
                                                          bool flat, bool forceRescan,
                                                          bool doNotCache,
                                                          std::vector<std::string>& out) {
    RESOURCE_CALL("getFlatFileList", domain, extension, flat);
    VEMORA_TRACE("iForceRescan: %s", forceRescan ? "true" : "false");
    // The scanner gets a plain pointer to this object. Declared before the scanner, it is
    // destroyed after the local pointer to the scanner is released.
    cFileListScanner files(out, flat);
    // Warming is left out when the caller forces a rescan or refuses the cache, as such a call is
    // not meant to rest on a stored result.
    if (!forceRescan && !doNotCache)
        warmScanGuarded(fIO, domain);
    std::shared_ptr<cScanForResources> scanner = createScanForResources();
    // The scanner receives the extension together with the action; cFileListScanner itself does
    // not filter by it.
    scanner->addAction(&files, extension.c_str());
    scanner->scan(*fIO, domain, false, forceRescan, doNotCache);
    // out was only appended to, so a caller that reuses a vector has to clear it first.
    return out;
}
