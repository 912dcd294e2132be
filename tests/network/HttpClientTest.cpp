// The HTTP client against loopback servers started here: query, form, JSON, headers, resume,
// status codes, TLS checks, stalls, aborts, broken answers and what reaches the logs.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "HttpClient.h"
#include "LogUtils.h"
#include "LoopbackServer.h"

using namespace nettest;

namespace {

std::string gAppDir;  // the app folder that the resource locator serves

std::string locateInAppDir(const std::string& name) { return gAppDir + "/" + name; }

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

std::string base64(const std::string& bytes) {
    static const char* kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t chunk = static_cast<uint8_t>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) chunk |= static_cast<uint8_t>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) chunk |= static_cast<uint8_t>(bytes[i + 2]);
        out += kDigits[(chunk >> 18) & 63];
        out += kDigits[(chunk >> 12) & 63];
        out += i + 1 < bytes.size() ? kDigits[(chunk >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? kDigits[chunk & 63] : '=';
    }
    return out;
}

// A loopback socket that listens and never accepts: connections open, nothing is said.
class cSilentListener {
public:
    cSilentListener() : fFd(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(fFd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fFd, 4);
        ::getsockname(fFd, reinterpret_cast<sockaddr*>(&address), &length);
        fPort = ntohs(address.sin_port);
    }
    ~cSilentListener() { close(); }
    void close() {
        if (fFd >= 0)
            ::close(fFd);
        fFd = -1;
    }
    int port() const { return fPort; }

private:
    int fFd;
    int fPort = 0;
};

// A port on which nothing listens.
int closedPort() {
    cSilentListener listener;
    listener.close();
    return listener.port();
}

tResponder answer(int code, const std::string& body, const std::string& headers = "") {
    return [=](cServerConnection& c, const sReceivedRequest&) { c.send(response(code, body, headers)); };
}

// Echoes the request target as the body.
tResponder echoTarget() {
    return [](cServerConnection& c, const sReceivedRequest& r) { c.send(response(200, r.target)); };
}

class HttpClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ::signal(SIGPIPE, SIG_IGN);
        pelmorHTTPGlobalInit();
        char folder[] = "/tmp/pelmor-network-XXXXXX";
        ASSERT_NE(::mkdtemp(folder), nullptr);
        gAppDir = folder;
        sPki = new cTestPki();
        writeFile(gAppDir + "/cacert.pem", sPki->caPem());
    }
    static void TearDownTestSuite() {
        setHttpResourceLocator(nullptr);
        delete sPki;
        sPki = nullptr;
        std::filesystem::remove_all(gAppDir);
        pelmorHTTPGlobalCleanup();
    }
    void SetUp() override {
        setHttpResourceLocator(&locateInAppDir);
        std::filesystem::remove(gAppDir + "/eventlogger.cfg");
    }
    void TearDown() override { resetTraceLogForTesting(); }

    static int request(std::string& text, const std::string& url, int method = sHttpRequest::kGet,
                       std::vector<std::pair<std::string, std::string>> fields = {},
                       const std::string& token = "", bool acceptJson = false, int lowSpeedTime = 10) {
        sHttpRequest r;
        r.url = url;
        r.method = method;
        r.fields = std::move(fields);
        r.bearerToken = token;
        r.acceptJson = acceptJson;
        return performHttpRequest(text, r, lowSpeedTime);
    }

    static cTestPki* sPki;
};

cTestPki* HttpClientTest::sPki = nullptr;

TEST_F(HttpClientTest, GetAppendsEscapedQueryAndEncodesSpacesAndPlus) {
    struct sCase {
        const char* path;
        std::vector<std::pair<std::string, std::string>> fields;
        const char* sentTarget;
    } cases[] = {
        {"/q", {{"a b", "x&y"}, {"n", "\xC3\xBC+="}}, "/q?dummy=0&a%20b=x%26y&n=%C3%BC%2B%3D"},
        {"/q?k=1", {{"z", "1"}}, "/q?k=1&z=1"},
        {"/q", {}, "/q"},
        {"/a b+c", {}, "/a%20b%2Bc"},
        {"/a b?x", {{"t", "~-._"}}, "/a%20b?x&t=~-._"},
    };
    for (const sCase& c : cases) {
        cLoopbackServer server(echoTarget());
        sHttpRequest r;
        r.url = server.url(c.path);
        r.fields = c.fields;
        std::string text;
        EXPECT_EQ(performHttpRequest(text, r, 10), 200) << c.path;
        EXPECT_EQ(text, c.sentTarget) << c.path;
        EXPECT_EQ(r.url, server.url(c.sentTarget)) << "the url is changed in place";
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(server.requests()[0].method, "GET");
    }
}

