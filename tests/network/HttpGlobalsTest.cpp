// The client inside the process globals: the CA bundle is the app domain's flat "cacert.pem"
// of the globals that are current when the request is made.
#include <gtest/gtest.h>
#include <signal.h>

#include "HttpClient.h"
#include "LoopbackServer.h"
#include "globals/GlobalsTestSupport.h"

using namespace nettest;

TEST(HttpWithGlobals, CaBundleIsTheFlatAppFileOfTheCurrentGlobals) {
    ::signal(SIGPIPE, SIG_IGN);
    cTestPki pki;
    globalstest::cGlobalsFolders folders;
    folders.write("app/Certificates/cacert.pem", pki.caPem());
    folders.useForProcessGlobals();
    cLoopbackServer server(
        [](cServerConnection& c, const sReceivedRequest&) { c.send(response(200, "through globals")); },
        pki.context());
    sHttpRequest request;
    request.url = server.url("/g");
    std::string text;
    {
        std::shared_ptr<iPelmorGlobals> globals = getPelmorGlobals();
        EXPECT_EQ(performHttpRequest(text, request, 10), 200);
        EXPECT_EQ(text, "through globals");
    }
    // No current globals: no bundle of ours, so the test CA is unknown.
    text.clear();
    EXPECT_EQ(performHttpRequest(text, request, 10), 0);
    EXPECT_NE(text.find("certificate"), std::string::npos) << text;
    releasePelmorGlobalsReference();
}
