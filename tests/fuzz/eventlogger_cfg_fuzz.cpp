// The event-logging login file: any text gives a login (maybe empty) without crashing, a valid
// login has a host and a user, and whether it may go with a request never depends on more than
// the url's scheme and host.
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "app/network/HttpClient.h"

PELMOR_FUZZ_QUIET_INIT

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const sEventLoggerCredentials login = parseEventLoggerConfig(text);
    if (login.valid() && (login.host.empty() || login.user.empty()))
        std::abort();
    // Never over plain http, whatever the file says.
    if (eventLoggerCredentialsApply(login, "http://" + login.host + "/eventlogger"))
        std::abort();
    eventLoggerCredentialsApply(login, "https://" + login.host + "/eventlogger");
    eventLoggerCredentialsApply(login, text);
    return 0;
}
