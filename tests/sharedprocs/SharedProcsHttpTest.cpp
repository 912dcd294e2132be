// The proc table and the HTTP procs of a GUI state, against a loopback server.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <string>

#include "network/LoopbackServer.h"

#include "SharedProcsTestSupport.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// The feature test is nested because a compiler without __has_feature could not parse the call in
// a combined condition. The skip further down accepts either this macro or __SANITIZE_ADDRESS__.
#define PELMOR_TEST_UNDER_ASAN 1
#endif
#endif

using namespace sharedprocstest;
using namespace nettest;

namespace {

// The tests drive the procs through Lua text run on the test thread. Synchronous procs answer with
// return values, while background downloads answer through a model row, which the test polls with
// waitForText().
class SharedProcsHttp : public SharedProcsFixture {
protected:
    // The row starts with an empty text, which waitForText() reads as "no result yet". It has to
    // exist before the download writes, since a download whose key has no row leaves no result.
    int32_t keyRow(const std::string& name) { return Model::findOrCreateString(fStore, name, ""); }
    // Nothing is escaped, so the text must hold no single quote, backslash or line break;
    // otherwise the Lua chunk it is pasted into changes its meaning.
    static std::string quoted(const std::string& text) { return "'" + text + "'"; }
};

TEST_F(SharedProcsHttp, DispatchAnswersItsSevenNamesAndRejectsOthers) {
    for (const char* name : {"httpGet", "httpRequest", "httpRequestAsync", "getOrCreateSharedMemory",
                             "getSharedMemory", "setSharedMemory", "clearSharedMemory"})
        EXPECT_TRUE(fWindow->procs->hasProc(name)) << name;

    // An empty name alerts and returns nothing, without an error.
    EXPECT_EQ(run("return select('#', cpp:proc(''))")[0].asNumber(), 0.0);
    // httpGet is gone: it only says so.
    EXPECT_EQ(run("return select('#', cpp:proc('httpGet', 'http://127.0.0.1:1/'))")[0].asNumber(), 0.0);
    // The whole list is compared, so each of the two calls has to alert exactly once and in this
    // order.
    EXPECT_EQ(fAlerts.texts(), (std::vector<std::string>{"Err empty proc func name!", "deprecated"}));

    // Names are compared exactly.
    EXPECT_EQ(errorOf("cpp:proc('HttpRequest')"),
              "Error found when calling 'proc': No such proc: HttpRequest");
}

// Case is ignored but the whole word must match: "pUt" is PUT, while "pu" and "posts" fall back to
// GET, as does any other text tried here, "delete" and the empty one included.
TEST_F(SharedProcsHttp, MethodTextsGiveTheirCodes) {
    const struct {
        const char* text;
        int32_t method;
    } cases[] = {{"POST", sHttpRequest::kPost}, {"Post", sHttpRequest::kPost}, {"post", sHttpRequest::kPost},
                 {"PUT", sHttpRequest::kPut},   {"pUt", sHttpRequest::kPut},   {"delete", sHttpRequest::kGet},
                 {"", sHttpRequest::kGet},      {"posts", sHttpRequest::kGet}, {"pu", sHttpRequest::kGet},
                 {"get", sHttpRequest::kGet}};
    for (const auto& c : cases)
        EXPECT_EQ(httpMethodFromText(c.text), c.method) << c.text;
}

TEST_F(SharedProcsHttp, WrongCountsAndTypesAreBadParametersAndSendNothing) {
    // The server would answer any request with 200, so the connection count of zero at the end
    // shows that the arguments are refused before anything is sent.
    cLoopbackServer server([](cServerConnection& c, const sReceivedRequest&) { c.send(response(200, "x")); });
    const std::string url = quoted(server.url("/p"));
    // With the row in place, the async cases that name 'Key' can be refused only for their
    // arguments.
    keyRow("Key");
    const struct {
        std::string call;
        const char* proc;
    } cases[] = {
        {"cpp:proc('httpRequest')", "httpRequest"},
        {"cpp:proc('httpRequest', " + url + ", 'get')", "httpRequest"},
        {"cpp:proc('httpRequest', 5, 'get', {})", "httpRequest"},
        {"cpp:proc('httpRequest', " + url + ", true, {})", "httpRequest"},
        {"cpp:proc('httpRequest', " + url + ", 'get', 'a=1')", "httpRequest"},
        {"cpp:proc('httpRequest', " + url + ", 'get', {a = 1})", "httpRequest"},
        {"cpp:proc('httpRequest', " + url + ", 'get', {'x'})", "httpRequest"},
        {"cpp:proc('httpRequest', " + url + ", 'get', {}, 5)", "httpRequest"},
        {"cpp:proc('httpRequest', " + url + ", 'get', {}, 't', 'yes')", "httpRequest"},
        {"cpp:proc('httpRequestAsync', 'Key', " + url + ", 'get', {}, '', false)", "httpRequestAsync"},
        {"cpp:proc('httpRequestAsync', 'Key', " + url + ", 'get', {}, '', false, '3')", "httpRequestAsync"},
        {"cpp:proc('httpRequestAsync', 7, " + url + ", 'get', {}, '', false, 1)", "httpRequestAsync"},
        {"cpp:proc('httpRequestAsync', 'Key', " + url + ", 'get', {a = {}}, '', false, 1)", "httpRequestAsync"},
        {"cpp:proc('httpRequestAsync', 'Key', " + url + ", 'get', {}, {}, false, 1)", "httpRequestAsync"},
        {"cpp:proc('getOrCreateSharedMemory')", "getOrCreateSharedMemory"},
        {"cpp:proc('getSharedMemory', 5)", "getSharedMemory"},
        {"cpp:proc('clearSharedMemory', {})", "clearSharedMemory"},
        {"cpp:proc('setSharedMemory', 0, 'name')", "setSharedMemory"},
        {"cpp:proc('setSharedMemory', 0, 5, 'f')", "setSharedMemory"},
        {"cpp:proc('setSharedMemory', 0, 'name', 5)", "setSharedMemory"},
    };
    // The message must name the proc that was called, not just say that parameters are bad,
    // because all procs are reached through the one 'proc' entry.
    for (const auto& c : cases) {
        cTraceLines trace;
        EXPECT_EQ(errorOf(c.call), std::string("Error found when calling 'proc': ") + c.proc + "() Bad parameters!")
            << c.call;
        EXPECT_TRUE(trace.contains("Lua Callstack")) << c.call;
    }
    // No download object exists either: the async cases are turned down before one is made.
    EXPECT_EQ(fWindow->procs->getDownload(), nullptr);
    EXPECT_EQ(server.connections(), 0);
}

TEST_F(SharedProcsHttp, RequestReturnsCodeAndTextWithFieldsTokenAndAccept) {
    cLoopbackServer server([](cServerConnection& c, const sReceivedRequest& r) {
        // rfind(text, 0) == 0 is a "starts with" test; it still matches when a query follows the
        // path.
        c.send(r.target.rfind("/missing", 0) == 0 ? response(404, "not here") : response(200, "body of " + r.method));
    });
    const std::string url = quoted(server.url("/q"));
    // Three arguments: a GET with the fields as query, in key order.
    auto results = run("return cpp:proc('httpRequest', " + url + ", 'get', {b = '2', a = 'x y'})");
    // A fatal check, because the lines after it index the list and would read past its end if
    // fewer values came back.
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].asNumber(), 200.0);
    EXPECT_EQ(results[1].asString(), "body of GET");
    // Empty token: no authorization; a token and acceptJson: both headers.
    run("cpp:proc('httpRequest', " + url + ", 'Post', {f = 'v'}, '')");
    run("cpp:proc('httpRequest', " + url + ", 'put', {}, 'tok', true)");
    // An error status comes back as data.
    results = run("return cpp:proc('httpRequest', " + quoted(server.url("/missing")) + ", 'get', {})");
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].asNumber(), 404.0);
    EXPECT_EQ(results[1].asString(), "not here");

    // The calls are synchronous, so the requests are recorded in call order: 0 is the GET, 1 the
    // POST, 2 the PUT and 3 the one for /missing.
    const std::vector<sReceivedRequest> seen = server.requests();
    ASSERT_EQ(seen.size(), 4u);
    // The query opens with dummy=0, then a comes before b although the script table names b first.
    // The space in 'x y' travels as %20.
    EXPECT_EQ(seen[0].target, "/q?dummy=0&a=x%20y&b=2");
    EXPECT_FALSE(seen[0].hasHeader("authorization"));
    EXPECT_EQ(seen[1].method, "POST");
    // An empty token counts as no token; it must not turn into a "Bearer " header with nothing
    // behind it.
    EXPECT_FALSE(seen[1].hasHeader("authorization"));
    EXPECT_EQ(seen[2].method, "PUT");
    EXPECT_EQ(seen[2].header("authorization"), "Bearer tok");
    EXPECT_EQ(seen[2].header("accept"), "application/json");
    // An empty field table still gives the PUT a body, an empty JSON object.
    EXPECT_EQ(seen[2].body, "{}");
}

