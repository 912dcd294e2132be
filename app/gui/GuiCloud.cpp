// The service pieces of the preset and cloud procs: addresses, requests and answer readers.
// Everything a server sends is data: names reach the script only as quoted Lua strings,
// stamps only as integers, and no name that could leave its folder is kept.
#include "GuiCloud.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "BeatsQuery.h"
#include "CSVTable.h"
#include "HttpClient.h"
#include "LogUtils.h"
#include "PelmorGlobals.h"

namespace {

bool isHttps(const std::string& url) { return url.size() > 8 && strncasecmp(url.c_str(), "https://", 8) == 0; }

// Reads the number at the start of the text: for the range 1..300, "7s" gives 7, "0" gives 1 and
// "500" gives 300. Text without a leading number gives the fallback, which is not clamped.
int32_t clampedSeconds(const char* text, int32_t low, int32_t high, int32_t fallback) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text)
        return fallback;
    return static_cast<int32_t>(std::clamp<long>(value, low, high));
}

}  // namespace

sCloudList parseCloudListAnswer(const std::string& answer) {
    sCloudList list;
    list.listText = "{  ";
    cCSVTable table(answer.data(), static_cast<ptrdiff_t>(answer.size()));
    // The table is as wide as its first line: a name column that line lacks reads as empty.
    cCSVTable firstLine;
    csvParseChunk(firstLine, answer.data(), static_cast<ptrdiff_t>(answer.size()), ',', '"', '\r', '\n');
    // The first line decides for the whole answer: if it has only one column, every name counts as
    // empty and the list comes out empty.
    const bool hasNames = firstLine.getNumColumns() >= 2;
    for (int row = 0; row < table.getNumRows(); ++row) {
        const std::string name = hasNames ? table.getCell(row, 1) : std::string();
        if (!isSafeCloudName(name)) {
            // A missing name is skipped without a trace. A refused one is reported by its line,
            // counted from 1, and its text is not printed.
            if (!name.empty())
                tracePrintf("Cloud list: file name not allowed, line %d left out", row + 1);
            continue;
        }
        const int32_t stamp = table.getInt(row, 0);
        // emplace leaves an existing stamp alone: after "5,a.mid" a second line "9,a.mid" does not
        // change the 5, though the text below receives an entry for both lines.
        list.fileStamps.emplace(name, stamp);
        list.listText += "{ " + luaQuotedString(name) + ", " + std::to_string(stamp) + "}, ";
    }
    list.listText += " }";
    return list;
}

std::map<std::string, std::string> parsePresetReply(const std::string& reply) {
    std::map<std::string, std::string> state;
    cCSVTable table(reply.data(), static_cast<ptrdiff_t>(reply.size()));
    for (int row = 0; row < table.getNumRows(); ++row)
        state[table.getCell(row, 0)] = table.getCell(row, 1);
    return state;
}

std::string presetUploadText(const std::map<std::string, std::string>& state) {
    std::string text;
    for (const auto& entry : state) {
        // Only the value is quoted, so a key must hold no comma, quote or line break. The key k
        // with the value a"b becomes k,"a""b".
        text += entry.first + ",\"";
        for (char c : entry.second) {
            if (c == '"')
                text += '"';
            text += c;
        }
        text += "\"\n";
    }
    return text;
}

bool isSafeCloudName(const std::string& name) {
    // Two dots are refused anywhere in the name, so "a..b" fails as well, while a single dot as in
    // "a.mid" or ".a" passes.
    if (name.empty() || name == "." || name.find("..") != std::string::npos)
        return false;
    // The stamp folder of every domain: a file of that name would take its place.
    if (strcasecmp(name.c_str(), kCloudStampFolder) == 0)
        return false;
    // Blanks at either end are easily mistyped or lost along the way, and trimmed by some systems.
    if (name.front() == ' ' || name.back() == ' ')
        return false;
    // Reading the bytes as unsigned lets those above 0x7F through, so UTF-8 names are allowed; as
    // negative values they would fail the test for control characters.
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == ':')
            return false;
    return true;
}

void requireSafeCloudName(const std::string& name, const char* what) {
    // The message quotes at most the first 64 bytes, which bounds its length whatever the name.
    if (!isSafeCloudName(name))
        throw std::runtime_error(std::string(what) + " name not allowed: \"" + name.substr(0, 64) + "\"");
}

sServiceConfig parseServiceConfig(const std::string& text) {
    sServiceConfig config;
    cCSVTable table(text.data(), static_cast<ptrdiff_t>(text.size()));
    for (int row = 0; row < table.getNumRows(); ++row) {
        const std::string key = table.getCell(row, 0);
        const char* value = table.getCell(row, 1);
        if (key == "PresetServer" || key == "CloudServer") {
            if (!isHttps(value)) {
                tracePrintf("Services.csv: %s is not an https address; the service stays unset", key.c_str());
                continue;
            }
            (key == "PresetServer" ? config.presetServer : config.cloudServer) = value;
        } else if (key == "ConnectSeconds") {
            // The present value is the fallback, so a text that is no number leaves the default,
            // or what an earlier row set.
            config.connectSeconds = clampedSeconds(value, 1, 60, config.connectSeconds);
        } else if (key == "RequestSeconds") {
            config.requestSeconds = clampedSeconds(value, 1, 300, config.requestSeconds);
        }
    }
    // The slash lets callers append a path directly. The preset address gets none, because it
    // names the endpoint itself.
    if (!config.cloudServer.empty() && config.cloudServer.back() != '/')
        config.cloudServer += '/';
    return config;
}

sServiceConfig readServiceConfig(iPelmorGlobals& globals) {
    // The defaults leave both addresses empty and the limits at 5 and 10 seconds.
    if (!globals.resourceExists("app", "Services.csv", true))
        return sServiceConfig();
    std::string text;
    globals.getTextResource("app", "Services.csv", true, text);
    return parseServiceConfig(text);
}

std::string urlPathSegment(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    // The byte must be unsigned so that the shift below gives an index of 0 to 15: 0xE9 becomes
    // "%E9". A slash becomes "%2F" and so cannot start a new segment.
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

bool postToService(const std::string& url, const std::vector<std::pair<std::string, std::string>>& fields,
                   const sServiceConfig& config, std::string& answer, std::string& reason) {
    // Cleared before the first check, so that an answer left from an earlier call is not taken for
    // this one's after a failure.
    answer.clear();
    // Checked here again, since the address is a parameter and need not have come through
    // parseServiceConfig.
    if (!isHttps(url)) {
        reason = "not an https address";
        return false;
    }
    sHttpRequest request;
    request.url = url;
    request.method = sHttpRequest::kPost;
    // Multipart form fields: every byte of a value arrives as sent.
    request.fields = fields;
    request.timeLimitMs = config.requestSeconds * 1000;
    std::string body;
    const int code = performHttpRequest(body, request, config.connectSeconds);
    if (code >= 200 && code <= 299) {
        answer = std::move(body);
        return true;
    }
    // Code 0 means that no HTTP status arrived, and the body then serves as the reason. A status
    // such as 404 is reported by its number and its body is dropped.
    reason = code == 0 ? body : "HTTP status " + std::to_string(code);
    if (reason.empty())
        reason = "no answer";
    return false;
}
