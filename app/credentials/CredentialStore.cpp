/*
 * Keeps one login in memory and moves it to and from a backend. Loading fills the held login only
 * when there is none, while saving and removing change the stored copy first and the held one
 * after the backend reports 0. Each backend call runs through runGuarded, so a standard exception
 * ends as a traced error code like other failures.
 */
#include "CredentialStore.h"

#include <cerrno>
#include <exception>
#include <utility>

#include "LogUtils.h"

namespace {

// Runs one backend operation; a backend that cannot even be made counts as an I/O failure.
template <typename tOperation>
int runGuarded(tOperation&& operation) {
    try {
        return operation();
    } catch (const std::exception&) {
        // This also covers backend(), which the callers' lambdas run inside the guard: an unknown
        // home folder throws there and ends as EIO.
        return EIO;
    }
}

}  // namespace

cCredentialStore::cCredentialStore(const std::string& targetName, bool useCredentialManager)
    : cCredentialStore(targetName, useCredentialManager, nullptr) {}

cCredentialStore::cCredentialStore(const std::string& targetName, bool useCredentialManager,
                                   std::shared_ptr<CredentialBackend> backend)
    : fTargetName(targetName),
      fUseCredentialManager(useCredentialManager ? 1 : 0),
      fBackend(std::move(backend)) {}

CredentialBackend& cCredentialStore::backend() {
    // Made on first use; if making it throws, the pointer stays null and the next operation tries
    // again.
    if (!fBackend)
        fBackend = createDefaultCredentialBackend();
    return *fBackend;
}

void cCredentialStore::load() {
    if (fCredentials)
        return;
    // Read into a separate object, so a failed read leaves fCredentials null.
    auto login = std::make_unique<cUserCredentials>();
    const int error = runGuarded([&] { return backend().read(fTargetName, *login); });
    if (error != 0) {
        VEMORA_TRACE("Loading credentials failed with error code: %d\n", error);
        return;
    }
    fCredentials = std::move(login);
}

int cCredentialStore::save(const std::string& userId, const std::string& token) {
    auto login = std::make_unique<cUserCredentials>(cUserCredentials{userId, token});
    const int error = runGuarded([&] { return backend().write(fTargetName, *login); });
    if (error != 0) {
        VEMORA_TRACE("Saving credentials failed with error code: %d\n", error);
        return error;
    }
    fCredentials = std::move(login);
    return 0;
}

void cCredentialStore::remove() {
    const int error = runGuarded([&] { return backend().erase(fTargetName); });
    if (error != 0) {
        VEMORA_TRACE("Removing credentials failed with error code: %d\n", error);
        return;
    }
    fCredentials.reset();
}

void cCredentialStore::setCredentials(std::unique_ptr<cUserCredentials> credentials) {
    fCredentials = std::move(credentials);
}
