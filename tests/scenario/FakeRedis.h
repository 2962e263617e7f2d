// A RESP server that answers the bridge as Redis would until the one command a mode picks, which
// it answers as a broken or hostile server does. On TCP loopback, in a thread of the test, so
// that both bridges (the native one, and the Windows one under Wine) can be run against each mode.
#pragma once

#include "bridge/Resp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace scenario {

// One accepted connection, as a mode's answer sees it.
class FakeClient {
public:
  FakeClient(int fd, const std::atomic<bool> &stopping) : fd_(fd), stopping_(stopping) {}
  ~FakeClient() { ::close(fd_); }
  // Sends all of `bytes` unless the client went away or the server stops; false then.
  bool send(std::string_view bytes) {
    while (!bytes.empty() && !stopping_) {
      pollfd entry{fd_, POLLOUT, 0};
      if (::poll(&entry, 1, 100) <= 0)
        continue;
      const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0)
        return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return bytes.empty();
  }
  // Waits while the client stays connected, at most `ms`; false once it went away.
  bool pause(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!stopping_ && std::chrono::steady_clock::now() < end) {
      pollfd entry{fd_, POLLIN, 0};
      if (::poll(&entry, 1, 50) > 0) {
        char byte;
        if (::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0)
          return false;
        // What it sends meanwhile is read and dropped: this server no longer answers.
        char buffer[4096];
        (void)::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      }
    }
    return !stopping_;
  }
  int fd() const { return fd_; }

private:
  int fd_;
  const std::atomic<bool> &stopping_;
};

// What the server does when the mode's command arrives.
using Misbehaviour = std::function<void(FakeClient &)>;

class FakeRedis {
public:
  // Answers every command as Redis does, but `command` (the first word, upper case) with `act`;
  // the connection closes once `act` returns.
  FakeRedis(std::string command, Misbehaviour act)
      : command_(std::move(command)), act_(std::move(act)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const bool up =
        ::bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        ::listen(listener_, 8) == 0 &&
        ::getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length) == 0;
    EXPECT_TRUE(up) << "the fake Redis has no port on 127.0.0.1";
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~FakeRedis() {
    stopping_ = true;
    acceptor_.join();
    for (std::thread &client : clients_)
      client.join();
    ::close(listener_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

private:
  void acceptLoop() {
    while (!stopping_) {
      pollfd entry{listener_, POLLIN, 0};
      if (::poll(&entry, 1, 50) <= 0)
        continue;
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd >= 0)
        clients_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    FakeClient client(fd, stopping_);
    bridge::resp::Decoder decoder;
    std::uint64_t counter = 0;
    bool subscribed = false;
    while (!stopping_) {
      pollfd entry{fd, POLLIN, 0};
      if (::poll(&entry, 1, 50) <= 0)
        continue;
      char buffer[16384];
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0)
        return;
      decoder.feed(std::string_view(buffer, static_cast<std::size_t>(got)));
      bridge::resp::Reply command;
      while (decoder.next(command) == bridge::resp::Decoder::Result::Reply) {
        if (command.elements.empty())
          return;
        std::string name = command.elements[0].text;
        for (char &c : name)
          c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (name == command_) {
          act_(client);
          return;
        }
        if (!client.send(answer(name, command, counter, subscribed)))
          return;
      }
    }
  }

  // What Redis would say, as far as the bridge asks.
  static std::string answer(const std::string &name, const bridge::resp::Reply &command,
                            std::uint64_t &counter, bool &subscribed) {
    if (name == "SCRIPT")
      return "$40\r\n" + std::string(40, 'a') + "\r\n";
    if (name == "SUBSCRIBE") {
      subscribed = true;
      const std::string &channel = command.elements[1].text;
      return "*3\r\n$9\r\nsubscribe\r\n$" + std::to_string(channel.size()) + "\r\n" + channel +
             "\r\n:1\r\n";
    }
    if (name == "EVAL")
      return "*2\r\n$" + std::to_string(std::to_string(counter).size()) + "\r\n" +
             std::to_string(counter) + "\r\n*0\r\n";
    if (name == "EVALSHA")
      return ":" + std::to_string(++counter) + "\r\n";
    if (name == "GET") {
      const std::string value = std::to_string(counter);
      return "$" + std::to_string(value.size()) + "\r\n" + value + "\r\n";
    }
    if (name == "PING")
      return subscribed ? "*2\r\n$4\r\npong\r\n$0\r\n\r\n" : "+PONG\r\n";
    return "+OK\r\n";
  }

  std::string command_;
  Misbehaviour act_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::vector<std::thread> clients_;
};

// The faults, each with the words the bridge's line must hold. Each server answers the bridge's
// first command (SCRIPT LOAD) or, once connected, its heartbeat's GET.
struct FakeRedisMode {
  const char *name;
  const char *command;
  Misbehaviour act;
  const char *says;
};

inline const std::vector<FakeRedisMode> &fakeRedisModes() {
  static const std::vector<FakeRedisMode> modes = {
      {"a bulk string announced at 4 GB", "SCRIPT",
       [](FakeClient &c) {
         if (c.send("$4000000000\r\n"))
           while (c.send(std::string(1 << 16, 'x'))) {
           }
       },
       "a reply of more than 67108864 bytes"},
      {"a status line without end", "SCRIPT",
       [](FakeClient &c) {
         if (c.send("+"))
           while (c.send(std::string(1 << 16, 'y'))) {
           }
       },
       "a reply of more than 67108864 bytes"},
      {"an array announced beyond the element bound", "SCRIPT",
       [](FakeClient &c) {
         if (c.send("*1048577\r\n"))
           while (c.send(std::string(4 << 10, ':') + "1\r\n")) {
           }
       },
       "a reply of more than 1048576 elements"},
      {"nested arrays whose elements add up beyond the bound", "SCRIPT",
       [](FakeClient &c) {
         std::string chunk;
         for (int i = 0; i < 4096; ++i)
           chunk += ":1\r\n";
         if (c.send("*2\r\n*1048576\r\n"))
           while (c.send(chunk)) {
           }
       },
       "a reply of more than 1048576 elements"},
      {"a reply that trickles one byte a second", "SCRIPT",
       [](FakeClient &c) {
         const std::string reply = "$40\r\n" + std::string(40, 'a') + "\r\n";
         for (char byte : reply)
           if (!c.send(std::string(1, byte)) || !c.pause(1000))
             return;
       },
       "no reply from Redis within 2 s (a part of one came)"},
      {"a server that never answers", "SCRIPT",
       [](FakeClient &c) {
         while (c.pause(1000)) {
         }
       },
       "no reply from Redis within 2 s"},
      {"an integer for SCRIPT LOAD", "SCRIPT", [](FakeClient &c) { c.send(":5\r\n"); },
       "SCRIPT LOAD: an unexpected reply, an integer (5)"},
      {"what is not RESP", "SCRIPT", [](FakeClient &c) { c.send("hello\r\n"); },
       "refused what Redis sent: a reply of unknown type byte 104"},
      {"a hang-up", "SCRIPT", [](FakeClient &) {}, "Redis closed the connection"},
      {"a server that stops answering once connected", "GET",
       [](FakeClient &c) {
         while (c.pause(1000)) {
         }
       },
       "lost Redis at 127.0.0.1"},
  };
  return modes;
}

} // namespace scenario