TEST_F(HttpClientTest, PostSendsEveryFieldAsAFormPart) {
    cLoopbackServer server(answer(200, "ok"));
    std::string text;
    EXPECT_EQ(request(text, server.url("/form"), sHttpRequest::kPost,
                      {{"a", "1"}, {"password", "p w"}, {"empty", ""}, {"bin", std::string("x\0y", 3)}}),
              200);
    EXPECT_EQ(text, "ok");
    ASSERT_EQ(server.requests().size(), 1u);
    const sReceivedRequest r = server.requests()[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_TRUE(startsWith(r.header("content-type"), "multipart/form-data; boundary="));
    for (const char* part : {"name=\"a\"\r\n\r\n1\r\n", "name=\"password\"\r\n\r\np w\r\n",
                             "name=\"empty\"\r\n\r\n\r\n"})
        EXPECT_NE(r.body.find(part), std::string::npos) << part;
    EXPECT_NE(r.body.find(std::string("name=\"bin\"\r\n\r\nx\0y\r\n", 19)), std::string::npos);
    EXPECT_LT(r.body.find("name=\"a\""), r.body.find("name=\"password\"")) << "fields keep their order";
}

TEST_F(HttpClientTest, PutSendsOneEscapedJsonObject) {
    struct sCase {
        std::vector<std::pair<std::string, std::string>> fields;
        const char* body;
    } cases[] = {
        {{{"n", "x"}, {"o", "{\"p\":1}"}, {"b", "true"}}, "{\"n\":\"x\",\"o\":{\"p\":1},\"b\":true}"},
        {{}, "{}"},
        {{{"f", "false"}, {"t", "True"}, {"e", ""}}, "{\"f\":false,\"t\":\"True\",\"e\":\"\"}"},
        // Quotes, backslashes and control characters never break out of the string.
        {{{"q", "a\"b\\c"}}, "{\"q\":\"a\\\"b\\\\c\"}"},
        {{{"k\"", "\n\t\r\b\f\x01"}}, "{\"k\\\"\":\"\\n\\t\\r\\b\\f\\u0001\"}"},
        {{{"x", "\",\"admin\":\"true"}}, "{\"x\":\"\\\",\\\"admin\\\":\\\"true\"}"},
    };
    for (const sCase& c : cases) {
        cLoopbackServer server(answer(201, "made"));
        std::string text;
        EXPECT_EQ(request(text, server.url("/put"), sHttpRequest::kPut, c.fields), 201);
        EXPECT_EQ(text, "made");
        ASSERT_EQ(server.requests().size(), 1u);
        const sReceivedRequest r = server.requests()[0];
        EXPECT_EQ(r.method, "PUT");
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.header("content-type"), "application/json");
    }
}

TEST_F(HttpClientTest, HeadersFollowTokenAndAcceptFlag) {
    struct sCase {
        const char* token;
        bool acceptJson;
        const char* authorization;  // null: no header
        const char* accept;
    } cases[] = {
        {"", false, nullptr, "*/*"},
        {"abc.def", false, "Bearer abc.def", "*/*"},
        {"", true, nullptr, "application/json"},
        {"t", true, "Bearer t", "application/json"},
        {"t\r\nX-Injected: 1", false, nullptr, "*/*"},
    };
    for (const sCase& c : cases) {
        cLoopbackServer server(answer(200, "h"));
        std::string text;
        EXPECT_EQ(request(text, server.url("/h"), sHttpRequest::kGet, {}, c.token, c.acceptJson), 200);
        ASSERT_EQ(server.requests().size(), 1u);
        const sReceivedRequest r = server.requests()[0];
        EXPECT_EQ(r.hasHeader("authorization"), c.authorization != nullptr) << c.token;
        if (c.authorization) {
            EXPECT_EQ(r.header("authorization"), c.authorization);
        }
        EXPECT_EQ(r.header("accept"), c.accept);
        EXPECT_FALSE(r.hasHeader("x-injected"));
    }
}

