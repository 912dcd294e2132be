// The HTTP(S) client over one libcurl easy handle per request.
#include "HttpClient.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "LogUtils.h"

namespace {

const char* const kRedacted = "<redacted>";

// std::tolower is undefined for negative values other than EOF, and a plain char above 127 may be
// negative, hence the cast.
std::string toLower(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string trimmed(const std::string& text) {
    size_t begin = 0, end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin])))
        ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1])))
        --end;
    return text.substr(begin, end - begin);
}

// The search goes on behind the inserted text, so a replacement that contains the pattern is not
// replaced again. The pattern must not be empty, or the loop would never end.
void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

std::string percentDecoded(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text; a stray percent sign, as in "100%" or "%zz", is
        // copied as it is. "%70ass" decodes to "pass", which is how redactUrlForLog recognises
        // encoded names.
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i] == '+' ? ' ' : text[i];
        }
    }
    return out;
}

// RFC 8259 string contents: quote, backslash and control characters escaped.
std::string jsonEscaped(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char buffer[8];
                    std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(c));
                    out += buffer;
                } else {
                    out += c;
                }
        }
    }
    return out;
}

// The name alone decides; the value is not looked at.
std::string fieldForLog(const std::string& name, const std::string& value) {
    return isSecretFieldName(name) ? std::string(kRedacted) : value;
}

// False means the file could not be opened, and text is then unchanged.
bool readSmallFile(const std::string& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    text = buffer.str();
    return true;
}

// Atomic because setHttpResourceLocator may store a new pointer while a request on another thread
// loads it; null until one is set.
std::atomic<tHttpResourceLocator> gLocator{nullptr};

std::string locate(const std::string& name) {
    // Loaded once, so the null test and the call below use the same pointer even if it is replaced
    // in between.
    const tHttpResourceLocator locator = gLocator.load();
    if (!locator)
        return std::string();
    std::string path;
    try {
        path = locator(name);
    } catch (const std::exception& e) {
        tracePrintf("HTTP: %s not found: %s", name.c_str(), e.what());
        return std::string();
    }
    // A name the locator cannot place on disk (a packed file, a missing one) is no file.
    if (path.empty() || ::access(path.c_str(), R_OK) != 0)
        return std::string();
    return path;
}

class pelmorHTTPImpl;

// What stringCallback keeps during one transfer. The received count is separate from the text's
// size because the callback appends to whatever the caller's string already held; overflow tells
// makeRequestString why the transfer stopped.
struct sStringTarget {
    std::string* text = nullptr;
    size_t received = 0;
    bool overflow = false;
};

// Holds one easy handle that can serve several requests in turn. Options set in the constructor
// stay for its whole life, while transfer() sets or resets those that depend on the request. The
// body, writer and abort state belong to the transfer in progress, so an object can run only one
// request at a time.
class pelmorHTTPImpl : public iPelmorHTTP {
public:
    pelmorHTTPImpl(const std::string& logFilePath, const std::string& caBundlePath,
                   const tHttpAbortFlag* abortFlag, sEventLoggerCredentials credentials)
        : fAbortFlag(abortFlag), fCredentials(std::move(credentials)) {
        fErrorText[0] = 0;
        fHandle = curl_easy_init();
        // The object still exists without a handle; transfer() then reports CURLE_FAILED_INIT for
        // each request.
        if (!fHandle)
            return;
        setOption(CURLOPT_ERRORBUFFER, fErrorText);
        setOption(CURLOPT_HEADER, 0L);
        setOption(CURLOPT_FOLLOWLOCATION, 1L);
        // A redirect loop must end; other schemes (file:, ftp:...) are never reached.
        setOption(CURLOPT_MAXREDIRS, 10L);
        setOption(CURLOPT_PROTOCOLS_STR, "http,https");
        // Many threads may transfer at once: no signals for time limits.
        setOption(CURLOPT_NOSIGNAL, 1L);
        if (!logFilePath.empty()) {
            // Mode "a" adds to the log of earlier requests, and "e" closes the descriptor on exec
            // so that child processes do not inherit it.
            fLogFile = std::fopen(logFilePath.c_str(), "ae");
            if (fLogFile && curl_easy_setopt(fHandle, CURLOPT_STDERR, fLogFile) != CURLE_OK) {
                std::fclose(fLogFile);
                fLogFile = nullptr;
            }
        }
        // Records that libcurl took the path, not that the file could be read.
        if (!caBundlePath.empty())
            fCaBundleAccepted = setOption(CURLOPT_CAINFO, caBundlePath.c_str());
    }

