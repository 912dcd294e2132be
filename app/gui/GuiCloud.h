#pragma once
// A cloud domain of the window: a folder of the user domain mirrored with the cloud service.
// Also the pieces of the preset and cloud services that need no window: the service addresses,
// the requests, and the readers of the services' answers.
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

class iPelmorGlobals;

struct cCloudDomain {
    int32_t lastUpdateTick = -99999999;  // the idle count at the last listing tried
    std::map<std::string, int32_t> fileStamps;  // file name -> the service's stamp
    // The service has listed the domain at least once: until then fileStamps says nothing
    // about what the service holds.
    bool answered = false;
};

// ---- Service answers ----

// The cloud service's list answer (CSV lines "stamp,name"): the stamps by name, the first line
// of a name winning, and the list as a Lua table constructor for the script, every entry
// "{ <name as a quoted Lua string>, <stamp as an integer>}, ". Lines whose name is not a safe
// cloud name are left out of both.
struct sCloudList {
    std::map<std::string, int32_t> fileStamps;
    std::string listText;
};
sCloudList parseCloudListAnswer(const std::string& answer);

// A preset server's reply (CSV lines key,"value") as a state map: a later key replaces an
// earlier one, a line with only a key gives it the empty text.
std::map<std::string, std::string> parsePresetReply(const std::string& reply);

// The "data" field of a preset upload: one line key,"value" per entry, quotes in a value doubled
// so that the reply reader gets it back intact.
std::string presetUploadText(const std::map<std::string, std::string>& state);

// The folder of a cloud domain that holds the stamp files.
inline constexpr const char* kCloudStampFolder = "SyncInfo";

// A cloud domain or file name that may become one level of a user-domain path: not empty, not
// "." nor the stamp folder's name (in any case), no blank at either end, no "/", "\", "..",
// ":" and no control characters.
bool isSafeCloudName(const std::string& name);
// Throws std::runtime_error("<what> name not allowed: ...") for a name that is not safe.
void requireSafeCloudName(const std::string& name, const char* what);

// ---- Service addresses ----

// Read from the app domain's flat "Services.csv", lines "name,value":
//   PresetServer,https://host/path/index.php   the preset endpoint (savePreset)
//   CloudServer,https://host/path/             the cloud service: its list at "index.php",
//                                              files at <product>/<domain>/<file>
//   ConnectSeconds,5                           connection (and stalled transfer) limit, 1..60
//   RequestSeconds,10                          limit of a whole request, 1..300
// Only https addresses are taken; a missing file or row leaves the service unset.
struct sServiceConfig {
    std::string presetServer;
    std::string cloudServer;
    int32_t connectSeconds = 5;
    int32_t requestSeconds = 10;
};
sServiceConfig parseServiceConfig(const std::string& text);
sServiceConfig readServiceConfig(iPelmorGlobals& globals);

// One path segment with every byte other than letters, digits and "-._~" written as %XX.
std::string urlPathSegment(const std::string& text);

// A blocking POST of the fields (none: an empty body) within the configuration's limits. True
// with the body of a 2xx answer; false with the reason otherwise (the answer is then empty).
bool postToService(const std::string& url, const std::vector<std::pair<std::string, std::string>>& fields,
                   const sServiceConfig& config, std::string& answer, std::string& reason);