TEST_F(HttpClientTest, ResponseCodesAndBodies) {
    struct sCase {
        const char* name;
        tResponder responder;
        int code;
        const char* text;  // exact, or the start when startOnly
        bool startOnly;
    } cases[] = {
        {"200 with body", answer(200, "fine"), 200, "fine", false},
        {"204 empty", answer(204, ""), 204, "", false},
        {"200 empty", answer(200, ""), 200, "", false},
        {"404 with body", answer(404, "not here"), 404, "not here", false},
        {"500 empty", answer(500, ""), 500, "ConnectionFailed: ", false},
        {"redirect followed",
         [](cServerConnection& c, const sReceivedRequest& r) {
             c.send(r.target == "/final" ? response(200, "arrived") : response(302, "", "Location: /final\r\n"));
         },
         200, "arrived", false},
        {"redirect loop", answer(302, "", "Location: /again\r\n"), 0, "ConnectionFailed: Maximum", true},
        {"invalid UTF-8 kept as bytes", answer(200, "\xff\xfe\xc3("), 200, "\xff\xfe\xc3(", false},
    };
    for (const sCase& c : cases) {
        cLoopbackServer server(c.responder);
        std::string text;
        EXPECT_EQ(request(text, server.url("/r")), c.code) << c.name;
        if (c.startOnly) {
            EXPECT_TRUE(startsWith(text, c.text)) << c.name << ": " << text;
        } else {
            EXPECT_EQ(text, c.text) << c.name;
        }
    }
}

TEST_F(HttpClientTest, RefusedPortGivesConnectionFailedWithTheReason) {
    std::string text = "earlier text";
    EXPECT_EQ(request(text, "http://127.0.0.1:" + std::to_string(closedPort()) + "/x"), 0);
    EXPECT_TRUE(startsWith(text, "ConnectionFailed: ")) << text;
    EXPECT_NE(text.find("onnect"), std::string::npos) << text;
}

// Collects a streamed body.
class cCollectingWriter : public iHttpWriter {
public:
    size_t write(const void* data, size_t size, size_t count) override {
        body.append(static_cast<const char*>(data), size * count);
        return size * count;
    }
    int progress(uint64_t total, uint64_t) override {
        lastTotal = total;
        return abortAtProgress ? 1 : 0;
    }
    std::string body;
    uint64_t lastTotal = 0;
    bool abortAtProgress = false;
};

TEST_F(HttpClientTest, WriterResumesFromTheOffsetAndThenStartsOver) {
    std::string content;
    for (int i = 0; i < 1000; ++i)
        content += static_cast<char>('a' + i % 26);
    cLoopbackServer server([&](cServerConnection& c, const sReceivedRequest& r) {
        const std::string range = r.header("range");
        if (startsWith(range, "bytes=")) {
            const size_t from = std::stoul(range.substr(6));
            c.send(response(206, content.substr(from),
                            "Content-Range: bytes " + std::to_string(from) + "-999/1000\r\n"));
        } else {
            c.send(response(200, content));
        }
    });
    std::shared_ptr<iPelmorHTTP> client = iPelmorHTTP::create("", "");
    sHttpRequest r;
    r.url = server.url("/file");
    cCollectingWriter resumed;
    EXPECT_EQ(client->makeRequestWriter(resumed, r, 10, 400, false), 206);
    EXPECT_EQ(resumed.body, content.substr(400));
    cCollectingWriter whole;
    EXPECT_EQ(client->makeRequestWriter(whole, r, 10, 0, false), 200);
    EXPECT_EQ(whole.body, content);
    EXPECT_EQ(whole.lastTotal, 1000u);
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.requests()[0].header("range"), "bytes=400-");
    EXPECT_FALSE(server.requests()[1].hasHeader("range")) << "no resume after a resumed request";

    cCollectingWriter refusing;
    refusing.abortAtProgress = true;
    EXPECT_EQ(client->makeRequestWriter(refusing, r, 10, 0, false), 0) << "the target ends the transfer";
}