    ~pelmorHTTPImpl() override {
        // The handle goes before the log file, because libcurl may still call debugCallback while
        // it closes connections.
        if (fHandle)
            curl_easy_cleanup(fHandle);
        if (fLogFile)
            std::fclose(fLogFile);
    }

    int makeRequestWriter(iHttpWriter& target, sHttpRequest& request, int lowSpeedTime,
                          int64_t resumeOffset, bool verbose) override {
        VEMORA_TRACE("makeRequestWriter %s", redactUrlForLog(request.url).c_str());
        // Set only while this transfer runs, so progressCallback reports to this writer; string
        // requests leave it null and get no progress calls.
        fWriter = &target;
        const CURLcode result = transfer(&pelmorHTTPImpl::writerCallback, &target, request,
                                         lowSpeedTime, resumeOffset, verbose);
        fWriter = nullptr;
        // A broken transfer is no answer, whatever status came before it broke.
        return result == CURLE_OK ? responseCode() : 0;
    }

    int makeRequestString(std::string& response, sHttpRequest& request, int lowSpeedTime,
                          bool verbose) override {
        VEMORA_TRACE("makeRequestString %s", redactUrlForLog(request.url).c_str());
        sStringTarget target;
        target.text = &response;
        const CURLcode result = transfer(&pelmorHTTPImpl::stringCallback, &target, request,
                                         lowSpeedTime, 0, verbose);
        // The status may already be 200 when the body breaks off, so the transfer's result is
        // looked at before the code is believed.
        int code = responseCode();
        std::string reason = fErrorText;
        if (result != CURLE_OK) {
            // Partly received bodies (cut off, too slow, too large) are not answers.
            code = 0;
            if (fAborted)
                reason = "transfer aborted";
            else if (target.overflow)
                reason = "response larger than " + std::to_string(kHttpMaxResponseBytes) + " bytes";
            else if (reason.empty())
                reason = curl_easy_strerror(result);
        } else if (code >= 200 && code <= 299) {
            return code;
        } else if (!response.empty() && reason.empty()) {
            return code;
        }
        if (verbose)
            tracePrintf("ConnectionFailed: %s", reason.c_str());
        // Reached by failed transfers with code 0 and by answers outside 2xx that have no body,
        // which keep their status. An answer with a body and no error text has returned above, so
        // the caller can read the server's own message.
        response = "ConnectionFailed: " + reason;
        return code;
    }

    bool hasOpenFile() const override { return fLogFile != nullptr; }
    bool hasCaBundle() const override { return fCaBundleAccepted; }

private:
    // curl_easy_setopt is variadic, so T must be exactly the type the option expects; this is why
    // the calls use 1L and explicit casts. A refused option is logged at most, and the transfer
    // goes on.
    template <typename T>
    bool setOption(CURLoption option, T value) {
        const CURLcode result = curl_easy_setopt(fHandle, option, value);
        if (result != CURLE_OK && isTraceEnabled())
            tracePrintf("curl setopt error: %d: %d: %s", static_cast<int>(option),
                        static_cast<int>(result), fErrorText);
        return result == CURLE_OK;
    }

