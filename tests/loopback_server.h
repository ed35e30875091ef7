/* A small HTTP and HTTPS server for tests that need a network peer (time-
 * stamp authority, OCSP responder, CRL and certificate downloads): it
 * listens on 127.0.0.1 only, on a port the system picks, serves one request
 * per connection from a handler callback, records every request, and stops
 * after a bounded number of requests or a bounded lifetime.  HTTPS uses a
 * server certificate made by make_test_tls() with the openssl tool.
 *
 *     zt::LoopbackServer srv;
 *     srv.handler = [](const zt::HttpRequest &r) {
 *         return zt::HttpResponse::ok("application/ocsp-response", bytes);
 *     };
 *     ASSERT_TRUE(srv.start());              // or srv.start(tls)
 *     std::string url = srv.url("/ocsp");    // http://127.0.0.1:PORT/ocsp
 */
#ifndef ZORV_TESTS_LOOPBACK_SERVER_H
#define ZORV_TESTS_LOOPBACK_SERVER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "test_support.h"

namespace zt {

/* One received request. */
struct HttpRequest {
    // Filled from the request line: method ends at its first space and version starts after its
    // last, so a target with spaces keeps them, e.g. "GET /a b HTTP/1.1" gives target "/a b".
    std::string method, target, version;
    // Duplicate headers are all kept; values are trimmed of spaces, tabs and a trailing CR, names
    // are not.
    std::vector<std::pair<std::string, std::string>> headers; /* in order, names as sent */
    std::string body;

    /* First value of a header, name compared without case; "" when absent. */
    std::string header(const std::string &name) const
    {
        // The first matching header wins, so with two Content-Length lines only the first one
        // counts.
        for (const auto &h : headers)
            if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return h.second;
        return "";
    }
    bool has_header(const std::string &name) const
    {
        for (const auto &h : headers)
            if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return true;
        return false;
    }
};

/* What the handler answers.  An empty content type sends no Content-Type
 * header; delay_ms waits before answering (time-out tests). */
struct HttpResponse {
    // A default response is 200 OK with no Content-Type header and an empty body.
    int status = 200;
    std::string reason = "OK";
    std::string content_type;
    std::string body;
    // Extra headers are written after Content-Type and before the Content-Length that
    // serve_connection always adds.
    std::vector<std::pair<std::string, std::string>> headers;
    int delay_ms = 0;

    static HttpResponse ok(const std::string &type, const std::string &body)
    {
        HttpResponse r;
        r.content_type = type;
        r.body = body;
        return r;
    }
    // The reason doubles as a text/plain body, e.g. (404, "Not Found") sends a 9-byte body "Not
    // Found".
    static HttpResponse status_only(int status, const std::string &reason)
    {
        HttpResponse r;
        r.status = status;
        r.reason = reason;
        r.content_type = "text/plain";
        r.body = reason;
        return r;
    }
};

/* Test PKI for HTTPS: a CA and a server certificate for 127.0.0.1 and
 * localhost, made with the openssl tool in dir. */
struct TestTls {
    std::string cafile, certfile, keyfile;
    bool ok = false;
};

// The steps are chained with &&, so the first failing openssl command stops the rest; the paths
// are filled in either way and only ok tells whether the files exist. Both certificates last 2
// days.
inline TestTls make_test_tls(const std::string &dir)
{
    TestTls t;
    t.cafile = dir + "/tls-ca.pem";
    t.certfile = dir + "/tls-server.pem";
    t.keyfile = dir + "/tls-server.key";
    std::string d = quote(dir);
    std::string cmd =
        "cd " + d + " && "
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=Loopback Test CA' "
        "-keyout tls-ca.key -out tls-ca.pem "
        "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign "
        ">/dev/null 2>&1 && "
        "openssl req -newkey rsa:2048 -nodes -subj '/CN=127.0.0.1' -keyout tls-server.key "
        "-out tls-server.csr >/dev/null 2>&1 && "
        "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\nextendedKeyUsage=serverAuth\\n' "
        "> tls-server.ext && "
        "openssl x509 -req -in tls-server.csr -CA tls-ca.pem -CAkey tls-ca.key -CAcreateserial "
        "-days 2 -extfile tls-server.ext -out tls-server.pem >/dev/null 2>&1";
    // system() returns 0 only when the whole chain succeeded, so ok is true only when every step
    // worked.
    t.ok = system(cmd.c_str()) == 0;
    return t;
}

class LoopbackServer {
  public:
    using Handler = std::function<HttpResponse(const HttpRequest &)>;

    /* Answers every request; the default serves 404. */
    Handler handler;
    /* Bounds: connections served, bytes of one request, seconds of life,
     * milliseconds a connection may take to send its request.  The server
     * stops when its test ends; its life is only bounded by the tests'
     * hang guard of an hour, which a busy machine does not reach. */
    int max_requests = 64;
    // Applies only to the body announced by Content-Length; the request head has its own limit in
    // read_request.
    size_t max_request_bytes = 4 * 1024 * 1024;
    int lifetime_s = 3600;
    // Set as both the receive and send timeout of each accepted socket, so a silent client is
    // dropped after this long.
    int io_timeout_ms = 5000;

