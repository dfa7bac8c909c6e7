/*
 * Builds the network between a client and the emulator out of real programs and sockets.
 * Certificates come from a chain of openssl runs in one temporary folder, and the HTTPS server
 * takes its key pair from there. That server replays each request to the backend on a thread of
 * its own library and rewrites the answer's body. The proxy runs as a child process, and its log
 * file serves both to tell when it is ready and to list what passed through it. The constructors
 * return only once their part is usable, and throw otherwise.
 */
#include "support/network.hpp"

#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <stdexcept>

#include "support/process.hpp"

namespace velmor::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string require_tool(const std::string& name, const std::string& package) {
  std::string path = current_environment()["PATH"];
  // Added at the end, so a program found on the caller's PATH wins over one in these folders.
  path += ":/usr/local/sbin:/usr/sbin:/sbin:/usr/bin:/bin";
  std::istringstream dirs(path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    fs::path candidate = fs::path(dir) / name;
    // X_OK also holds for folders that may be searched, hence the second test.
    if (::access(candidate.c_str(), X_OK) == 0 && !fs::is_directory(candidate)) return candidate.string();
  }
  throw std::runtime_error("this test needs `" + name + "`, which is not installed: install the Debian package " +
                           package + " (sh scripts/setup does)");
}

namespace {

void run_tool(const std::vector<std::string>& args, const fs::path& cwd) {
  ProcessOptions opts;
  opts.args = args;
  // The child sees nothing but this PATH, and its program is not looked up there: args[0] has to
  // be a path already.
  opts.env = {{"PATH", "/usr/local/bin:/usr/bin:/bin"}};
  opts.cwd = cwd.string();
  auto r = run_process(opts);
  if (r.exit_code != 0) {
    std::string line;
    for (const auto& a : args) line += a + " ";
    throw std::runtime_error("`" + line + "` failed (exit " + std::to_string(r.exit_code) + "): " + r.err);
  }
}

// A port nothing listens on just now.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  // Zeroing leaves sin_port at 0, which asks the kernel to pick a free port; getsockname then
  // tells which one it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Headers that belong to one connection or one encoding of the body, and so must not be copied
// across the front. Names are compared in ASCII lower case: "Keep-Alive" becomes "keep-alive" and
// is dropped. Without accept-encoding the backend is not invited to compress, which keeps the body
// open to the text replacement.
bool hop_by_hop(const std::string& name) {
  static const char* const kDropped[] = {"host", "content-length", "connection", "keep-alive", "transfer-encoding",
                                         "accept-encoding", "content-encoding", "proxy-connection",
                                         // what the server library adds about the socket
                                         "remote_addr", "remote_port", "local_addr", "local_port"};
  std::string lower;
  for (char c : name) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  for (const char* d : kDropped) {
    if (lower == d) return true;
  }
  return false;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, so `to` may contain `from`: replacing "a" by "aa"
  // in "aba" gives "aabaa" and ends.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

// ---- TestAuthority ----

TestAuthority::TestAuthority() {
  const std::string openssl = require_tool("openssl", "openssl");
  const fs::path d = dir_.path();
  const std::vector<std::string> ec_key = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
  std::vector<std::string> ca = {openssl, "req", "-x509"};
  ca.insert(ca.end(), ec_key.begin(), ec_key.end());
  ca.insert(ca.end(), {"-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=velmor test authority",
                       "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"});
  // Runs inside the temporary folder, because the file names in the arguments are relative.
  run_tool(ca, d);
  std::vector<std::string> csr = {openssl, "req"};
  csr.insert(csr.end(), ec_key.begin(), ec_key.end());
  csr.insert(csr.end(), {"-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost"});
  run_tool(csr, d);
  // The names a client checks are given to the signing step, as the request itself carries only a
  // subject.
  write_file(d / "server.ext",
             "basicConstraints=critical,CA:FALSE\n"
             "keyUsage=critical,digitalSignature\n"
             "extendedKeyUsage=serverAuth\n"
             "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:0.0.0.0\n");
  // Needs ca.pem and ca.key from the first run and server.csr from the second.
  run_tool({openssl, "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-set_serial", "2",
            "-days", "2", "-extfile", "server.ext", "-out", "server.pem"},
           d);
  fs::create_directories(hashed_dir());
  fs::copy_file(ca_file(), hashed_dir() / "authority.pem");
  // OpenSSL finds certificates in a folder by a file name made from the subject's hash; rehash
  // creates those links, so the copy has to be there first.
  run_tool({openssl, "rehash", hashed_dir().string()}, d);
}

// ---- TlsFront ----

TlsFront::TlsFront(const TestAuthority& ca, std::string backend_url)
    : backend_(std::move(backend_url)),
      server_(std::make_unique<httplib::SSLServer>(ca.server_cert().c_str(), ca.server_key().c_str())) {
  if (!server_->is_valid()) throw std::runtime_error("the HTTPS server did not take its certificate");
  server_->set_keep_alive_timeout(1);  // bounds the stop when a client keeps a connection open
  // Runs on the server's worker threads. Each request gets a client of its own, so only backend_
  // is shared, and that is not changed after construction.
  auto forward = [this](const httplib::Request& req, httplib::Response& res) {
    httplib::Client backend(backend_);
    // The target arrives already encoded; a second encoding would turn "%20" into "%2520".
    backend.set_url_encode(false);
    backend.set_decompress(false);
    backend.set_read_timeout(60);
    httplib::Request out;
    out.method = req.method;
    // The target still has its query string, which the parsed path lacks.
    out.path = req.target;
    out.body = req.body;
    for (const auto& [name, value] : req.headers) {
      if (!hop_by_hop(name)) out.headers.emplace(name, value);
    }
    auto answer = backend.send(out);
    // No answer at all from the backend becomes a 502 with the reason; an error status it did send
    // is passed on as it is.
    if (!answer) {
      res.status = 502;
      res.set_content("backend: " + httplib::to_string(answer.error()), "text/plain");
      return;
    }
    res.status = answer->status;
    std::string type = "application/octet-stream";
    for (const auto& [name, value] : answer->headers) {
      if (hop_by_hop(name)) continue;
      // Held back for set_content, which sets this header itself; copying it as well would send it
      // twice.
      if (name == "Content-Type") {
        type = value;
      } else {
        res.headers.emplace(name, value);
      }
    }
    res.set_content(replace_all(answer->body, backend_, "https://" + req.get_header_value("Host")), type);
  };
  const std::string any = ".*";
  server_->Get(any, forward).Post(any, forward).Put(any, forward).Patch(any, forward).Delete(any, forward);
  // Binding comes before the thread starts, so port_ is settled before another thread runs; the
  // loop after it waits until the server is accepting.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("the HTTPS server found no port");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(1ms);
}

TlsFront::~TlsFront() {
  // Makes listen_after_bind return, which the join waits for. The members go only after that, so
  // `this` stays valid in the handler.
  server_->stop();
  thread_.join();
}

std::string TlsFront::url(const std::string& host) const { return "https://" + host + ":" + std::to_string(port_); }

// ---- Tinyproxy ----

Tinyproxy::Tinyproxy() {
  const std::string bin = require_tool("tinyproxy", "tinyproxy-bin");
  const fs::path log = dir_.path() / "tinyproxy.log";
  std::string last_log;
  // A port picked free may be taken before the proxy binds it: try another.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = free_port();
    // A log left by the previous attempt could otherwise decide this one.
    fs::remove(log);
    const fs::path conf = dir_.path() / "tinyproxy.conf";
    // No ConnectPort line: CONNECT is allowed to any port.
    std::ostringstream text;
    text << "Port " << port_ << "\n"
         << "Listen 127.0.0.1\n"
         << "Allow 127.0.0.1\n"
         << "Timeout 30\n"
         << "MaxClients 20\n"
         << "LogFile \"" << log.string() << "\"\n"
         << "LogLevel Info\n";
    write_file(conf, text.str());
    ProcessOptions opts;
    // -d keeps the proxy in the foreground, so the process started here is the proxy itself and
    // stop() reaches it.
    opts.args = {bin, "-d", "-c", conf.string()};
    opts.env = {{"PATH", "/usr/local/bin:/usr/bin:/bin"}};
    process_ = std::make_unique<BackgroundProcess>(opts);
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < give_up) {
      last_log = read_file(log);
      // The proxy says this once it listens; an ERROR line instead ends the attempt without
      // waiting out the ten seconds.
      if (last_log.find("Accepting connections") != std::string::npos) return;
      if (last_log.find("ERROR") != std::string::npos) break;
      std::this_thread::sleep_for(10ms);
    }
    process_->stop(SIGKILL);
    process_.reset();
  }
  throw std::runtime_error("tinyproxy did not start; its log:\n" + last_log);
}

Tinyproxy::~Tinyproxy() {
  // Ends the proxy before dir_, which holds its log and configuration, is destroyed.
  if (process_) process_->stop(SIGTERM);
}

std::vector<std::string> Tinyproxy::requests() const {
  std::vector<std::string> lines;
  std::istringstream log(read_file(dir_.path() / "tinyproxy.log"));
  const std::string mark = "): ";
  for (std::string line; std::getline(log, line);) {
    auto at = line.find("]: Request (file descriptor ");
    if (at == std::string::npos) continue;
    auto start = line.find(mark, at);
    if (start != std::string::npos) lines.push_back(line.substr(start + mark.size()));
  }
  return lines;
}

}  // namespace velmor::testing