    // 0 stands for no answer: there is no handle, or no response has arrived.
    int responseCode() {
        long code = 0;
        if (!fHandle || curl_easy_getinfo(fHandle, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK)
            return 0;
        return static_cast<int>(code);
    }

    // Runs one request in a fixed order: reset the state, rewrite the URL, build the body or
    // query, set the options, perform, then detach and free headers and form. The request's URL is
    // changed in place, so a caller that sends the same request again must set its URL anew.
    CURLcode transfer(curl_write_callback write, void* target, sHttpRequest& request,
                      int lowSpeedTime, int64_t resumeOffset, bool verbose) {
        if (!fHandle) {
            std::snprintf(fErrorText, sizeof fErrorText, "no transfer handle");
            return CURLE_FAILED_INIT;
        }
        // Text left from an earlier request could otherwise be reported as the reason for this
        // one.
        fErrorText[0] = 0;
        fAborted = false;

        // The offset stays on the handle, so it is also set when only the previous one was not 0:
        // after a resume from 5000, a request with offset 0 clears it again.
        if (resumeOffset != 0 || fLastResumeOffset != 0) {
            VEMORA_TRACE("resume: %ld (%ld)", static_cast<long>(resumeOffset),
                         static_cast<long>(fLastResumeOffset));
            setOption(CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(resumeOffset));
            fLastResumeOffset = resumeOffset;
        }

        // Done before appendQuery, so this touches the caller's part of the URL only; the fields
        // are percent-encoded there. A bare plus sign would be read as a space by servers that
        // decode queries as form data.
        replaceAll(request.url, " ", "%20");
        replaceAll(request.url, "+", "%2B");

        // A client may serve several requests: every method starts from a plain GET.
        setOption(CURLOPT_HTTPGET, 1L);
        setOption(CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr));
        curl_mime* form = nullptr;
        if (request.method == sHttpRequest::kPost)
            form = buildForm(request, verbose);
        else if (request.method == sHttpRequest::kPut)
            buildJsonBody(request, verbose);
        else if (request.method == sHttpRequest::kGet)
            appendQuery(request);

        VEMORA_TRACE("makeRequest: %s", redactUrlForLog(request.url).c_str());
        // Taken after the URL is final and without regard to case; the redirect rule and the TLS
        // options below depend on it.
        const bool https = toLower(request.url.substr(0, 8)) == "https://";

        if (request.method == sHttpRequest::kPost) {
            setOption(CURLOPT_MIMEPOST, form);
        } else if (request.method == sHttpRequest::kPut) {
            // libcurl does not copy these bytes, so they live in fBody until the transfer is over.
            // The explicit size keeps it from measuring the body with strlen.
            curl_easy_setopt(fHandle, CURLOPT_POSTFIELDS, fBody.c_str());
            curl_easy_setopt(fHandle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(fBody.size()));
            // Setting POSTFIELDS makes the request a POST; the custom verb sends it as PUT. The
            // reset to null above takes the verb off again for the next request.
            setOption(CURLOPT_CUSTOMREQUEST, "PUT");
        }
        setOption(CURLOPT_URL, request.url.c_str());
        // Redirects never leave https for plain http.
        setOption(CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");

        // Together these end a transfer that stays below 1 byte per second for lowSpeedTime
        // seconds; a time of 0 switches the check off.
        setOption(CURLOPT_LOW_SPEED_LIMIT, 1L);
        setOption(CURLOPT_LOW_SPEED_TIME, static_cast<long>(lowSpeedTime));
        // A peer that accepts but never finishes the handshake gets the same bound.
        setOption(CURLOPT_CONNECTTIMEOUT, static_cast<long>(std::max(lowSpeedTime, 0)));
        // One that trickles fast enough for the low-speed limit still ends in time.
        setOption(CURLOPT_TIMEOUT_MS, static_cast<long>(std::max(request.timeLimitMs, 0)));

        // Callback and target form a pair: stringCallback casts the pointer to sStringTarget,
        // writerCallback to iHttpWriter.
        setOption(CURLOPT_WRITEFUNCTION, write);
        setOption(CURLOPT_WRITEDATA, target);
        // Only a response held in memory has a size limit; a streamed one is the target's.
        const bool inMemory = write == &pelmorHTTPImpl::stringCallback;
        // 0 lifts a limit that an earlier in-memory request left on the handle. A size the server
        // does not announce cannot be checked up front, so stringCallback counts the bytes as
        // well.
        setOption(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(inMemory ? kHttpMaxResponseBytes : 0));
        setOption(CURLOPT_XFERINFOFUNCTION, &pelmorHTTPImpl::progressCallback);
        setOption(CURLOPT_XFERINFODATA, this);
        // libcurl does not call the progress function unless this is switched off, and aborts
        // during a blocking transfer depend on it.
        setOption(CURLOPT_NOPROGRESS, 0L);
        // The transfer log goes to its file only, never to the host's output.
        setOption(CURLOPT_VERBOSE, verbose && fLogFile ? 1L : 0L);
        // The transfer log never shows authorization headers or cookies.
        setOption(CURLOPT_DEBUGFUNCTION, &pelmorHTTPImpl::debugCallback);
        setOption(CURLOPT_DEBUGDATA, this);

        // The login stays on the handle once set, so every other request clears it explicitly;
        // otherwise it would go along to the next host.
        if (request.url.find("eventlogger") != std::string::npos &&
            eventLoggerCredentialsApply(fCredentials, request.url)) {
            setOption(CURLOPT_USERNAME, fCredentials.user.c_str());
            setOption(CURLOPT_PASSWORD, fCredentials.password.c_str());
        } else {
            setOption(CURLOPT_USERNAME, static_cast<const char*>(nullptr));
            setOption(CURLOPT_PASSWORD, static_cast<const char*>(nullptr));
        }

        if (https) {
            // This value sets the lowest version accepted, so TLS 1.3 remains possible. VERIFYHOST
            // 2 demands that the certificate names the host.
            setOption(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
            setOption(CURLOPT_SSL_VERIFYPEER, 1L);
            setOption(CURLOPT_SSL_VERIFYHOST, 2L);
        }

        curl_slist* headers = nullptr;
        // Replaces the form-urlencoded type that libcurl sends with POSTFIELDS by default.
        if (request.method == sHttpRequest::kPut)
            headers = curl_slist_append(headers, "Content-type: application/json");
        if (request.acceptJson)
            headers = curl_slist_append(headers, "Accept: application/json");
        if (!request.bearerToken.empty()) {
            // A line break would start a header of the caller's choosing.
            if (request.bearerToken.find_first_of("\r\n") != std::string::npos)
                tracePrintf("HTTP: bearer token with a line break not sent");
            else
                headers = curl_slist_append(headers, ("Authorization: Bearer " + request.bearerToken).c_str());
        }
        // Without any entry the list is null, which removes the headers of an earlier request.
        setOption(CURLOPT_HTTPHEADER, headers);

        const CURLcode result = perform();
        if (result != CURLE_OK)
            tracePrintf("ConnectionFailed: %d: %s", static_cast<int>(result),
                        fErrorText[0] ? fErrorText : curl_easy_strerror(result));

        // The handle outlives this call, so its pointers to the header list and form are taken off
        // before the memory is freed.
        setOption(CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
        curl_slist_free_all(headers);
        if (form) {
            setOption(CURLOPT_MIMEPOST, static_cast<curl_mime*>(nullptr));
            curl_mime_free(form);
        }
        return result;
    }

    // A client without a flag cannot be aborted from outside.
    bool abortRequested() const { return fAbortFlag && fAbortFlag->load() != 0; }

    // The transfer in steps of at most 100 ms, so that a raised abort flag ends it promptly
    // even while the peer sends nothing.
    CURLcode perform() {
        CURLM* multi = curl_multi_init();
        // Without a multi handle the blocking call does the transfer instead, and the abort flag
        // is then noticed through progressCallback.
        if (!multi || curl_multi_add_handle(multi, fHandle) != CURLM_OK) {
            if (multi)
                curl_multi_cleanup(multi);
            return curl_easy_perform(fHandle);
        }
        CURLcode result = CURLE_OK;
        bool finished = false;
        int running = 1;
        while (!finished) {
            if (curl_multi_perform(multi, &running) != CURLM_OK) {
                result = CURLE_FAILED_INIT;
                break;
            }
            int queued = 0;
            // The result is copied out at once, since a message is no longer valid after the
            // handle is removed. The loop drains the whole queue.
            while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
                if (message->msg == CURLMSG_DONE) {
                    result = message->data.result;
                    finished = true;
                }
            }
            // Tested before the abort flag, so a transfer that ended in this step keeps its own
            // result even if the flag has been raised meanwhile.
            if (finished)
                break;
            if (abortRequested()) {
                fAborted = true;
                // The same code that libcurl gives when progressCallback stops it, so both ways of
                // aborting look alike to the caller.
                result = CURLE_ABORTED_BY_CALLBACK;
                break;
            }
            // Wakes early when a socket has something to do; without activity the loop comes round
            // to the abort test after 100 ms.
            curl_multi_poll(multi, nullptr, 0, 100, nullptr);
        }
        // The easy handle must leave before the multi handle is destroyed; it stays usable, and
        // responseCode() still reads the status from it.
        curl_multi_remove_handle(multi, fHandle);
        curl_multi_cleanup(multi);
        return result;
    }

    // Returns null when the form cannot be created. Otherwise transfer() owns the form and frees
    // it after the request; a field that fails is logged and the rest are still added.
    curl_mime* buildForm(const sHttpRequest& request, bool verbose) {
        curl_mime* form = curl_mime_init(fHandle);
        for (const auto& field : request.fields) {
            // Names only: values may be logins or tokens.
            if (verbose)
                tracePrintf("addPost: %s = %s", field.first.c_str(),
                            fieldForLog(field.first, field.second).c_str());
            else
                tracePrintf("addPost: %s", field.first.c_str());
            // A failed allocation, of the form or of the part, becomes an error code so that the
            // single check below reports it.
            curl_mimepart* part = form ? curl_mime_addpart(form) : nullptr;
            CURLcode code = part ? curl_mime_name(part, field.first.c_str()) : CURLE_OUT_OF_MEMORY;
            if (code == CURLE_OK)
                code = curl_mime_data(part, field.second.data(), field.second.size());
            if (code != CURLE_OK && isTraceEnabled())
                tracePrintf("curl formadd error: %d: %s: %s", static_cast<int>(code),
                            field.first.c_str(), fErrorText);
        }
        return form;
    }

    void buildJsonBody(const sHttpRequest& request, bool verbose) {
        fBody = "{";
        bool first = true;
        for (const auto& field : request.fields) {
            if (verbose)
                tracePrintf("addPost: %s = %s", field.first.c_str(),
                            fieldForLog(field.first, field.second).c_str());
            if (!first)
                fBody += ",";
            first = false;
            fBody += "\"" + jsonEscaped(field.first) + "\":";
            const std::string& value = field.second;
            // Objects and booleans go in unquoted, everything else as a string, numbers included:
            // fields a=1 and b=true give {"a":"1","b":true}. A value that starts with a brace must
            // already be valid JSON, as it is not checked.
            if ((!value.empty() && value[0] == '{') || value == "true" || value == "false")
                fBody += value;
            else
                fBody += "\"" + jsonEscaped(value) + "\"";
        }
        fBody += "}";
    }

    void appendQuery(sHttpRequest& request) {
        if (request.fields.empty())
            return;
        // With the filler parameter in place every field can be added with a leading "&": /x with
        // field a=1 becomes /x?dummy=0&a=1, while /x?b=2 becomes /x?b=2&a=1.
        if (request.url.find('?') == std::string::npos)
            request.url += "?dummy=0";
        for (const auto& field : request.fields)
            request.url += "&" + escaped(field.first) + "=" + escaped(field.second);
    }

    std::string escaped(const std::string& text) {
        // The returned buffer belongs to libcurl and must be released with curl_free, so it is
        // copied into a string first; a failure yields an empty string.
        char* out = curl_easy_escape(fHandle, text.data(), static_cast<int>(text.size()));
        if (!out)
            return std::string();
        std::string result(out);
        curl_free(out);
        return result;
    }

    static size_t stringCallback(char* data, size_t size, size_t count, void* user) {
        const size_t n = size * count;
        VEMORA_TRACE("pelmorHTTPImplWriterString %d", static_cast<int>(n));
        auto* target = static_cast<sStringTarget*>(user);
        if (!target || !target->text)
            return 0;
        // Subtracting avoids an overflow in the sum, and received can never pass the limit because
        // this test comes before each append. Returning fewer bytes than were delivered makes
        // libcurl end the transfer with a write error.
        if (n > kHttpMaxResponseBytes - target->received) {
            target->overflow = true;
            return 0;
        }
        target->text->append(data, n);
        target->received += n;
        return n;
    }

    static size_t writerCallback(char* data, size_t size, size_t count, void* user) {
        VEMORA_TRACE("pelmorHTTPImplWriter %d", static_cast<int>(size * count));
        // The writer's return value goes straight to libcurl, so it must equal size * count for
        // the transfer to go on.
        return static_cast<iHttpWriter*>(user)->write(data, size, count);
    }

    static int progressCallback(void* user, curl_off_t downloadTotal, curl_off_t downloaded,
                                curl_off_t, curl_off_t) {
        auto* self = static_cast<pelmorHTTPImpl*>(user);
        // Returning 1 makes libcurl stop with CURLE_ABORTED_BY_CALLBACK; fAborted lets
        // makeRequestString name the abort as the reason.
        if (self->abortRequested()) {
            self->fAborted = true;
            return 1;
        }
        if (!self->fWriter)
            return 0;
        VEMORA_TRACE("pelmorHTTPImplProgress %d / %d", static_cast<int>(downloaded),
                     static_cast<int>(downloadTotal));
        // The total is 0 while the size is unknown. Negative counts are raised to 0, as the cast
        // would turn them into huge numbers, and the writer's result is passed on so that it can
        // stop the transfer too.
        return self->fWriter->progress(static_cast<uint64_t>(std::max<curl_off_t>(downloadTotal, 0)),
                                       static_cast<uint64_t>(std::max<curl_off_t>(downloaded, 0)));
    }

    static int debugCallback(CURL*, curl_infotype type, char* data, size_t size, void* user) {
        const char* prefix = nullptr;
        switch (type) {
            case CURLINFO_TEXT: prefix = "* "; break;
            case CURLINFO_HEADER_IN: prefix = "< "; break;
            case CURLINFO_HEADER_OUT: prefix = "> "; break;
            default: return 0;  // bodies and TLS records stay out of the log
        }
        auto* self = static_cast<pelmorHTTPImpl*>(user);
        FILE* out = self->fLogFile;
        if (!out)
            return 0;
        // The data has no terminating zero, hence the explicit size. Secrets are removed before
        // the text is split into prefixed lines.
        std::string text = redactHeadersForLog(std::string(data, size));
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line))
            std::fprintf(out, "%s%s\n", prefix, line.c_str());
        // Written out after each callback, so the log is not left in the buffer if the process
        // ends abruptly.
        std::fflush(out);
        return 0;
    }

