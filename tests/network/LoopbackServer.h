/*
 * Runs a request-and-response exchange on a background thread so that a test can drive a real HTTP
 * client against it. The server's constructor binds, listens and starts the thread; that thread
 * accepts one connection at a time, does the TLS handshake if a context was given, parses the
 * request, records it and then hands it to the test's responder, which writes the raw reply bytes.
 * The test thread and the server thread share the stop flag, the connection count and the
 * mutex-guarded request list. The certificate holder supplies the TLS contexts as plain pointers,
 * so it must outlive a server built on them.
 */
#pragma once
// A small HTTP and HTTPS server on 127.0.0.1 for the client tests: one connection at a time,
// a responder per test, a bounded number of connections and a bounded life. The TLS side uses
// a throw-away CA made here; its certificate goes to "cacert.pem" in a temp folder.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace nettest {

struct sReceivedRequest {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;

    // Gives an empty string both for a missing header and for one with an empty value; hasHeader()
    // tells the two apart. The name must be passed in lower case.
    std::string header(const std::string& name) const {
        auto found = headers.find(name);
        return found == headers.end() ? std::string() : found->second;
    }
    bool hasHeader(const std::string& name) const { return headers.count(name) != 0; }
};

// One accepted connection, plain or TLS.
class cServerConnection {
public:
    cServerConnection(int fd, SSL* ssl, const std::atomic<bool>& stopping)
        : fFd(fd), fSsl(ssl), fStopping(stopping) {}

