// TLS for the connections to Redis: what the command line asks for, and the handshake over a
// connected socket, with the server's certificate verified against the CA and the host name.
// One backend, chosen by the build: OpenSSL (OpenSslTls.cpp) on POSIX, Schannel
// (SchannelTls.cpp) on Windows.
#pragma once

#include "bridge/Socket.h"

#include <memory>
#include <string>

namespace bridge {

struct TlsOptions {
  bool on = false;
  std::string ca;   // the PEM file of the CAs to trust; empty: the system's
  std::string cert; // the client's certificate (PEM), for a Redis that asks for one
  std::string key;  // its private key (PEM); empty: in `cert`
};

// The settings every connection's handshake shares, read once: the CA file and the client's
// certificate. Any thread, one at a time.
class TlsContext {
public:
  virtual ~TlsContext() = default;
  // Null when a file cannot be read or used (or what it asks for is not in this build), with the
  // reason in `why`.
  static std::unique_ptr<TlsContext> make(const TlsOptions &options, std::string &why);

  // Runs the handshake over `plain`, connected to `host` (a name or an address, which the
  // certificate must be for), waiting at most `timeoutMs` in all. The secured socket, or null with
  // the reason in `why` (a refused certificate names why it was refused).
  virtual std::unique_ptr<Socket> secure(std::unique_ptr<Socket> plain, const std::string &host,
                                         int timeoutMs, const Stop &stop,
                                         std::string &why) const = 0;
};

} // namespace bridge