    CURL* fHandle = nullptr;
    // libcurl keeps a pointer to this buffer, so it must live as long as the handle and the object
    // must not be moved.
    char fErrorText[CURL_ERROR_SIZE];
    FILE* fLogFile = nullptr;
    int64_t fLastResumeOffset = 0;
    bool fCaBundleAccepted = false;
    // The JSON body of the current PUT, kept as a member because libcurl reads it during the
    // transfer.
    std::string fBody;
    // Not owned; the flag must outlive the client, as it is read during every transfer.
    const tHttpAbortFlag* fAbortFlag;
    sEventLoggerCredentials fCredentials;
    iHttpWriter* fWriter = nullptr;
    bool fAborted = false;
};

}  // namespace

std::shared_ptr<iPelmorHTTP> iPelmorHTTP::create(const std::string& logFilePath,
                                                 const std::string& caBundlePath,
                                                 const tHttpAbortFlag* abortFlag) {
    // Clients made this way start with default credentials; performHttpRequest is the path that
    // loads them from the configuration.
    return createHttpClient(logFilePath, caBundlePath, abortFlag, sEventLoggerCredentials());
}

std::shared_ptr<iPelmorHTTP> createHttpClient(const std::string& logFilePath,
                                              const std::string& caBundlePath,
                                              const tHttpAbortFlag* abortFlag,
                                              const sEventLoggerCredentials& credentials) {
    return std::make_shared<pelmorHTTPImpl>(logFilePath, caBundlePath, abortFlag, credentials);
}

