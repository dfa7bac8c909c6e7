#pragma once

// Real network parts for end-to-end tests, all on loopback: a certificate
// authority made with the openssl tool, an HTTPS server in front of the
// emulator, and Debian's tinyproxy as a forward proxy.

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "support/velmor.hpp"

namespace httplib {
class SSLServer;
}

namespace velmor::testing {

class BackgroundProcess;

// The full path of a program on PATH (or in the sbin folders); throws with
// a message that names the program and the Debian package bringing it.
std::string require_tool(const std::string& name, const std::string& package);

// A private certificate authority and one server certificate it signed for
// localhost, 127.0.0.1 and 0.0.0.0, made afresh in a temporary folder.
class TestAuthority {
 public:
  TestAuthority();
  std::filesystem::path ca_file() const { return dir_.path() / "ca.pem"; }
  // A folder holding the authority's certificate under its hashed name.
  std::filesystem::path hashed_dir() const { return dir_.path() / "hashed"; }
  std::filesystem::path server_cert() const { return dir_.path() / "server.pem"; }
  std::filesystem::path server_key() const { return dir_.path() / "server.key"; }

 private:
  TempDir dir_;
};

// An HTTPS server on 127.0.0.1 that passes every request on to an HTTP
// backend (the emulator) and answers with the backend's answer, its own
// address in place of the backend's in the body, so that the URLs the
// service hands out (storage) lead through it too.
class TlsFront {
 public:
  TlsFront(const TestAuthority& ca, std::string backend_url);
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  int port() const { return port_; }
  // "https://<host>:<port>"
  std::string url(const std::string& host) const;

 private:
  std::string backend_;
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = 0;
  std::thread thread_;
};

// tinyproxy on a free loopback port with its own configuration and log file.
class Tinyproxy {
 public:
  Tinyproxy();
  ~Tinyproxy();
  Tinyproxy(const Tinyproxy&) = delete;
  Tinyproxy& operator=(const Tinyproxy&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The request lines the proxy logged so far ("GET http://host:port/path
  // HTTP/1.1", "CONNECT host:port HTTP/1.1"), oldest first.
  std::vector<std::string> requests() const;

 private:
  TempDir dir_;
  std::unique_ptr<BackgroundProcess> process_;
  int port_ = 0;
};

}  // namespace velmor::testing
