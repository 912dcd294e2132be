#pragma once
// The small HTTP(S) client behind the scripts' requests: one request record, one client object
// per request over one transfer handle, and the process-wide start-up of the transfer library.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// A request's default total time limit: a server that trickles its answer fast enough to pass
// the low-speed limit still cannot hold a request for longer.
constexpr int32_t kHttpDefaultTimeLimitMs = 60000;

struct sHttpRequest {
    enum { kGet = 0, kPost = 1, kPut = 2 };

    // Changed in place while the request is set up (encoding, query).
    std::string url;
    // Form fields (POST), query parameters (GET) or members of the JSON body (PUT).
    std::vector<std::pair<std::string, std::string>> fields;
    int32_t method = kGet;
    // Empty: no authorization header.
    std::string bearerToken;
    bool acceptJson = false;
    // The whole transfer (connection, redirects, body) ends with a failure after this long;
    // 0: no limit. A streamed download of a large file needs a larger one.
    int32_t timeLimitMs = kHttpDefaultTimeLimitMs;
};

// The event-logging endpoint's login, read from the app file "eventlogger.cfg" (lines
// "host=", "user=", "password="; host may carry ":port"). It is sent only over https, only to
// that host, and only for urls that contain "eventlogger".
struct sEventLoggerCredentials {
    std::string host;
    std::string user;
    std::string password;
    bool valid() const { return !host.empty() && !user.empty(); }
};

// Target of a streamed transfer.
class iHttpWriter {
public:
    virtual ~iHttpWriter() = default;
    // Returns the number of bytes taken; anything short of size * count ends the transfer.
    virtual size_t write(const void* data, size_t size, size_t count) = 0;
    // 0 to go on, anything else to abort the transfer.
    virtual int progress(uint64_t total, uint64_t sofar) = 0;
};

// Set to non-zero (from any thread) to end a transfer in progress within about a second, and
// every later one that is given the same flag.
typedef std::atomic<int32_t> tHttpAbortFlag;

class iPelmorHTTP {
public:
    virtual ~iPelmorHTTP() = default;
    // Streams the body to the target; returns the HTTP status, 0 when the transfer failed.
    virtual int makeRequestWriter(iHttpWriter& target, sHttpRequest& request, int lowSpeedTime,
                                  int64_t resumeOffset, bool verbose) = 0;
    // Appends the body to response; a failed transfer leaves "ConnectionFailed: " + the reason.
    virtual int makeRequestString(std::string& response, sHttpRequest& request, int lowSpeedTime,
                                  bool verbose) = 0;
    virtual bool hasOpenFile() const = 0;
    virtual bool hasCaBundle() const = 0;

    // Either path may be empty: no transfer log, or the system's CA store.
    static std::shared_ptr<iPelmorHTTP> create(const std::string& logFilePath,
                                               const std::string& caBundlePath,
                                               const tHttpAbortFlag* abortFlag = nullptr);
};

// create() with the event-logging login for requests that it applies to.
std::shared_ptr<iPelmorHTTP> createHttpClient(const std::string& logFilePath,
                                              const std::string& caBundlePath,
                                              const tHttpAbortFlag* abortFlag,
                                              const sEventLoggerCredentials& credentials);

// A string response never grows past this; a larger one fails the transfer.
constexpr size_t kHttpMaxResponseBytes = size_t(64) << 20;

// One request as the scripts make it: CA bundle "cacert.pem" and the event-logging
// credentials found through the resource locator, the transfer log beside the trace log
// while verbose tracing is on.
int performHttpRequest(std::string& response, sHttpRequest& request, int lowSpeedTime,
                       const tHttpAbortFlag* abortFlag = nullptr);

void pelmorHTTPGlobalInit();
void pelmorHTTPGlobalCleanup();

// Full path of a flat file of the app domain by bare name; empty when it cannot be found.
// The process globals install theirs; none installed: no CA bundle and no credentials.
typedef std::string (*tHttpResourceLocator)(const std::string& name);
void setHttpResourceLocator(tHttpResourceLocator locator);

sEventLoggerCredentials parseEventLoggerConfig(const std::string& text);
// Whether the credentials may go with a request to url.
bool eventLoggerCredentialsApply(const sEventLoggerCredentials& credentials,
                                 const std::string& url);

// Log-safe forms: the user part of a url and the values of secret-looking query parameters
// replaced by "<redacted>"; a header line's value likewise when its name is an authorization
// or cookie header, also where the line notes it as "[name: value]".
bool isSecretFieldName(const std::string& name);
std::string redactUrlForLog(const std::string& url);
std::string redactHeadersForLog(const std::string& headers);
