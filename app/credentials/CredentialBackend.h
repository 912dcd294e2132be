#pragma once
// Where logins are kept, one per target name. Each operation returns 0 on success, else a
// system error code (errno values); none of them throws.
#include <memory>
#include <string>

#include "UserCredentials.h"

class CredentialBackend {
public:
    virtual ~CredentialBackend() = default;
    // ENOENT when nothing is stored; EBADMSG for a stored login that cannot be read back.
    virtual int read(const std::string& target, cUserCredentials& login) = 0;
    // EFBIG for a login too large to be read back; the stored one is then kept.
    virtual int write(const std::string& target, const cUserCredentials& login) = 0;
    virtual int erase(const std::string& target) = 0;
};

// One file per target in a folder of the user's own: the folder is made (or narrowed to) 0700,
// each file is 0600 and replaced whole by a rename, so a reader sees the old login or the new
// one. A damaged file is reported in the trace log (never its contents) and left alone; so is
// one that writing would not have made: a link in place of the folder or the file, or a folder
// or file of another user or open to others (EACCES).
class cFileCredentialBackend : public CredentialBackend {
public:
    // folder: the credentials folder itself (made with its missing parents on the first write).
    explicit cFileCredentialBackend(std::string folder);

    int read(const std::string& target, cUserCredentials& login) override;
    int write(const std::string& target, const cUserCredentials& login) override;
    int erase(const std::string& target) override;

    // The file that holds the target's login; the target's bytes other than letters, digits,
    // "-", "_" and "." (and a leading ".") are written as "%XX", so every target stays a plain
    // file inside the folder. Empty for an empty target.
    std::string fileFor(const std::string& target) const;
    const std::string& folder() const { return fFolder; }

private:
    int makeFolder();
    std::string fFolder;
};

// "<user configuration folder>/<maker>/credentials" ($XDG_CONFIG_HOME, else ~/.config), read
// from the environment at each call. Throws std::runtime_error when no home folder is known.
std::string getDefaultCredentialFolder();

// The backend that this machine offers: the file backend in the default folder.
std::shared_ptr<CredentialBackend> createDefaultCredentialBackend();