int performHttpRequest(std::string& response, sHttpRequest& request, int lowSpeedTime,
                       const tHttpAbortFlag* abortFlag) {
    // Tracing decides both whether a transfer log is opened and whether the request is logged in
    // detail.
    const bool verbose = isTraceEnabled();
    std::string logPath;
    if (verbose) {
        logPath = getLogFilePath("Curl");
        // No " Log.txt" to put the name before: never share the trace log's own file.
        if (logPath == getLogFilePath(""))
            logPath.clear();
    }
    // If no bundle is found the path is empty, and the constructor leaves libcurl's default
    // certificate store in place.
    const std::string caBundle = locate("cacert.pem");
    sEventLoggerCredentials credentials;
    // The configuration is read afresh for each request, but only when the URL could use it.
    if (request.url.find("eventlogger") != std::string::npos) {
        std::string config;
        const std::string configPath = locate("eventlogger.cfg");
        if (!configPath.empty() && readSmallFile(configPath, config))
            credentials = parseEventLoggerConfig(config);
    }
    std::shared_ptr<iPelmorHTTP> client = createHttpClient(logPath, caBundle, abortFlag, credentials);
    return client->makeRequestString(response, request, lowSpeedTime, verbose);
}

void pelmorHTTPGlobalInit() {
    // Reference-counted and thread-safe in the transfer library.
    const CURLcode result = curl_global_init(CURL_GLOBAL_ALL);
    if (result != CURLE_OK)
        tracePrintf("HTTP transfer library not initialised: %s", curl_easy_strerror(result));
}