TEST_F(HttpClientTest, HttpsVerifiesThePeerAgainstTheBundle) {
    cLoopbackServer server(answer(200, "secure"), sPki->context());
    std::string text;
    EXPECT_EQ(request(text, server.url("/s")), 200);
    EXPECT_EQ(text, "secure");
    EXPECT_TRUE(iPelmorHTTP::create("", gAppDir + "/cacert.pem")->hasCaBundle());
    EXPECT_FALSE(iPelmorHTTP::create("", "")->hasCaBundle());

    // Without our CA the system's store knows nothing of the test certificate.
    std::filesystem::rename(gAppDir + "/cacert.pem", gAppDir + "/cacert.off");
    text.clear();
    EXPECT_EQ(request(text, server.url("/s")), 0);
    std::filesystem::rename(gAppDir + "/cacert.off", gAppDir + "/cacert.pem");
    EXPECT_TRUE(startsWith(text, "ConnectionFailed: ")) << text;
    EXPECT_NE(text.find("certificate"), std::string::npos) << text;
    EXPECT_EQ(server.requests().size(), 1u) << "no request went over the unverified connection";

    // An address that the certificate does not name.
    cLoopbackServer elsewhere(answer(200, "secure"), sPki->context(), "127.0.0.2");
    text.clear();
    EXPECT_EQ(request(text, elsewhere.url("/s")), 0);
    EXPECT_TRUE(startsWith(text, "ConnectionFailed: ")) << text;
    EXPECT_NE(text.find("127.0.0.2"), std::string::npos) << text;
    EXPECT_EQ(elsewhere.requests().size(), 0u);
}

TEST_F(HttpClientTest, RedirectFromHttpsToHttpIsRefused) {
    cLoopbackServer plain(answer(200, "downgraded"));
    const std::string target = plain.url("/x");
    cLoopbackServer secure(answer(302, "", "Location: " + target + "\r\n"), sPki->context());
    std::string text;
    EXPECT_EQ(request(text, secure.url("/start")), 0);
    EXPECT_TRUE(startsWith(text, "ConnectionFailed: ")) << text;
    EXPECT_EQ(plain.requests().size(), 0u);
}

TEST_F(HttpClientTest, StalledServersEndByTheLowSpeedLimit) {
    // Reads the request and says nothing more.
    tResponder silent = [](cServerConnection& c, const sReceivedRequest&) { c.wait(30000); };
    // Answers the head, then one byte every 1.5 s.
    tResponder drip = [](cServerConnection& c, const sReceivedRequest&) {
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
        while (c.wait(1500) && c.send("x")) {
        }
    };
    struct sCase {
        const char* name;
        tResponder responder;
        bool tls;
    } cases[] = {{"silent", silent, false}, {"drip", drip, false}, {"silent https", silent, true}};
    for (const sCase& c : cases) {
        cLoopbackServer server(c.responder, c.tls ? sPki->context() : nullptr);
        const auto start = std::chrono::steady_clock::now();
        std::string text;
        EXPECT_EQ(request(text, server.url("/slow"), sHttpRequest::kGet, {}, "", false, 2), 0) << c.name;
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_TRUE(startsWith(text, "ConnectionFailed: ")) << c.name << ": " << text;
        EXPECT_GE(seconds, 1.5) << c.name;
        EXPECT_LT(seconds, 12.0) << c.name;
    }
}

