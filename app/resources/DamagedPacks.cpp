/*
 * Keeps a process-wide table that maps a pack's canonical path to the text of its format error.
 * noteDamagedPack and noteIntactPack add and drop entries as packs fail or open, and
 * describeDamagedPacksUnder turns the entries at or below a path into one text. A null
 * gDamagedPacks means that no damage is on record, so the readers return early without making a
 * table. The mutex inside the table guards the map.
 */
#include "DamagedPacks.h"

#include <atomic>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "BryFiles.h"
#include "LogUtils.h"
#include "OnceInstance.h"
#include "StringUtils.h"
#include "VqException.h"

namespace {

// More packs than this are not remembered: the first ones name the trouble well enough.
constexpr size_t kMaxDamagedPacks = 64;
// The most packs one text names.
constexpr size_t kMaxNamedPacks = 3;

struct sDamagedPacks {
    std::mutex mutex;
    std::map<std::string, std::string> reasons;  // by canonical path
};

// Made when the first damaged pack is noted; never destroyed by static destructors (a host may
// exit while one of its threads scans), freed with the scan cache when the library goes.
std::atomic<sDamagedPacks*> gDamagedPacks{nullptr};

std::string canonical(const WideString& path) {
    return wideToUtf8(BryFiles::Path(path).toString());
}

// The text of a pack format error; empty for any other error.
std::string packFormatError(const std::exception_ptr& error) {
    try {
        // Rethrowing is how the type behind an exception_ptr is reached; a null pointer must not
        // get here, so noteDamagedPack tests for it first.
        std::rethrow_exception(error);
    } catch (const xVqFormatException& e) {
        return e.what();
    } catch (const xVqEOFException& e) {
        return e.what();
    } catch (const xEOFException& e) {
        return e.what();
    } catch (...) {
    }
    return std::string();
}

}  // namespace

void noteDamagedPack(const WideString& packPath, const std::exception_ptr& error) {
    const std::string reason = error ? packFormatError(error) : std::string();
    if (reason.empty())
        return;
    const std::string path = canonical(packPath);
    sDamagedPacks& packs = onceInstance(gDamagedPacks);
    {
        std::lock_guard<std::mutex> lock(packs.mutex);
        auto found = packs.reasons.find(path);
        // The same reason again ends here, so repeated scans log a pack once; a changed reason is
        // stored and logged anew.
        if (found != packs.reasons.end() && found->second == reason)
            return;
        // The limit stops new paths only: with 64 stored, a 65th is dropped without a log line,
        // while a known pack can still change its reason.
        if (found == packs.reasons.end() && packs.reasons.size() >= kMaxDamagedPacks)
            return;
        packs.reasons[path] = reason;
    }
    tracePrintf("The content pack %s is damaged or cut short: %s", path.c_str(), reason.c_str());
}

void noteIntactPack(const WideString& packPath) {
    sDamagedPacks* packs = gDamagedPacks.load(std::memory_order_acquire);
    if (!packs)
        return;
    std::lock_guard<std::mutex> lock(packs->mutex);
    if (!packs->reasons.empty())
        packs->reasons.erase(canonical(packPath));
}

bool anyDamagedPack() {
    sDamagedPacks* packs = gDamagedPacks.load(std::memory_order_acquire);
    if (!packs)
        return false;
    std::lock_guard<std::mutex> lock(packs->mutex);
    return !packs->reasons.empty();
}

std::string describeDamagedPacksUnder(const std::string& path) {
    sDamagedPacks* packs = gDamagedPacks.load(std::memory_order_acquire);
    if (path.empty() || !packs)
        return std::string();
    std::string root = canonical(utf8ToWideString(path.c_str()));
    // Without trailing slashes the root can equal a pack's own path, and folder ends in exactly
    // one "/".
    while (!root.empty() && root.back() == '/')
        root.pop_back();
    const std::string folder = root + "/";
    std::vector<std::pair<std::string, std::string>> found;
    size_t more = 0;
    {
        std::lock_guard<std::mutex> lock(packs->mutex);
        for (const auto& [pack, reason] : packs->reasons) {
            // For root "/a/Kit", "/a/Kit/x" matches but "/a/Kit2/x" does not, because the
            // comparison includes the slash.
            if (pack != root && pack.compare(0, folder.size(), folder) != 0)
                continue;
            // The map is sorted by path, so five matches name the first three and leave more at 2.
            if (found.size() < kMaxNamedPacks)
                found.emplace_back(pack, reason);
            else
                ++more;
        }
    }
    std::string text;
    for (const auto& [pack, reason] : found)
        text += (text.empty() ? "" : "; ") + ("the content pack " + pack + " is damaged or cut short (" + reason + ")");
    if (more > 0)
        text += "; so are " + std::to_string(more) + " more packs";
    if (found.size() == 1)
        text += "; `pelmor-pack verify " + found[0].first + "` checks it";
    else if (!found.empty())
        text += "; `pelmor-pack verify` checks each";
    return text;
}

// Frees the mutex too, so no other thread may still be using the table.
void releaseDamagedPacks() { delete gDamagedPacks.exchange(nullptr); }