// Undoes one pelmorHTTPGlobalInit, since the library counts its initialisations; the two calls
// must be paired.
void pelmorHTTPGlobalCleanup() { curl_global_cleanup(); }

void setHttpResourceLocator(tHttpResourceLocator locator) { gLocator.store(locator); }

sEventLoggerCredentials parseEventLoggerConfig(const std::string& text) {
    sEventLoggerCredentials credentials;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        line = trimmed(line);
        // Splits at the first equals sign, so a value may contain more of them: "user = a=b" gives
        // the value "a=b". Lines without one and lines starting with # are skipped, unknown keys
        // are ignored, and a repeated key takes its last value.
        const size_t equals = line.find('=');
        if (line.empty() || line[0] == '#' || equals == std::string::npos)
            continue;
        const std::string key = toLower(trimmed(line.substr(0, equals)));
        const std::string value = trimmed(line.substr(equals + 1));
        // Lower-cased to match the comparison in eventLoggerCredentialsApply; user and password
        // keep their case.
        if (key == "host")
            credentials.host = toLower(value);
        else if (key == "user")
            credentials.user = value;
        else if (key == "password")
            credentials.password = value;
    }
    return credentials;
}

bool eventLoggerCredentialsApply(const sEventLoggerCredentials& credentials,
                                 const std::string& url) {
    if (!credentials.valid() || url.find("eventlogger") == std::string::npos)
        return false;
    std::string host = credentials.host, port = "443";
    const size_t colon = host.rfind(':');
    // A suffix counts as a port only when it is not empty and all digits: "logs:8443" splits into
    // "logs" and "8443", while "logs" alone keeps port 443. A bracketed IPv6 address such as
    // "[::1]" stays whole.
    if (colon != std::string::npos && colon + 1 < host.size() &&
        host.find_first_not_of("0123456789", colon + 1) == std::string::npos &&
        host.find(']', colon) == std::string::npos) {
        port = host.substr(colon + 1);
        host = host.substr(0, colon);
    }
    // Parsed by the transfer library itself, so the check sees the host that it will reach.
    CURLU* parsed = curl_url();
    if (!parsed)
        return false;
    bool applies = false;
    char* scheme = nullptr;
    char* urlHost = nullptr;
    char* urlPort = nullptr;
    // The first step that fails ends the chain and leaves the answer at false. CURLU_DEFAULT_PORT
    // fills in the scheme's port, so an https URL with no port and one with :443 compare alike.
    if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_HOST, &urlHost, 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_PORT, &urlPort, CURLU_DEFAULT_PORT) == CURLUE_OK) {
        // Scheme, whole host name and port must all match; the login is not sent over plain http.
        applies = toLower(scheme) == "https" && toLower(urlHost) == host && port == urlPort;
    }
    // A pointer whose step was not reached is still null, which curl_free ignores.
    curl_free(scheme);
    curl_free(urlHost);
    curl_free(urlPort);
    curl_url_cleanup(parsed);
    return applies;
}

