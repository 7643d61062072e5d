/*
 * A small HTTP server for tests, bound to an ephemeral port on 127.0.0.1. The constructor starts a
 * thread that accepts connections one at a time and keeps the first read of each request. It then
 * writes the canned reply or, if there is no reply, holds the connection open until the server is
 * destroyed. The destructor stops that thread before closing the socket.
 */
#include "fakes/canned_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace wgbox::testing {

CannedServer::CannedServer(std::optional<std::string> reply) : reply_(std::move(reply)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  ::listen(fd_, 16);
  thread_ = std::thread([this] { Loop(); });
}

CannedServer::~CannedServer() {
  // shutdown makes the blocked accept return an error so Loop exits; join comes before close so
  // the thread never uses a closed descriptor.
  stop_ = true;
  ::shutdown(fd_, SHUT_RDWR);
  thread_.join();
  ::close(fd_);
  delete last_.load();
}

std::string CannedServer::last_request() const {
  std::string* p = last_.load();
  return p ? *p : std::string();
}

void CannedServer::Loop() {
  while (!stop_) {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    ssize_t n = ::recv(c, buf, sizeof buf, 0);
    // Only one recv of up to 4096 bytes is kept; exchange swaps in the new string atomically and
    // the previous one is deleted.
    if (n > 0) delete last_.exchange(new std::string(buf, static_cast<size_t>(n)));
    // MSG_NOSIGNAL stops a client that has already gone from raising SIGPIPE.
    if (reply_) {
      (void)!::send(c, reply_->data(), reply_->size(), MSG_NOSIGNAL);
    } else {
      while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::close(c);
  }
}

// The reason phrase is a fixed X, and Content-Length with Connection: close tells the client where
// the body ends.
std::string HttpReply(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace wgbox::testing