// A server that stays above the low-speed limit, a byte every 400 ms for as long as the client
// listens (30 s at most), holds a request only as long as its total time limit.
TEST_F(HttpClientTest, ATricklingServerEndsByTheTotalTimeLimit) {
    EXPECT_GT(sHttpRequest().timeLimitMs, 0);
    tResponder trickle = [](cServerConnection& c, const sReceivedRequest&) {
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 75\r\n\r\n");
        for (int i = 0; i < 75 && c.wait(400) && c.send("x"); ++i) {
        }
    };
    for (bool tls : {false, true}) {
        cLoopbackServer server(trickle, tls ? sPki->context() : nullptr);
        sHttpRequest r;
        r.url = server.url("/trickle");
        r.timeLimitMs = 2000;
        std::string text;
        EXPECT_EQ(performHttpRequest(text, r, 2), 0) << tls;
        EXPECT_TRUE(startsWith(text, "ConnectionFailed: ")) << text;
        EXPECT_NE(text.find("timed out"), std::string::npos) << text;
    }
}

TEST_F(HttpClientTest, HandshakeThatNeverCompletesEndsByTheSameLimit) {
    cSilentListener listener;
    const auto start = std::chrono::steady_clock::now();
    std::string text;
    EXPECT_EQ(request(text, "https://127.0.0.1:" + std::to_string(listener.port()) + "/", sHttpRequest::kGet, {},
                      "", false, 2),
              0);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(startsWith(text, "ConnectionFailed: ")) << text;
    EXPECT_LT(seconds, 8.0);
}

TEST_F(HttpClientTest, AbortFlagEndsATransferWithinASecond) {
    cLoopbackServer server([](cServerConnection& c, const sReceivedRequest&) { c.wait(30000); });
    cSilentListener listener;
    // A silent answer, and a handshake that never completes.
    for (const std::string& url : {server.url("/long"), "https://127.0.0.1:" + std::to_string(listener.port()) + "/"}) {
        tHttpAbortFlag abort{0};
        std::chrono::steady_clock::time_point raised;
        std::thread raiser([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            raised = std::chrono::steady_clock::now();
            abort.store(1);
        });
        sHttpRequest r;
        r.url = url;
        std::string text;
        const int code = performHttpRequest(text, r, 300, &abort);
        const auto ended = std::chrono::steady_clock::now();
        raiser.join();
        EXPECT_EQ(code, 0) << url;
        EXPECT_EQ(text, "ConnectionFailed: transfer aborted") << url;
        EXPECT_LT(std::chrono::duration<double>(ended - raised).count(), 1.0) << url;
    }
}

TEST_F(HttpClientTest, BrokenAnswersGiveAClearFailure) {
    const std::string huge(kHttpMaxResponseBytes / 16 + 1, 'h');
    struct sCase {
        const char* name;
        tResponder responder;
        const char* textStart;
    } cases[] = {
        {"closed without answer", [](cServerConnection&, const sReceivedRequest&) {}, "ConnectionFailed: "},
        {"reset without answer", [](cServerConnection& c, const sReceivedRequest&) { c.reset(); },
         "ConnectionFailed: "},
        {"shorter than its length",
         [](cServerConnection& c, const sReceivedRequest&) {
             c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b");
         },
         "ConnectionFailed: "},
        {"reset in the body",
         [](cServerConnection& c, const sReceivedRequest&) {
             c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfive!");
             c.reset();
         },
         "ConnectionFailed: "},
        {"length not a number",
         [](cServerConnection& c, const sReceivedRequest&) {
             c.send("HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nbody");
         },
         "ConnectionFailed: "},
        {"no status line",
         [](cServerConnection& c, const sReceivedRequest&) { c.send("HELLO THERE\r\n\r\n"); },
         "ConnectionFailed: "},
        {"declared too large",
         [](cServerConnection& c, const sReceivedRequest&) {
             c.send("HTTP/1.1 200 OK\r\nContent-Length: 100000000000\r\n\r\nstart");
         },
         "ConnectionFailed: "},
        {"streamed too large",
         [&](cServerConnection& c, const sReceivedRequest&) {
             c.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
             for (int i = 0; i < 17 && c.send(huge); ++i) {
             }
         },
         "ConnectionFailed: response larger than"},
    };
    for (const sCase& c : cases) {
        cLoopbackServer server(c.responder);
        std::string text;
        EXPECT_EQ(request(text, server.url("/bad")), 0) << c.name;
        EXPECT_TRUE(startsWith(text, c.textStart)) << c.name << ": " << text.substr(0, 200);
        EXPECT_LT(text.size(), 400u) << c.name << ": no partial body is handed on";
    }
}