// Matches a part anywhere in the name, whatever its case, and so hides too much before too little:
// "monkey" contains "key" and counts as secret.
bool isSecretFieldName(const std::string& name) {
    static const char* const kParts[] = {"pass", "token", "secret", "auth", "cred",
                                         "key",  "session", "cookie"};
    const std::string lower = toLower(name);
    for (const char* part : kParts)
        if (lower.find(part) != std::string::npos)
            return true;
    return false;
}

std::string redactUrlForLog(const std::string& url) {
    std::string out = url;
    const size_t scheme = out.find("://");
    if (scheme != std::string::npos) {
        const size_t start = scheme + 3;
        // The user part can only stand before the first slash, question mark or hash, so an @ in
        // the path or query is left alone. The last @ in that range is the separator, which hides
        // a password that itself contains one.
        const size_t end = std::min(out.find_first_of("/?#", start), out.size());
        const size_t at = out.rfind('@', end - 1);
        if (at != std::string::npos && at >= start && at < end)
            out.replace(start, at - start, kRedacted);
    }
    const size_t query = out.find('?');
    if (query == std::string::npos)
        return out;
    const size_t fragment = std::min(out.find('#', query), out.size());
    std::string rebuilt;
    size_t pos = query + 1;
    // The bound is inclusive so that an empty last pair survives: "a=1&" is read as "a=1" and an
    // empty pair, and comes out with its "&" intact.
    while (pos <= fragment) {
        size_t next = std::min(out.find('&', pos), fragment);
        const std::string pair = out.substr(pos, next - pos);
        const size_t equals = pair.find('=');
        // The position test covers an empty first pair: in "&a=1" nothing has been rebuilt when
        // the second pair comes, yet its separator has to be kept.
        if (!rebuilt.empty() || pos > query + 1)
            rebuilt += "&";
        // The name is decoded for the test only; the output keeps its original spelling. A pair
        // without an equals sign is copied unchanged.
        if (equals != std::string::npos && isSecretFieldName(percentDecoded(pair.substr(0, equals))))
            rebuilt += pair.substr(0, equals + 1) + kRedacted;
        else
            rebuilt += pair;
        pos = next + 1;
    }
    return out.substr(0, query + 1) + rebuilt + out.substr(fragment);
}

