#pragma once
// The preset and cloud procs against a loopback HTTPS server: the window's app domain trusts
// the test CA and names the server in "Services.csv"; requests are read back as form fields.
#include <signal.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "gui/GuiTestSupport.h"
#include "network/LoopbackServer.h"

namespace servicetest {

// The fields of a multipart form body by name.
inline std::map<std::string, std::string> formFields(const nettest::sReceivedRequest& request) {
    std::map<std::string, std::string> fields;
    const std::string type = request.header("content-type");
    const size_t at = type.find("boundary=");
    if (at == std::string::npos)
        return fields;
    const std::string boundary = "--" + type.substr(at + 9);
    const std::string& body = request.body;
    size_t part = body.find(boundary);
    while (part != std::string::npos) {
        const size_t headStart = part + boundary.size() + 2;
        const size_t headEnd = body.find("\r\n\r\n", headStart);
        const size_t next = body.find("\r\n" + boundary, headStart);
        if (headEnd == std::string::npos || next == std::string::npos || headEnd > next)
            break;
        const std::string head = body.substr(headStart, headEnd - headStart);
        const size_t nameAt = head.find("name=\"");
        if (nameAt != std::string::npos) {
            const size_t nameEnd = head.find('"', nameAt + 6);
            fields[head.substr(nameAt + 6, nameEnd - nameAt - 6)] = body.substr(headEnd + 4, next - headEnd - 4);
        }
        part = next + 2;
    }
    return fields;
}

// Responders by path prefix; a request no route takes gets 404.
class cServiceRoutes {
public:
    void route(const std::string& prefix, nettest::tResponder responder) {
        std::lock_guard<std::mutex> lock(fMutex);
        fRoutes[prefix] = std::move(responder);
    }
    void answer(const std::string& prefix, const std::string& body, int code = 200) {
        route(prefix, [body, code](nettest::cServerConnection& c, const nettest::sReceivedRequest&) {
            c.send(nettest::response(code, body));
        });
    }
    void serve(nettest::cServerConnection& c, const nettest::sReceivedRequest& request) {
        nettest::tResponder responder;
        {
            std::lock_guard<std::mutex> lock(fMutex);
            for (auto it = fRoutes.rbegin(); it != fRoutes.rend() && !responder; ++it)
                if (request.target.compare(0, it->first.size(), it->first) == 0)
                    responder = it->second;
        }
        if (responder)
            responder(c, request);
        else
            c.send(nettest::response(404, "no route"));
    }

private:
    std::mutex fMutex;
    std::map<std::string, nettest::tResponder> fRoutes;
};

// A window whose services are one loopback server: presets at /preset/index.php, the cloud
// below /cloud/. The time limits are short so that a silent server fails the request fast.
class ServiceWindowTest : public guitest::WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        ::signal(SIGPIPE, SIG_IGN);
        fServer = std::make_unique<nettest::cLoopbackServer>(
            [this](nettest::cServerConnection& c, const nettest::sReceivedRequest& r) { fRoutes.serve(c, r); },
            fPki.context(), "127.0.0.1", 64);
        fFolders.write("app/Certificates/cacert.pem", fPki.caPem());
        fFolders.write("app/Services.csv", servicesText());
    }
    void TearDown() override {
        WindowTest::TearDown();
        fServer.reset();
    }
    std::string servicesText() const {
        return "PresetServer," + fServer->url("/preset/index.php") + "\nCloudServer," + fServer->url("/cloud") +
               "\nConnectSeconds,1\nRequestSeconds,2\n";
    }
    size_t requestCount() { return fServer->requests().size(); }
    nettest::sReceivedRequest lastRequest() { return fServer->requests().back(); }

    nettest::cTestPki fPki;
    cServiceRoutes fRoutes;
    std::unique_ptr<nettest::cLoopbackServer> fServer;
};

// Server behaviours that must fail a request: silent for 5 s (or until the client hangs up),
// and cut off mid-answer.
inline void silentFor5s(nettest::cServerConnection& c, const nettest::sReceivedRequest&) {
    char byte;
    c.recv(&byte, 1);
}
inline void cutMidAnswer(nettest::cServerConnection& c, const nettest::sReceivedRequest&) {
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n12,Half");
}

}  // namespace servicetest
