// Stored login files: whatever parses must write back to the same bytes and parse again to the
// same login; anything else leaves the login untouched.
#include <cstdlib>

#include "FuzzSupport.h"
#include "app/credentials/CredentialFileFormat.h"

PELMOR_FUZZ_QUIET_INIT

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    const cUserCredentials untouched{"before", "before"};
    cUserCredentials login = untouched;
    if (!credentialfile::parse(text, size, login)) {
        if (!(login == untouched))
            std::abort();
        return 0;
    }
    const std::string written = credentialfile::format(login);
    if (written != std::string(text, size))
        std::abort();
    cUserCredentials again;
    if (!credentialfile::parse(written.data(), written.size(), again) || !(again == login))
        std::abort();
    return 0;
}
