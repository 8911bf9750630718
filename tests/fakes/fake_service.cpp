/*
 * Runs an HTTPS server on loopback that answers from handlers registered by method and path, and
 * keeps a log of what it was asked. One thread accepts connections and starts a worker for each;
 * the worker does the TLS handshake, then parses a request, dispatches it, logs it and writes the
 * reply, over and over until the connection ends. Routes, log, workers and open sockets are shared
 * under one mutex, which is not held while a handler runs. A reply can also ask for delays, raw
 * bytes or a connection cut at a chosen point. Helpers for gzip and multipart bodies stand beside
 * the server.
 */
#include "fakes/fake_service.hpp"
#include "base/helpers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace quillmere::fakes {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A status not listed gets a filler word, so 418 goes out as "HTTP/1.1 418 Status" unless the
// reply brings its own reason.
const char* reason_for(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

// One TLS connection with a read buffer.
struct Conn {
  SSL* ssl = nullptr;
  std::string buf;

  // Appends whatever one SSL_read yields. False covers a closed connection, an error and the
  // receive timeout alike, and callers treat them all as the end of the connection.
  bool fill() {
    char tmp[65536];
    int n = SSL_read(ssl, tmp, sizeof tmp);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
  bool write(std::string_view data) {
    while (!data.empty()) {
      // SSL_write takes an int length, so one call is given at most 1 MiB and the loop carries on
      // with the rest.
      int n = SSL_write(ssl, data.data(),
                        static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)));
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Reads up to and including "\r\n"; false when the connection ends first.
  bool line(std::string& out) {
    // The line is handed out without its "\r\n". Bytes after it stay in buf for the next call,
    // which matters because one read can bring in the head, the body and even the next request.
    for (;;) {
      auto at = buf.find("\r\n");
      if (at != std::string::npos) {
        out = buf.substr(0, at);
        buf.erase(0, at + 2);
        return true;
      }
      if (!fill()) return false;
    }
  }
  // Reads exactly n bytes into out (appending when keep), or discards them.
  bool exact(std::size_t n, std::string* out) {
    while (n > 0) {
      // Buffered bytes are used up before the socket is read again. Reading first could block for
      // data the client has already sent.
      if (buf.empty() && !fill()) return false;
      std::size_t take = std::min(n, buf.size());
      if (out != nullptr) out->append(buf, 0, take);
      buf.erase(0, take);
      n -= take;
    }
    return true;
  }
};

}  // namespace

// Names compare without regard to case and the first match wins. An absent header and an empty one
// both give an empty string; has_header tells them apart.
std::string Request::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (base::ascii_iequals(n, name)) return v;
  return {};
}

std::vector<std::string> Request::header_all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers)
    if (base::ascii_iequals(n, name)) out.push_back(v);
  return out;
}

bool Request::has_header(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return base::ascii_iequals(h.first, name); });
}