    LoopbackServer() = default;
    // Joins the serving thread, so a server must not outlive the objects its handler captures.
    ~LoopbackServer() { stop(); }
    LoopbackServer(const LoopbackServer &) = delete;
    LoopbackServer &operator=(const LoopbackServer &) = delete;

    /* Plain HTTP. */
    bool start() { return start_impl(nullptr); }
    /* HTTPS with the certificate and key of tls. */
    bool start(const TestTls &tls)
    {
        // The context made here passes to start_impl, which frees it on any failure.
        if (!tls.ok) return false;
        SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
        if (ctx == nullptr) return false;
        if (SSL_CTX_use_certificate_chain_file(ctx, tls.certfile.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx, tls.keyfile.c_str(), SSL_FILETYPE_PEM) != 1) {
            SSL_CTX_free(ctx);
            // Clears this thread's OpenSSL error queue so the failed load does not show up in a
            // later error check of the test.
            ERR_clear_error();
            return false;
        }
        return start_impl(ctx);
    }

    // The order matters: stopping_ is set first, and the thread sees it within one 50 ms poll.
    // Joining comes next, so the listening socket is closed and the context freed only once the
    // thread no longer uses them. running_ makes a second stop() do nothing.
    void stop()
    {
        if (!running_) return;
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
        if (listen_fd_ >= 0) close(listen_fd_);
        listen_fd_ = -1;
        if (ssl_ctx_ != nullptr) SSL_CTX_free(ssl_ctx_);
        ssl_ctx_ = nullptr;
        running_ = false;
    }

    // 0 until a start succeeds; the system chose the value.
    int port() const { return port_; }
    std::string base() const
    {
        // The scheme follows whether a TLS context is held, so after stop() this reports http.
        return std::string(ssl_ctx_ != nullptr ? "https" : "http") + "://127.0.0.1:" +
               std::to_string(port_);
    }
    std::string url(const std::string &path = "/") const { return base() + path; }

    /* Copies of the requests received so far. */
    std::vector<HttpRequest> requests() const
    {
        // Locked because the serving thread appends to requests_ while the test reads.
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    size_t request_count() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_.size();
    }
    void clear_requests()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.clear();
    }

  private:
    int listen_fd_ = -1;
    int port_ = 0;
    SSL_CTX *ssl_ctx_ = nullptr;
    std::thread thread_;
    // Atomic because the test thread writes it and the serving thread polls it.
    std::atomic<bool> stopping_{false};
    // Touched only by the caller's thread, never by serve().
    bool running_ = false;
    mutable std::mutex mutex_;
    std::vector<HttpRequest> requests_;