TEST_F(HttpClientTest, EventLoggerLoginGoesOnlyToTheConfiguredHostOverHttps) {
    cLoopbackServer secure(echoTarget(), sPki->context());
    cLoopbackServer plain(echoTarget());
    const std::string securePort = std::to_string(secure.port());
    const std::string plainPort = std::to_string(plain.port());
    const std::string expected = "Basic " + base64("logger:pw-cfg");
    struct sCase {
        const char* name;
        std::string config;  // empty: no file
        std::string url;
        bool sent;
    } cases[] = {
        {"configured host", "host=127.0.0.1:" + securePort + "\nuser=logger\npassword=pw-cfg\n",
         secure.url("/eventlogger/add"), true},
        {"comments, spaces and CRLF", "# login\r\n host = 127.0.0.1:" + securePort + "\r\nuser=logger\r\npassword = pw-cfg\r\n",
         secure.url("/v1?to=eventlogger"), true},
        {"url without the word", "host=127.0.0.1:" + securePort + "\nuser=logger\npassword=pw-cfg\n",
         secure.url("/events"), false},
        {"other host name", "host=127.0.0.1:" + securePort + "\nuser=logger\npassword=pw-cfg\n",
         "https://localhost:" + securePort + "/eventlogger", false},
        {"other port", "host=127.0.0.1\nuser=logger\npassword=pw-cfg\n", secure.url("/eventlogger"), false},
        {"plain http", "host=127.0.0.1:" + plainPort + "\nuser=logger\npassword=pw-cfg\n",
         plain.url("/eventlogger"), false},
        {"no configuration", "", secure.url("/eventlogger"), false},
        {"no user", "host=127.0.0.1:" + securePort + "\npassword=pw-cfg\n", secure.url("/eventlogger"), false},
    };
    size_t secureSeen = 0, plainSeen = 0;
    for (const sCase& c : cases) {
        if (c.config.empty())
            std::filesystem::remove(gAppDir + "/eventlogger.cfg");
        else
            writeFile(gAppDir + "/eventlogger.cfg", c.config);
        std::string text;
        EXPECT_EQ(request(text, c.url), 200) << c.name << ": " << text;
        const bool toSecure = c.url.find(securePort) != std::string::npos;
        std::vector<sReceivedRequest> seen = toSecure ? secure.requests() : plain.requests();
        size_t& count = toSecure ? secureSeen : plainSeen;
        ASSERT_EQ(seen.size(), count + 1) << c.name;
        const sReceivedRequest& r = seen[count++];
        EXPECT_EQ(r.hasHeader("authorization"), c.sent) << c.name;
        if (c.sent) {
            EXPECT_EQ(r.header("authorization"), expected) << c.name;
        }
    }
}

TEST_F(HttpClientTest, EventLoggerLoginIsNotCarriedToARedirectedHost) {
    cLoopbackServer secure(
        [](cServerConnection& c, const sReceivedRequest& r) {
            if (startsWith(r.target, "/eventlogger"))
                c.send(response(302, "", "Location: https://localhost:" + r.header("host").substr(10) + "/away\r\n"));
            else
                c.send(response(200, "away"));
        },
        sPki->context());
    writeFile(gAppDir + "/eventlogger.cfg",
              "host=127.0.0.1:" + std::to_string(secure.port()) + "\nuser=logger\npassword=pw-cfg\n");
    std::string text;
    EXPECT_EQ(request(text, secure.url("/eventlogger")), 200);
    EXPECT_EQ(text, "away");
    std::vector<sReceivedRequest> seen = secure.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(seen[0].hasHeader("authorization"));
    EXPECT_FALSE(seen[1].hasHeader("authorization"));
}