TEST_F(SharedProcsHttp, RequestToAClosedPortIsCodeZeroAndConnectionFailed) {
    // The server lives only in the inner block. It picks a port that was free, and once it is
    // destroyed nothing listens there, so the connection is refused.
    int port;
    {
        cLoopbackServer closed([](cServerConnection&, const sReceivedRequest&) {});
        port = closed.port();
    }
    const auto results =
        run("return cpp:proc('httpRequest', 'http://127.0.0.1:" + std::to_string(port) + "/', 'get', {})");
    ASSERT_EQ(results.size(), 2u);
    // Code 0 stands for "no HTTP answer". The failure comes back as two ordinary values and raises
    // no Lua error.
    EXPECT_EQ(results[0].asNumber(), 0.0);
    // Only the prefix is compared, since the rest of the message describes the particular failure.
    EXPECT_EQ(results[1].asString().rfind("ConnectionFailed: ", 0), 0u) << results[1].asString();
}

// A server that stays above the low-speed limit, a byte every 400 ms for as long as the client
// listens (30 s at most): the synchronous request holds the GUI thread only until the time
// limit or an abort from another thread, and a background request has the same limit.
TEST_F(SharedProcsHttp, ATricklingServerHoldsNoRequestPastItsTimeLimitOrAnAbort) {
    // 75 bytes at 400 ms each make 30 s, and the length header promises exactly 75. Without a time
    // limit the request would therefore end as a normal 200. The loop stops early once wait() or
    // send() returns false.
    cLoopbackServer server([](cServerConnection& c, const sReceivedRequest&) {
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 75\r\n\r\n");
        for (int i = 0; i < 75 && c.wait(400) && c.send("x"); ++i) {
        }
    });
    const std::string url = quoted(server.url("/trickle"));
    // After 2 s only about five of the 75 bytes have arrived. The status line was already received
    // by then, yet the result must be code 0 and not 200.
    fWindow->procs->setHttpTimeLimitMs(2000);
    auto results = run("return cpp:proc('httpRequest', " + url + ", 'get', {})");
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].asNumber(), 0.0);
    EXPECT_EQ(results[1].asString().rfind("ConnectionFailed: ", 0), 0u) << results[1].asString();
    // This part of the text tells the time limit apart from other connection failures, which share
    // the prefix.
    EXPECT_NE(results[1].asString().find("timed out"), std::string::npos) << results[1].asString();

    const int32_t row = keyRow("Trickled");
    run("cpp:proc('httpRequestAsync', 'Trickled', " + url + ", 'get', {}, '', false, 1)");
    const std::string text = waitForText(row, 20000);
    // The background form joins the same two values into one text: the code, a comma, then the
    // message.
    EXPECT_EQ(text.rfind("0,ConnectionFailed: ", 0), 0u) << text;
    EXPECT_NE(text.find("timed out"), std::string::npos) << text;
    // A filled row does not prove that the thread has ended, so its exit is awaited separately
    // before the next request starts.
    ASSERT_TRUE(fWindow->procs->getDownload()->waitForExit(5000));

    // Raised once the server holds the request (from the thread that closes the window, say).
    fWindow->procs->setHttpTimeLimitMs(60000);
    // The counter also holds the earlier requests of this test. The baseline is taken before the
    // aborter starts, so only the coming request can raise it.
    const int before = server.connections();
    // run() blocks the test thread until the request ends, so the abort has to come from another
    // thread.
    std::thread aborter([&] {
        // If no connection ever arrives, the loop still ends after 10 s and join() below can
        // return.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (server.connections() == before && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        fWindow->procs->abortHttpRequest();
    });
    results = run("return cpp:proc('httpRequest', " + url + ", 'get', {})");
    // Joined before the fatal check: a failing ASSERT returns from the test, and destroying a
    // thread that is still joinable terminates the process.
    aborter.join();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].asNumber(), 0.0);
    // The exact text shows that the abort ended the request and not the limit, which is now 60 s.
    EXPECT_EQ(results[1].asString(), "ConnectionFailed: transfer aborted");
}