    bool start_impl(SSL_CTX *ctx)
    {
        // A running server is stopped first, so a second start gets a new thread and usually a new
        // port.
        stop();
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            if (ctx) SSL_CTX_free(ctx);
            return false;
        }
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the system pick a free port; getsockname below reads back which one.
        addr.sin_port = 0;
        socklen_t len = sizeof addr;
        if (bind(fd, (sockaddr *)&addr, sizeof addr) != 0 || listen(fd, 16) != 0 ||
            getsockname(fd, (sockaddr *)&addr, &len) != 0) {
            close(fd);
            if (ctx) SSL_CTX_free(ctx);
            return false;
        }
        listen_fd_ = fd;
        port_ = ntohs(addr.sin_port);
        ssl_ctx_ = ctx;
        stopping_ = false;
        running_ = true;
        // Started last, once every field serve() reads is set.
        thread_ = std::thread([this] { serve(); });
        return true;
    }

    void serve()
    {
        // The lifetime counts from the start of the thread, not from the first request.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(lifetime_s);
        int served = 0;
        // After this loop ends the listening socket stays open until stop(), so later clients
        // connect but get no answer.
        while (!stopping_ && served < max_requests && std::chrono::steady_clock::now() < end) {
            pollfd p{listen_fd_, POLLIN, 0};
            // The 50 ms timeout is what lets stop() be noticed; timeouts and poll errors both just
            // loop again.
            if (poll(&p, 1, 50) <= 0) continue;
            int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            // Counts accepted connections, including failed handshakes and unreadable requests, so
            // max_requests bounds connections rather than answered requests.
            ++served;
            // Milliseconds split into seconds and microseconds, e.g. 5000 gives {5, 0} and 1500
            // gives {1, 500000}.
            timeval tv{io_timeout_ms / 1000, (io_timeout_ms % 1000) * 1000};
            setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            // Connections are served one at a time on this thread, so a delayed response holds up
            // every other client.
            serve_connection(c);
            close(c);
        }
    }

    /* Reads and writes through TLS or the plain socket. */
    struct Conn {
        int fd;
        SSL *ssl;
        // Both an error and an orderly close return -1, so callers treat end of stream as failure.
        long read(char *buf, size_t n)
        {
            if (ssl != nullptr) {
                int r = SSL_read(ssl, buf, (int)n);
                return r > 0 ? r : -1;
            }
            ssize_t r = ::recv(fd, buf, n, 0);
            return r > 0 ? (long)r : -1;
        }
        bool write(const std::string &s)
        {
            size_t off = 0;
            while (off < s.size()) {
                long r;
                if (ssl != nullptr)
                    r = SSL_write(ssl, s.data() + off, (int)(s.size() - off));
                else
                    r = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
                // Partial writes are resumed from off; any error or zero return gives up.
                if (r <= 0) return false;
                off += (size_t)r;
            }
            return true;
        }
    };

    void serve_connection(int fd)
    {
        SSL *ssl = nullptr;
        if (ssl_ctx_ != nullptr) {
            ssl = SSL_new(ssl_ctx_);
            SSL_set_fd(ssl, fd);
            // The caller closes fd, so only the SSL object is freed here.
            if (SSL_accept(ssl) != 1) {
                /* A client that refuses the certificate ends here. */
                SSL_free(ssl);
                ERR_clear_error();
                return;
            }
        }
        Conn conn{fd, ssl};
        HttpRequest req;
        // The request is recorded before the handler runs, so it shows in requests() even if the
        // client times out before the answer.
        if (read_request(conn, req)) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                requests_.push_back(req);
            }
            // With no handler set, every request gets 404 "Not Found".
            HttpResponse resp = handler ? handler(req) : HttpResponse::status_only(404, "Not Found");
            if (resp.delay_ms > 0) {
                auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(resp.delay_ms);
                // Waits in 10 ms steps and checks stopping_ each time, so stop() is not held up by
                // a long delay.
                while (!stopping_ && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " " + resp.reason + "\r\n";
            if (!resp.content_type.empty()) out += "Content-Type: " + resp.content_type + "\r\n";
            for (const auto &h : resp.headers) out += h.first + ": " + h.second + "\r\n";
            // Content-Length always comes from the body's size, and Connection: close matches the
            // one-request-per-connection rule.
            out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
            out += "Connection: close\r\n\r\n";
            out += resp.body;
            // The result is ignored, since the client may already have given up.
            conn.write(out);
        }
        if (ssl != nullptr) {
            // Sends the TLS close before the caller closes the socket.
            SSL_shutdown(ssl);
            SSL_free(ssl);
            ERR_clear_error();
        }
    }

    static std::string trim(const std::string &s)
    {
        // Leading spaces and tabs are dropped; trailing CRs are dropped too, e.g. " text/plain\r"
        // becomes "text/plain"; an all-blank string gives "".
        size_t a = s.find_first_not_of(" \t");
        if (a == std::string::npos) return "";
        size_t b = s.find_last_not_of(" \t\r");
        return s.substr(a, b - a + 1);
    }

    bool read_request(Conn &conn, HttpRequest &req)
    {
        std::string data;
        char buf[16384];
        size_t head_end;
        // A read can take in part of the body along with the head; those bytes are kept as rest.
        while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
            // The limit is checked before each read, so the head may reach 65536 plus one buffer
            // of 16384 bytes before it is refused.
            if (data.size() > 65536) return false;
            long n = conn.read(buf, sizeof buf);
            if (n <= 0) return false;
            data.append(buf, (size_t)n);
        }
        std::string head = data.substr(0, head_end);
        std::string rest = data.substr(head_end + 4);
        size_t eol = head.find("\r\n");
        std::string line = head.substr(0, eol);
        size_t s1 = line.find(' '), s2 = line.rfind(' ');
        // A line with a single space, such as "GET /", has s2 == s1 and is refused.
        if (s1 == std::string::npos || s2 == s1) return false;
        req.method = line.substr(0, s1);
        req.target = line.substr(s1 + 1, s2 - s1 - 1);
        req.version = line.substr(s2 + 1);
        // With no CRLF the head is only the request line, and no header is parsed.
        size_t pos = eol == std::string::npos ? head.size() : eol + 2;
        while (pos < head.size()) {
            size_t e = head.find("\r\n", pos);
            if (e == std::string::npos) e = head.size();
            std::string h = head.substr(pos, e - pos);
            size_t colon = h.find(':');
            // Header lines without a colon are skipped silently.
            if (colon != std::string::npos)
                req.headers.emplace_back(h.substr(0, colon), trim(h.substr(colon + 1)));
            pos = e + 2;
        }
        size_t length = 0;
        std::string cl = req.header("Content-Length");
        // A non-numeric value gives 0, so the body is read as empty.
        if (!cl.empty()) length = strtoull(cl.c_str(), nullptr, 10);
        if (length > max_request_bytes) return false;
        // 100 Continue is sent only while part of the body is still missing, since a client may
        // wait for it before sending.
        if (strcasecmp(req.header("Expect").c_str(), "100-continue") == 0 && rest.size() < length)
            conn.write("HTTP/1.1 100 Continue\r\n\r\n");
        while (rest.size() < length) {
            long n = conn.read(buf, sizeof buf);
            if (n <= 0) return false;
            rest.append(buf, (size_t)n);
        }
        // Bytes beyond Content-Length, such as a second pipelined request, are dropped.
        req.body = rest.substr(0, length);
        return true;
    }
};

} // namespace zt

#endif