// Every secret used here carries the marker, so one search finds any of them in a log.
TEST_F(HttpClientTest, NoSecretReachesTheLogs) {
    for (bool verbose : {false, true}) {
        const std::string logPath = gAppDir + (verbose ? "/verbose" : "/quiet") + " Plugin Log.txt";
        const std::string curlLogPath = gAppDir + (verbose ? "/verbose" : "/quiet") + " Plugin Curl Log.txt";
        setLogFilePath(logPath);
        setTraceEnabled(verbose);
        cLoopbackServer secure(answer(200, "ok"), sPki->context());
        writeFile(gAppDir + "/eventlogger.cfg",
                  "host=127.0.0.1:" + std::to_string(secure.port()) + "\nuser=logger\npassword=pw-MARK-1\n");
        std::string text;
        EXPECT_EQ(request(text, secure.url("/put"), sHttpRequest::kPut,
                          {{"password", "pw-MARK-2"}, {"apiToken", "tok-MARK-3"}, {"user", "alice"}},
                          "tok-MARK-4", true),
                  200);
        EXPECT_EQ(request(text, secure.url("/post"), sHttpRequest::kPost,
                          {{"password", "pw-MARK-5"}, {"Password", "pw-MARK-6"}, {"user", "alice"}}),
                  200);
        EXPECT_EQ(request(text, secure.url("/get"), sHttpRequest::kGet, {{"token", "tok-MARK-7"}, {"q", "1"}}), 200);
        EXPECT_EQ(request(text, secure.url("/eventlogger")), 200);
        const std::string userInUrl = "https://bob:pw-MARK-8@127.0.0.1:" + std::to_string(secure.port()) + "/u";
        EXPECT_EQ(request(text, userInUrl), 200);
        EXPECT_EQ(request(text, secure.url("/none"), sHttpRequest::kGet, {}, "tok-MARK-9"), 200);
        ASSERT_EQ(secure.requests().size(), 6u);
        EXPECT_EQ(secure.requests()[3].header("authorization"), "Basic " + base64("logger:pw-MARK-1"));

        const std::string log = readFile(logPath);
        const std::string curlLog = readFile(curlLogPath);
        EXPECT_NE(log.find("addPost: password"), std::string::npos) << "field names are traced";
        for (const std::string& file : {log, curlLog}) {
            EXPECT_EQ(file.find("MARK"), std::string::npos) << file;
            EXPECT_EQ(file.find(base64("logger:pw-MARK-1")), std::string::npos);
            EXPECT_EQ(file.find("Bearer"), std::string::npos);
            if (!verbose) {
                EXPECT_EQ(file.find("alice"), std::string::npos) << "no values unless verbose";
            }
        }
        if (verbose) {
            EXPECT_NE(curlLog.find("> PUT /put"), std::string::npos) << "the transfer log is written";
            EXPECT_NE(curlLog.find("Authorization: <redacted>"), std::string::npos);
            EXPECT_NE(log.find("makeRequest: "), std::string::npos);
        } else {
            EXPECT_FALSE(std::filesystem::exists(curlLogPath)) << "no transfer log unless verbose";
        }
        resetTraceLogForTesting();
    }
}

// Over HTTP/2 the transfer library notes every request header as a line of text of its own.
TEST_F(HttpClientTest, NoSecretReachesTheTransferLogOverHttp2) {
    const std::string logPath = gAppDir + "/h2 Plugin Log.txt";
    const std::string curlLogPath = gAppDir + "/h2 Plugin Curl Log.txt";
    setLogFilePath(logPath);
    setTraceEnabled(true);
    cLoopbackServer secure([](cServerConnection&, const sReceivedRequest&) {}, sPki->http2Context());
    writeFile(gAppDir + "/eventlogger.cfg",
              "host=127.0.0.1:" + std::to_string(secure.port()) + "\nuser=logger\npassword=pw-MARK-1\n");
    std::string text;
    // The server hangs up after the preface: no answer, but the request was made.
    request(text, secure.url("/eventlogger"), sHttpRequest::kGet, {}, "tok-MARK-2");
    ASSERT_EQ(secure.requests().size(), 1u);
    EXPECT_EQ(secure.requests()[0].method, "PRI") << "the connection spoke HTTP/2";
    const std::string curlLog = readFile(curlLogPath);
    EXPECT_FALSE(curlLog.empty());
    for (const std::string& file : {readFile(logPath), curlLog}) {
        EXPECT_EQ(file.find("MARK"), std::string::npos) << file;
        EXPECT_EQ(file.find(base64("logger:pw-MARK-1")), std::string::npos);
    }
    resetTraceLogForTesting();
}