std::string redactHeadersForLog(const std::string& headers) {
    static const char* const kSecretHeaders[] = {"authorization", "proxy-authorization", "cookie",
                                                 "set-cookie"};
    std::string out;
    size_t pos = 0;
    while (pos < headers.size()) {
        // Each line keeps its own line end, and the last may have none, so untouched lines come
        // out byte for byte.
        size_t end = headers.find('\n', pos);
        end = end == std::string::npos ? headers.size() : end + 1;
        std::string line = headers.substr(pos, end - pos);
        const size_t colon = line.find(':');
        bool secret = false;
        // Over HTTP/2 and 3 the transfer library notes each header as "... [name: value]".
        size_t bracket = std::string::npos;
        if (colon != std::string::npos) {
            // The nearest bracket before the colon starts the name: "[1] [cookie: a=b]" gives
            // "cookie". Without a bracket the name starts at the beginning of the line.
            bracket = line.rfind('[', colon);
            const size_t nameStart = bracket == std::string::npos ? 0 : bracket + 1;
            const std::string name = toLower(trimmed(line.substr(nameStart, colon - nameStart)));
            for (const char* header : kSecretHeaders)
                secret = secret || name == header;
        }
        if (secret) {
            // The rewritten line drops everything after the colon, so its line end is noted first
            // and put back, as is the closing bracket of the bracketed form.
            const bool crlf = line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0;
            const bool lf = !crlf && !line.empty() && line.back() == '\n';
            line = line.substr(0, colon) + ": " + kRedacted + (bracket != std::string::npos ? "]" : "") +
                   (crlf ? "\r\n" : lf ? "\n" : "");
        } else if (line.find(" HTTP/") != std::string::npos && line.find(' ') < line.find(" HTTP/")) {
            // The request line: its target may carry a query with secrets.
            const size_t first = line.find(' ');
            // In "GET /x?token=1 HTTP/1.1" the target lies between the first space and " HTTP/";
            // it alone goes through redactUrlForLog, while method and version are copied.
            const size_t last = line.find(" HTTP/");
            line = line.substr(0, first + 1) + redactUrlForLog(line.substr(first + 1, last - first - 1)) +
                   line.substr(last);
        }
        out += line;
        pos = end;
    }
    return out;
}