// Values come back as sent, with no percent-decoding. In "a=1&b", "a" gives "1" and "b" gives an
// empty string, the same as a name that is not there. If a name is repeated, its first value is
// returned.
std::string Request::query_param(std::string_view name) const {
  std::string_view q = query;
  while (!q.empty()) {
    auto amp = q.find('&');
    auto item = q.substr(0, amp);
    auto eq = item.find('=');
    if (item.substr(0, eq) == name)
      return eq == std::string_view::npos ? "" : std::string(item.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return {};
}

Reply Reply::text(int status, std::string body, std::string content_type) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

Reply Reply::json(int status, std::string body) {
  return text(status, std::move(body), "application/json");
}

FakeService::FakeService(const TestCa& ca) {
  // A client that goes away mid-answer must not end the test process.
  ::signal(SIGPIPE, SIG_IGN);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) throw std::runtime_error("SSL_CTX_new");
  ssl_ctx_ = ctx;
  // The BIO reads straight from the string in ca without copying it, which is enough because the
  // PEM is parsed before the BIO is freed.
  BIO* cb = BIO_new_mem_buf(ca.server_cert_pem.data(), static_cast<int>(ca.server_cert_pem.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(ca.server_key_pem.data(), static_cast<int>(ca.server_key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  if (cert == nullptr || key == nullptr || SSL_CTX_use_certificate(ctx, cert) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, key) != 1)
    throw std::runtime_error("bad test certificate");
  // The context holds its own references to the certificate and key by now, so these two can be
  // dropped.
  X509_free(cert);
  EVP_PKEY_free(key);

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, so several servers can run side by side.
  // getsockname then tells which one it was.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0)
    throw std::runtime_error("cannot listen on 127.0.0.1");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // The thread starts last, when the TLS context and the listening socket it uses are ready.
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The order matters. Once the acceptor is joined, no new connection or worker can appear. Shutting
// down the open sockets then wakes workers blocked in a read. They are joined without the mutex,
// since each one needs it to finish. The TLS context goes last because the workers use it.
FakeService::~FakeService() {
  stop_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& w : workers_)
    if (w.thread.joinable()) w.thread.join();
  ::close(listen_fd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

std::string FakeService::url(std::string_view host, std::string_view path) const {
  return "https://" + std::string(host) + ":" + std::to_string(port_) + std::string(path);
}

void FakeService::route(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(mutex_);
  routes_.push_back({{std::move(method), std::move(path)}, std::move(handler)});
}

void FakeService::clear_routes() {
  std::lock_guard lock(mutex_);
  routes_.clear();
}

std::vector<Request> FakeService::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

void FakeService::clear_requests() {
  std::lock_guard lock(mutex_);
  log_.clear();
}

void FakeService::accept_loop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms limit lets the loop look at the stop flag even when no client comes.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A client that falls silent makes the read fail after 30 seconds instead of holding its
    // worker for good.
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int n = ++connections_;
    std::lock_guard lock(mutex_);
    open_fds_.push_back(fd);
    // Finished workers are collected whenever a new connection arrives. Joining under the mutex
    // cannot deadlock here: done is set only after serve has returned, and by then the worker has
    // given the mutex back.
    for (auto& w : workers_)
      if (w.done->load() && w.thread.joinable()) w.thread.join();
    std::erase_if(workers_, [](const Worker& w) { return !w.thread.joinable(); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back({std::thread([this, fd, n, done] {
                          serve(fd, n);
                          done->store(true);
                        }),
                        done});
  }
}

Reply FakeService::dispatch(const Request& r) {
  Handler h;
  {
    std::lock_guard lock(mutex_);
    for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
      const auto& [method, path] = it->first;
      if (method != "*" && method != r.method) continue;
      bool match = path.ends_with('*')
                       ? r.path.starts_with(std::string_view(path).substr(0, path.size() - 1))
                       : r.path == path;
      if (match) {
        h = it->second;
        break;
      }
    }
  }
  if (!h) return Reply::text(404, "no route");
  return h(r);
}

void FakeService::serve(int fd, int connection) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
  SSL_set_fd(ssl, fd);
  Conn c{ssl, {}};
  // A failed handshake skips the loop and goes straight to the cleanup at the end.
  bool keep = SSL_accept(ssl) == 1;
  while (keep && !stop_) {
    Request r;
    r.connection = connection;
    std::string line;
    if (!c.line(line)) break;
    // The target lies between the first and the last space. In "GET /a?x=1 HTTP/1.1" these are at
    // 3 and 10, which gives "/a?x=1", then the path "/a" and the query "x=1".
    auto sp1 = line.find(' '), sp2 = line.rfind(' ');
    if (sp1 == std::string::npos || sp2 <= sp1) break;
    r.method = line.substr(0, sp1);
    r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    auto q = r.target.find('?');
    r.path = r.target.substr(0, q);
    if (q != std::string::npos) r.query = r.target.substr(q + 1);
    for (;;) {
      if (!c.line(line)) {
        keep = false;
        break;
      }
      if (line.empty()) break;
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      r.headers.emplace_back(line.substr(0, colon),
                             std::string(trim(std::string_view(line).substr(colon + 1))));
    }
    if (!keep) break;
    // This matters for chunked bodies only: their bytes reach r.body when bodies are recorded, and
    // otherwise just body_size counts them.
    std::string* sink = record_bodies_ ? &r.body : nullptr;
    if (base::ascii_iequals(r.header("transfer-encoding"), "chunked")) {
      for (;;) {
        if (!c.line(line)) {
          keep = false;
          break;
        }
        // The size is hexadecimal and parsing stops at the first other character, so "1a;x=1"
        // means 26 bytes. A size of 0 ends the body, and the lines after it are read up to the
        // blank one.
        std::size_t n = std::stoul(line, nullptr, 16);
        if (n == 0) {
          while (c.line(line) && !line.empty()) {
          }
          break;
        }
        std::string piece;
        // The extra line call takes the "\r\n" that follows the chunk data. Left in the buffer, it
        // would be read as the next chunk size.
        if (!c.exact(n, &piece) || !c.line(line)) {
          keep = false;
          break;
        }
        r.body_size += n;
        if (sink) sink->append(piece);
      }
    } else if (r.has_header("content-length")) {
      std::size_t n = std::stoull(r.header("content-length"));
      // Handlers always see the body; the log keeps it only when bodies are recorded.
      std::string body;
      if (!c.exact(n, &body)) break;
      r.body_size = n;
      r.body = std::move(body);
    }
    if (!keep) break;
    bool close_after = base::ascii_iequals(r.header("connection"), "close");
    Reply reply = dispatch(r);
    {
      std::lock_guard lock(mutex_);
      // The log copy must lack the body when bodies are not recorded, yet r gets it back
      // afterwards. So the body is swapped out, r is copied into the log, and the body is swapped
      // in again. Logging comes before the delay and the write, so a client that has its answer
      // can count on finding the request in the log.
      std::string body = record_bodies_ ? r.body : std::string();
      std::swap(body, r.body);
      log_.push_back(r);
      std::swap(body, r.body);
    }
    if (reply.head_delay.count() > 0) std::this_thread::sleep_for(reply.head_delay);
    if (reply.raw) {
      // Raw bytes replace the whole answer, status line included. As nothing is known about where
      // they end, the connection is closed after them.
      c.write(*reply.raw);
      break;
    }
    if (reply.drop == Reply::Drop::BeforeHead) break;
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                       (reply.reason.empty() ? reason_for(reply.status) : reply.reason) + "\r\n";
    // A Content-Length set by the handler is kept as it is, even if it does not match the body.
    // One is worked out only if the handler gave none and the reply is not chunked.
    bool has_length = false;
    for (const auto& [n, v] : reply.headers) {
      head += n + ": " + v + "\r\n";
      if (base::ascii_iequals(n, "content-length")) has_length = true;
    }
    bool chunked = !reply.pieces.empty();
    if (chunked)
      head += "Transfer-Encoding: chunked\r\n";
    else if (!has_length)
      head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    head += "\r\n";
    if (!c.write(head)) break;
    if (reply.drop == Reply::Drop::AfterHead) break;
    // A HEAD answer ends after the headers, which still state the length the body would have.
    if (r.method == "HEAD") continue;
    if (chunked) {
      bool ok = true;
      for (const auto& [delay, piece] : reply.pieces) {
        std::this_thread::sleep_for(delay);
        if (stop_) {
          ok = false;
          break;
        }
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        if (!c.write(size) || !c.write(piece) || !c.write("\r\n")) {
          ok = false;
          break;
        }
        // The cut comes after the first whole chunk and leaves out the closing zero chunk, so the
        // client can tell that the body is incomplete.
        if (reply.drop == Reply::Drop::MidBody) {
          ok = false;
          break;
        }
      }
      if (!ok || !c.write("0\r\n\r\n")) break;
    } else if (reply.drop == Reply::Drop::MidBody) {
      // Half of the body goes out under a head that, by default, promises all of it: with 10
      // bytes, Content-Length says 10 and 5 are sent.
      c.write(std::string_view(reply.body).substr(0, reply.body.size() / 2));
      break;
    } else if (!c.write(reply.body)) {
      break;
    }
    if (close_after) break;
  }
  // SSL_free leaves the descriptor open, as SSL_set_fd does not hand over ownership. It is taken
  // off the list and closed under one lock, so the destructor cannot shut down a number that has
  // since been reused for another socket.
  SSL_free(ssl);
  std::lock_guard lock(mutex_);
  std::erase(open_fds_, fd);
  ::close(fd);
}

std::string gzip(std::string_view data) {
  z_stream z{};
  // Adding 16 to the window bits of 15 makes zlib write a gzip header and trailer instead of its
  // own format.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // The buffer is sized to the worst case, so a single deflate call with Z_FINISH can complete the
  // stream; it is then cut to the bytes really written.
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Strict on purpose of comparison with the format: a missing boundary, a header line without a
// colon or a missing end marker gives nullopt rather than the parts read so far.
std::optional<std::vector<FormPart>> parse_multipart(std::string_view content_type,
                                                     std::string_view body) {
  auto at = content_type.find("boundary=");
  if (!content_type.starts_with("multipart/form-data") || at == std::string_view::npos)
    return std::nullopt;
  // Everything after "boundary=" counts as the boundary, so it has to be the last parameter.
  // Quotes around it are removed.
  std::string boundary(content_type.substr(at + 9));
  if (boundary.size() >= 2 && boundary.front() == '"')
    boundary = boundary.substr(1, boundary.size() - 2);
  std::string delim = "--" + boundary;
  std::vector<FormPart> parts;
  if (!body.starts_with(delim)) return std::nullopt;
  std::size_t pos = delim.size();
  for (;;) {
    // At the top of each round pos is just behind a delimiter. "--" there marks the end, and only
    // one "\r\n" may follow; otherwise a "\r\n" opens the next part.
    if (body.substr(pos, 2) == "--") {
      if (body.substr(pos + 2) != "\r\n") return std::nullopt;
      return parts;
    }
    if (body.substr(pos, 2) != "\r\n") return std::nullopt;
    pos += 2;
    FormPart part;
    for (;;) {
      auto eol = body.find("\r\n", pos);
      if (eol == std::string_view::npos) return std::nullopt;
      std::string_view line = body.substr(pos, eol - pos);
      pos = eol + 2;
      if (line.empty()) break;
      auto colon = line.find(':');
      if (colon == std::string_view::npos) return std::nullopt;
      std::string name(line.substr(0, colon));
      std::string value(trim(line.substr(colon + 1)));
      if (base::ascii_iequals(name, "content-type")) part.content_type = value;
      if (base::ascii_iequals(name, "content-disposition")) {
        if (!value.starts_with("form-data")) return std::nullopt;
        auto field = [&](std::string_view key) -> std::optional<std::string> {
          // The leading "; " keeps a search for name from matching inside filename, since ";
          // filename=" does not contain "; name=".
          std::string pat = "; " + std::string(key) + "=\"";
          auto k = value.find(pat);
          if (k == std::string::npos) return std::nullopt;
          auto b = k + pat.size();
          auto e = value.find('"', b);
          if (e == std::string::npos) return std::nullopt;
          return value.substr(b, e - b);
        };
        part.name = field("name").value_or("");
        // filename stays unset for a plain field, while an absent name becomes an empty string.
        part.filename = field("filename");
      }
      part.headers.emplace_back(std::move(name), std::move(value));
    }
    // The "\r\n" before the delimiter belongs to the delimiter and not to the data, so line breaks
    // inside the content survive. An empty part has its delimiter right at pos and gives empty
    // data.
    auto end = body.find("\r\n" + delim, pos);
    if (end == std::string_view::npos) return std::nullopt;
    part.data = std::string(body.substr(pos, end - pos));
    parts.push_back(std::move(part));
    pos = end + 2 + delim.size();
  }
}

}  // namespace quillmere::fakes