TEST(HttpLogRedaction, UrlsAndHeadersLoseTheirSecrets) {
    struct sCase {
        const char* in;
        const char* out;
    } urls[] = {
        {"https://h/p?a=1&token=xyz&b=2", "https://h/p?a=1&token=<redacted>&b=2"},
        {"https://u:pw@h:1/p", "https://<redacted>@h:1/p"},
        {"http://h/p?Pass%77ord=1#frag", "http://h/p?Pass%77ord=<redacted>#frag"},
        {"http://h/p?", "http://h/p?"},
        {"http://h/p?x&api_key=k&", "http://h/p?x&api_key=<redacted>&"},
        {"no url at all", "no url at all"},
        {"http://h/a@b", "http://h/a@b"},
    };
    for (const sCase& c : urls)
        EXPECT_EQ(redactUrlForLog(c.in), c.out) << c.in;
    EXPECT_EQ(redactHeadersForLog("GET /x?session=s HTTP/1.1\r\nHost: h\r\nauthorization: Bearer t\r\n"
                                  "Cookie: c=1\r\nAccept: */*\r\n\r\n"),
              "GET /x?session=<redacted> HTTP/1.1\r\nHost: h\r\nauthorization: <redacted>\r\n"
              "Cookie: <redacted>\r\nAccept: */*\r\n\r\n");
    // The transfer library's own notes of HTTP/2 and 3 headers.
    for (const char* line : {"h2h3 [authorization: Bearer t]\n", "[HTTP/2] [1] [Authorization: Basic t]\n",
                             "[HTTP/3] [0] [cookie: c=1]\n"}) {
        const std::string redacted = redactHeadersForLog(line);
        EXPECT_EQ(redacted.find(" t]"), std::string::npos) << redacted;
        EXPECT_EQ(redacted.find("c=1"), std::string::npos) << redacted;
        EXPECT_NE(redacted.find(": <redacted>]\n"), std::string::npos) << redacted;
    }
    EXPECT_EQ(redactHeadersForLog("h2h3 [:path: /p]\n"), "h2h3 [:path: /p]\n");
    EXPECT_EQ(redactHeadersForLog("Trying [::1]:80...\n"), "Trying [::1]:80...\n");
    for (const char* name : {"password", "Password", "apiToken", "secret", "Authorization", "sessionid"})
        EXPECT_TRUE(isSecretFieldName(name)) << name;
    for (const char* name : {"user", "id", "q", "name"})
        EXPECT_FALSE(isSecretFieldName(name)) << name;
}

TEST(HttpEventLoggerConfig, ParsesLinesAndNeedsHostAndUser) {
    sEventLoggerCredentials parsed = parseEventLoggerConfig("# c\n\nHOST = Events.Example:8443 \r\nuser=a=b\npassword=\n");
    EXPECT_EQ(parsed.host, "events.example:8443");
    EXPECT_EQ(parsed.user, "a=b");
    EXPECT_EQ(parsed.password, "");
    EXPECT_TRUE(parsed.valid());
    EXPECT_FALSE(parseEventLoggerConfig("user=x\n").valid());
    EXPECT_FALSE(parseEventLoggerConfig("host=h\n").valid());
    EXPECT_FALSE(parseEventLoggerConfig(std::string("\0\xff=\n=", 5)).valid());
    EXPECT_TRUE(eventLoggerCredentialsApply(parsed, "https://EVENTS.example:8443/eventlogger"));
    EXPECT_FALSE(eventLoggerCredentialsApply(parsed, "https://events.example/eventlogger"));
    EXPECT_FALSE(eventLoggerCredentialsApply(parsed, "https://events.example:8443.evil/eventlogger"));
    EXPECT_FALSE(eventLoggerCredentialsApply(parsed, "https://events.example:8443@evil:8443/eventlogger"));
    EXPECT_FALSE(eventLoggerCredentialsApply(parsed, "not a url eventlogger"));
}

}  // namespace