    // Loops because one write may take just part of the bytes. False means that the peer has gone
    // or the send timeout set in serve() ran out, possibly after some bytes went out.
    bool send(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            const int n = fSsl ? SSL_write(fSsl, bytes.data() + done, static_cast<int>(bytes.size() - done))
                               : static_cast<int>(::send(fFd, bytes.data() + done, bytes.size() - done,
                                                         MSG_NOSIGNAL));
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    // Reads until the peer closes or the time is up (for requests that the test never answers).
    int recv(char* buffer, int size) {
        return fSsl ? SSL_read(fSsl, buffer, size) : static_cast<int>(::recv(fFd, buffer, size, 0));
    }
    // Waits, ending early when the server stops; false when it stopped.
    bool wait(int milliseconds) {
        // Sleeps in 20 ms steps so that a stop request is noticed soon; the server's destructor
        // joins the thread that runs this.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        while (std::chrono::steady_clock::now() < end) {
            if (fStopping.load())
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return !fStopping.load();
    }
    // Ends the connection with a reset instead of an orderly close.
    void reset() {
        // Linger on with zero seconds makes close() drop unsent data and send RST. Nothing happens
        // on the wire yet: the reset goes out when serve() closes the descriptor after the
        // responder returns.
        linger hard{1, 0};
        ::setsockopt(fFd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        // Tells serve() to skip SSL_shutdown, which would otherwise send an orderly TLS close
        // before the reset.
        fReset = true;
    }
    bool wasReset() const { return fReset; }

private:
    int fFd;
    // Null for a plain connection. serve() owns and frees both this and the descriptor.
    SSL* fSsl;
    const std::atomic<bool>& fStopping;
    bool fReset = false;
};

typedef std::function<void(cServerConnection&, const sReceivedRequest&)> tResponder;

// Content-Length is the body's size in bytes, and "Connection: close" matches a server that reads
// one request per connection. Each extra header must bring its own line end, as in "X-A: 1\r\n",
// because the blank line follows directly.
inline std::string response(int code, const std::string& body, const std::string& extraHeaders = "") {
    return "HTTP/1.1 " + std::to_string(code) + " Status\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n" + extraHeaders + "\r\n" + body;
}

class cLoopbackServer {
public:
    // tls: a server context (see cTestPki), or none for plain http.
    // bindAddress: any of the loopback range.
    explicit cLoopbackServer(tResponder responder, SSL_CTX* tls = nullptr, const char* bindAddress = "127.0.0.1",
                             int maxConnections = 16)
        : fResponder(std::move(responder)), fTls(tls), fAddress(bindAddress), fMaxConnections(maxConnections) {
        fListen = ::socket(AF_INET, SOCK_STREAM, 0);
        const int on = 1;
        ::setsockopt(fListen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        // Port 0 lets the kernel pick a free port, so parallel tests do not collide; getsockname()
        // below reads the choice back into address.
        address.sin_port = 0;
        socklen_t length = sizeof address;
        if (fListen < 0 || ::inet_pton(AF_INET, fAddress.c_str(), &address.sin_addr) != 1 ||
            (ntohl(address.sin_addr.s_addr) >> 24) != 127 || ::bind(fListen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fListen, 8) != 0 ||
            ::getsockname(fListen, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("loopback server: no socket");
        fPort = ntohs(address.sin_port);
        // Started last, when the socket is listening and the fields that serve() reads are set. A
        // client that connects before the first accept() waits in the listen backlog.
        fThread = std::thread([this] { serve(); });
    }
    ~cLoopbackServer() {
        // The flag must be set before the join, or the thread would go on until its connection or
        // time limit. The socket is closed after the join because serve() still polls it until
        // then.
        fStopping.store(true);
        fThread.join();
        ::close(fListen);
    }

    int port() const { return fPort; }
    std::string url(const std::string& path) const {
        return std::string(fTls ? "https" : "http") + "://" + fAddress + ":" + std::to_string(fPort) + path;
    }
    // Returns a copy made under the lock, since the server thread may be appending. A request is
    // recorded before its responder runs, so a client that has its reply will find its request
    // here.
    std::vector<sReceivedRequest> requests() {
        std::lock_guard<std::mutex> lock(fMutex);
        return fRequests;
    }
    // Counts accepted connections, including those whose TLS handshake failed or whose request
    // could not be read, so it can exceed the size of requests().
    int connections() const { return fConnections.load(); }

private:
    void serve() {
        // The server never outlives a minute, whatever the test does.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // These limits are checked between connections; they do not interrupt a responder that is
        // already running.
        while (!fStopping.load() && fConnections.load() < fMaxConnections &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd waiting{fListen, POLLIN, 0};
            // The 50 ms timeout brings an idle server back to the loop condition, so the
            // destructor does not wait for another client.
            if (::poll(&waiting, 1, 50) <= 0)
                continue;
            const int fd = ::accept(fListen, nullptr, nullptr);
            if (fd < 0)
                continue;
            fConnections.fetch_add(1);
            // Five seconds for each socket read or write, so a silent client makes the call fail
            // instead of holding the thread for good.
            timeval limit{5, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
            SSL* ssl = nullptr;
            if (fTls) {
                ssl = SSL_new(fTls);
                SSL_set_fd(ssl, fd);
                // Fails, for example, when the client rejects the certificate during the
                // handshake. The OpenSSL error queue belongs to the thread, so it is emptied here
                // to keep old errors away from the next connection.
                if (SSL_accept(ssl) != 1) {
                    ERR_clear_error();
                    SSL_free(ssl);
                    ::close(fd);
                    continue;
                }
            }
            cServerConnection connection(fd, ssl, fStopping);
            sReceivedRequest request;
            if (readRequest(connection, request)) {
                {
                    std::lock_guard<std::mutex> lock(fMutex);
                    fRequests.push_back(request);
                }
                fResponder(connection, request);
            }
            if (ssl) {
                if (!connection.wasReset())
                    SSL_shutdown(ssl);
                // SSL_free does not close a descriptor given through SSL_set_fd, hence the
                // separate close below, which is also where a requested reset takes effect.
                SSL_free(ssl);
            }
            ERR_clear_error();
            ::close(fd);
        }
    }

    // Fills request from the connection; false on a closed peer, a timeout, a malformed request
    // line or oversized headers, and then the responder is not called.
    static bool readRequest(cServerConnection& connection, sReceivedRequest& request) {
        std::string data;
        char buffer[4096];
        size_t headerEnd;
        while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
            const int n = connection.recv(buffer, sizeof buffer);
            // The 1 MiB limit applies to the header phase and is tested before the append, so data
            // can pass it by at most one buffer.
            if (n <= 0 || data.size() > (1u << 20))
                return false;
            data.append(buffer, static_cast<size_t>(n));
        }
        const std::string head = data.substr(0, headerEnd);
        // A read can run past the blank line, so what follows it is already the start of the body.
        std::string body = data.substr(headerEnd + 4);
        size_t lineEnd = head.find("\r\n");
        const std::string requestLine = head.substr(0, lineEnd);
        const size_t first = requestLine.find(' ');
        const size_t last = requestLine.rfind(' ');
        // For "GET /g HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from
        // position 4, "/g". With a single space both positions are equal and the line is refused.
        if (first == std::string::npos || last <= first)
            return false;
        request.method = requestLine.substr(0, first);
        request.target = requestLine.substr(first + 1, last - first - 1);
        // lineEnd is the break before the next header line, and npos after the last one or when
        // there are no headers. Lines without a colon are skipped; a repeated header keeps its
        // last value.
        while (lineEnd != std::string::npos && lineEnd < head.size()) {
            const size_t start = lineEnd + 2;
            lineEnd = head.find("\r\n", start);
            const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
            const size_t colon = line.find(':');
            if (colon == std::string::npos)
                continue;
            std::string name = line.substr(0, colon);
            for (char& c : name)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            size_t valueStart = line.find_first_not_of(' ', colon + 1);
            request.headers[name] = valueStart == std::string::npos ? std::string() : line.substr(valueStart);
        }
        // A client that sent this header may hold its body back until it sees the interim reply,
        // so the reply must go out before the body is read.
        if (request.header("expect") == "100-continue")
            connection.send("HTTP/1.1 100 Continue\r\n\r\n");
        // Presence is checked first because std::stoul throws on an empty string. Without the
        // header the body is whatever arrived together with the headers; chunked bodies are not
        // decoded.
        const size_t length = request.hasHeader("content-length")
                                  ? static_cast<size_t>(std::stoul(request.header("content-length")))
                                  : 0;
        while (body.size() < length) {
            const int n = connection.recv(buffer, sizeof buffer);
            if (n <= 0)
                return false;
            body.append(buffer, static_cast<size_t>(n));
        }
        request.body = body;
        return true;
    }

    tResponder fResponder;
    SSL_CTX* fTls;
    std::string fAddress;
    int fMaxConnections;
    int fListen = -1;
    int fPort = 0;
    std::atomic<bool> fStopping{false};
    std::atomic<int> fConnections{0};
    std::mutex fMutex;
    // Guarded by fMutex: the server thread appends while the test thread copies.
    std::vector<sReceivedRequest> fRequests;
    std::thread fThread;
};

// A CA and a server certificate for 127.0.0.1 and localhost, made fresh for the test run.
class cTestPki {
public:
    cTestPki() {
        EVP_PKEY* caKey = EVP_EC_gen("P-256");
        // A null issuer and the same key twice make this certificate self-signed.
        X509* ca = makeCertificate(caKey, caKey, nullptr, "Loopback Test CA", 1,
                                   {{NID_basic_constraints, "critical,CA:TRUE"},
                                    {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                    {NID_subject_key_identifier, "hash"}});
        fKey = EVP_EC_gen("P-256");
        fCertificate = makeCertificate(fKey, caKey, ca, "127.0.0.1", 2,
                                       {{NID_basic_constraints, "critical,CA:FALSE"},
                                        {NID_ext_key_usage, "serverAuth"},
                                        {NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"}});
        BIO* memory = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(memory, ca);
        char* pem = nullptr;
        const long size = BIO_get_mem_data(memory, &pem);
        // The pointer refers to memory inside the BIO and has no terminating zero, so the text is
        // copied by length before BIO_free.
        fCaPem.assign(pem, static_cast<size_t>(size));
        BIO_free(memory);
        X509_free(ca);
        EVP_PKEY_free(caKey);

        // Needs fKey and fCertificate to be set. The CA is not added to the context, so a client
        // must get it from caPem() to build the chain.
        fContext = makeContext();
        fHttp2Context = makeContext();
        SSL_CTX_set_alpn_select_cb(fHttp2Context, &selectHttp2, nullptr);
    }
    ~cTestPki() {
        SSL_CTX_free(fContext);
        SSL_CTX_free(fHttp2Context);
        X509_free(fCertificate);
        EVP_PKEY_free(fKey);
    }
    SSL_CTX* context() const { return fContext; }
    // The same certificate, agreeing to HTTP/2 in the handshake (the server still reads the
    // connection preface as if it were a request).
    SSL_CTX* http2Context() const { return fHttp2Context; }
    const std::string& caPem() const { return fCaPem; }

private:
    // The context takes its own references to the certificate and key, which lets both contexts
    // share them while the destructor still frees the fields.
    SSL_CTX* makeContext() const {
        SSL_CTX* context = SSL_CTX_new(TLS_server_method());
        if (!context || SSL_CTX_use_certificate(context, fCertificate) != 1 ||
            SSL_CTX_use_PrivateKey(context, fKey) != 1)
            throw std::runtime_error("test TLS context");
        return context;
    }

    static int selectHttp2(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
                           unsigned int inLength, void*) {
        // The ALPN list format: a length byte, 2, and then the name. It is static because the
        // chosen pointer refers into this array and is used after the callback returns.
        static const unsigned char kHttp2[] = {2, 'h', '2'};
        unsigned char* chosen = nullptr;
        // Without a common protocol the handshake goes on with no ALPN answer instead of failing.
        if (SSL_select_next_proto(&chosen, outLength, kHttp2, sizeof kHttp2, in, inLength) != OPENSSL_NPN_NEGOTIATED)
            return SSL_TLSEXT_ERR_NOACK;
        *out = chosen;
        return SSL_TLSEXT_ERR_OK;
    }

    // Builds and signs a certificate that the caller must free. A null issuer means that the
    // subject is its own issuer.
    static X509* makeCertificate(EVP_PKEY* key, EVP_PKEY* issuerKey, X509* issuer, const char* name,
                                 long serial, const std::vector<std::pair<int, const char*>>& extensions) {
        X509* certificate = X509_new();
        // The field counts from zero, so 2 means X.509 version 3, the version that allows
        // extensions.
        X509_set_version(certificate, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial);
        // Valid from one hour ago until one day from now, which tolerates a small clock
        // difference.
        X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
        X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
        // Must come before the extensions: the "hash" subject key identifier is computed from this
        // public key.
        X509_set_pubkey(certificate, key);
        X509_NAME* subject = X509_get_subject_name(certificate);
        X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
        X509_set_issuer_name(certificate, issuer ? X509_get_subject_name(issuer) : subject);
        X509V3_CTX context;
        X509V3_set_ctx(&context, issuer ? issuer : certificate, certificate, nullptr, nullptr, 0);
        for (const auto& extension : extensions) {
            X509_EXTENSION* made = X509V3_EXT_conf_nid(nullptr, &context, extension.first, extension.second);
            // Adds a copy, so the original is freed right after.
            X509_add_ext(certificate, made, -1);
            X509_EXTENSION_free(made);
        }
        // Signing comes last because the signature covers all the fields and extensions set above.
        X509_sign(certificate, issuerKey, EVP_sha256());
        return certificate;
    }

    EVP_PKEY* fKey = nullptr;
    X509* fCertificate = nullptr;
    SSL_CTX* fContext = nullptr;
    SSL_CTX* fHttp2Context = nullptr;
    std::string fCaPem;
};

}  // namespace nettest
