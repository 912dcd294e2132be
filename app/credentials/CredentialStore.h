#pragma once
// The user's account login, kept for the GUI script under a target name. A store lives for one
// call; failures are traced (verbose only, never the token) and leave the held login as it was.
#include <cstdint>
#include <memory>
#include <string>

#include "CredentialBackend.h"
#include "UserCredentials.h"

class cCredentialStore {
public:
    // useCredentialManager picks the system's credential keeper; the older per-user value form
    // does not exist here, so both settings keep the login through the default backend.
    cCredentialStore(const std::string& targetName, bool useCredentialManager);
    // The same over a given backend.
    cCredentialStore(const std::string& targetName, bool useCredentialManager,
                     std::shared_ptr<CredentialBackend> backend);

    // Reads the stored login unless the store already holds one.
    void load();
    // Stores the login; on success (0) the store holds it, else the backend's error code.
    int save(const std::string& userId, const std::string& token);
    // Deletes the stored login; on success the store holds none.
    void remove();
    void setCredentials(std::unique_ptr<cUserCredentials> credentials);

    // The held login, or null.
    const cUserCredentials* getCredentials() const { return fCredentials.get(); }
    const std::string& getTargetName() const { return fTargetName; }
    bool usesCredentialManager() const { return fUseCredentialManager != 0; }

private:
    CredentialBackend& backend();

    std::unique_ptr<cUserCredentials> fCredentials;
    std::string fTargetName;
    int32_t fUseCredentialManager;
    std::shared_ptr<CredentialBackend> fBackend;
};