TEST_F(SharedProcsHttp, AsyncWritesCodeCommaTextAfterItsAttempts) {
    // "/gone" never answers (the connection is reset), anything else answers 404 with a body.
    cLoopbackServer server([](cServerConnection& c, const sReceivedRequest& r) {
        // A prefix test, because the field k = 'v' adds a query to the path.
        if (r.target.rfind("/gone", 0) == 0)
            c.reset();
        else
            c.send(response(404, "no such page"));
    });
    const struct {
        const char* path;
        int attempts;
        int connections;
        const char* prefix;
    } cases[] = {
        {"/page", 3, 1, "404,no such page"},           // any HTTP status ends the attempts
        {"/gone", 3, 3, "0,ConnectionFailed: "},       // no answer: every attempt is made
        {"/gone", 0, 0, "0,"},                         // no attempt at all
        {"/gone", -2, 0, "0,"},
    };
    int before = 0;
    int index = 0;
    for (const auto& c : cases) {
        // Each case gets its own row, Result1 to Result4. In a shared row waitForText() would
        // return at once with the text of the case before.
        const int32_t row = keyRow("Result" + std::to_string(++index));
        run(std::string("cpp:proc('httpRequestAsync', '") + fStore->getName(row) + "', " + quoted(server.url(c.path)) +
            ", 'get', {k = 'v'}, '', false, " + std::to_string(c.attempts) + ")");
        const std::string text = waitForText(row, 10000);
        EXPECT_EQ(text.rfind(c.prefix, 0), 0u) << c.path << " " << c.attempts << ": " << text;
        // With no attempt there is no error to report, so the text is exactly the code 0, the
        // comma and an empty message.
        if (c.attempts <= 0) {
            EXPECT_EQ(text, "0,");
        }
        // The next case must not start while this thread is alive, or it would raise the "Old
        // thread still alive!" alert that the last check rules out.
        ASSERT_TRUE(fWindow->procs->getDownload()->waitForExit(5000));
        // connections() keeps counting over all cases, so the difference is compared: 1 - 0 for
        // /page, 4 - 1 for the first /gone, then 4 - 4 twice.
        EXPECT_EQ(server.connections() - before, c.connections) << c.path << " " << c.attempts;
        before = server.connections();
    }
    // Every attempt sends the same url: the query is not appended twice.
    for (const sReceivedRequest& r : server.requests())
        EXPECT_TRUE(r.target == "/page?dummy=0&k=v" || r.target == "/gone?dummy=0&k=v") << r.target;
    EXPECT_TRUE(fAlerts.texts().empty());
}

TEST_F(SharedProcsHttp, SecondRequestWhileTheFirstRunsAlertsAndDoesNotBlock) {
    // Written by the test thread and read by the server's handler. It is declared before the
    // server so that it outlives the handler that refers to it.
    std::atomic<bool> release{false};
    cLoopbackServer server([&](cServerConnection& c, const sReceivedRequest& r) {
        // An exact comparison works here because an empty field table adds no query to the url.
        if (r.target == "/slow") {
            while (!release.load() && c.wait(10)) {
            }
            c.send(response(200, "first"));
        } else {
            c.send(response(200, "second"));
        }
    });
    const int32_t first = keyRow("First");
    const int32_t second = keyRow("Second");
    run("cpp:proc('httpRequestAsync', 'First', " + quoted(server.url("/slow")) + ", 'get', {}, '', false, 1)");
    // Taken before the second call, because getDownload() may return the newer download
    // afterwards.
    const auto firstDownload = fWindow->procs->getDownload();
    // Once the server has the connection, the first download is certain to be under way when the
    // second call comes.
    while (server.connections() < 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const long long took = millisecondsOf([&] {
        run("cpp:proc('httpRequestAsync', 'Second', " + quoted(server.url("/fast")) + ", 'get', {}, '', false, 1)");
    });
    // The first request is held until release is set further down, so a call that waited for it
    // could not return in this time.
    EXPECT_LT(took, 500);
    EXPECT_EQ(fAlerts.texts(), std::vector<std::string>{"httpRequestAsync - Old thread still alive!"});
    EXPECT_TRUE(firstDownload->isRunning());
    EXPECT_EQ(waitForText(second, 200), "");  // waits for the first
    release.store(true);
    EXPECT_EQ(waitForText(first, 10000), "200,first");
    EXPECT_EQ(waitForText(second, 10000), "200,second");
}

TEST_F(SharedProcsHttp, ClosingTheWindowAbortsRunningDownloadsWithinASecond) {
    // The server holds every request open until it is stopped.
    cLoopbackServer server([](cServerConnection& c, const sReceivedRequest&) { c.wait(30000); });
    const int32_t first = keyRow("First");
    const int32_t second = keyRow("Second");
    // Five attempts are allowed, so an abort that ended only the current attempt would show up as
    // further connections.
    run("cpp:proc('httpRequestAsync', 'First', " + quoted(server.url("/a")) + ", 'get', {}, '', false, 5)");
    while (server.connections() < 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // A second download queued behind the first.
    run("cpp:proc('httpRequestAsync', 'Second', " + quoted(server.url("/b")) + ", 'get', {}, '', false, 5)");
    // Gives the second download time to settle into its wait behind the first, so that closing has
    // to end both a transfer and a wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long long took = millisecondsOf([&] { fWindow->close(); });
    EXPECT_LT(took, 1000);
    // Aborted downloads write nothing.
    std::string text;
    // The fixture holds the store itself, so the rows can still be read after the window is gone.
    fStore->getString(first, text);
    EXPECT_EQ(text, "");
    fStore->getString(second, text);
    EXPECT_EQ(text, "");
    // Only the first request ever reached the server: the abort was followed by no retry, and the
    // queued download did not start its own.
    EXPECT_EQ(server.connections(), 1);
}

TEST_F(SharedProcsHttp, ADownloadThatCannotStartLeavesTheRunningOneAndTheWindowCloses) {
#if defined(__SANITIZE_ADDRESS__) || defined(PELMOR_TEST_UNDER_ASAN)
    // The sanitizer's runtime does not reliably start threads in a child forked from this
    // many-threaded process; the ordinary build runs the case.
    GTEST_SKIP() << "needs a forked child that starts threads";
#endif
    // The server says when the first request has arrived: from then on its download needs no
    // further thread (a slow build could otherwise still be starting one).
    int arrived[2];
    // Created before the fork so that both processes hold both ends: the handler writes in the
    // parent, where the server's threads live, and the child reads.
    ASSERT_EQ(::pipe(arrived), 0);
    cLoopbackServer server([&arrived](cServerConnection& c, const sReceivedRequest&) {
        const char byte = 1;
        (void)!::write(arrived[1], &byte, 1);
        // The delay keeps the first download running while the child gives up thread creation and
        // tries the second one.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        c.send(response(200, "first"));
    });
    const int32_t first = keyRow("First");
    keyRow("Second");
    // In a child process that may create no more threads once the first download runs.
    const pid_t child = ::fork();
    // The child leaves only through _exit(), so neither the test framework nor the fixture's
    // clean-up runs a second time. Its exit code tells the parent which step failed; the alarm
    // ends it if a step hangs.
    if (child == 0) {
        ::alarm(30);
        run("cpp:proc('httpRequestAsync', 'First', " + quoted(server.url("/a")) + ", 'get', {}, '', false, 1)");
        pollfd wait{arrived[0], POLLIN, 0};
        char byte = 0;
        // Without this wait the limit could strike while the first download is still starting, and
        // the test would then show the wrong failure.
        if (::poll(&wait, 1, 10000) != 1 || ::read(arrived[0], &byte, 1) != 1)
            ::_exit(5);
        const rlimit none{0, 0};
        // The process limit does not bind root, so a child running as root also changes to another
        // user. If either step fails, the case cannot be staged and the test is skipped.
        if (::setrlimit(RLIMIT_NPROC, &none) != 0 || (::geteuid() == 0 && ::setuid(65534) != 0))
            ::_exit(77);
        // A probe that the limit really works: std::thread throws std::system_error when no thread
        // can be created, and only then does the case go on.
        try {
            std::thread([] {}).join();
            ::_exit(77);  // threads can still be made here: nothing to show
        } catch (const std::system_error&) {
        }
        // The failed start must reach the script as a Lua error, which errorOf() catches with
        // pcall and returns as text.
        const std::string error = errorOf("cpp:proc('httpRequestAsync', 'Second', " + quoted(server.url("/b")) +
                                          ", 'get', {}, '', false, 1)");
        if (error.find("Error creating thread") == std::string::npos)
            ::_exit(3);
        // The running download is neither aborted nor replaced by the one that never started.
        if (waitForText(first, 10000) != "200,first")
            ::_exit(4);
        // Closing has to return even though the last start failed; if it hung, the alarm would
        // kill the child and the parent would see a failure.
        fWindow->close();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(arrived[0]);
    ::close(arrived[1]);
    // A death by signal is moved above 100 to keep it apart from the child's own codes: SIGALRM,
    // 14 on Linux, becomes 114.
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
    if (code == 77)
        GTEST_SKIP() << "thread creation cannot be refused here";
    EXPECT_EQ(code, 0);
}

TEST_F(SharedProcsHttp, AKeyWithoutARowEndsTheDownloadWithoutAResult) {
    cLoopbackServer server([](cServerConnection& c, const sReceivedRequest&) { c.send(response(200, "ok")); });
    run("cpp:proc('httpRequestAsync', 'NoSuchRow', " + quoted(server.url("/")) + ", 'get', {}, '', false, 1)");
    // With no row to poll, the end of the thread is the only sign that the download is over.
    ASSERT_TRUE(fWindow->procs->getDownload()->waitForExit(10000));
    // A negative index means not found: the download must not create the missing row by itself.
    EXPECT_LT(fStore->find("NoSuchRow"), 0);
}

}  // namespace
