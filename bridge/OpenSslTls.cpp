// TLS with OpenSSL over the bridge's non-blocking socket: the handshake waits in the socket's
// bounded, stoppable slices; afterwards a read or write that OpenSSL cannot finish yet is the
// socket's "would block", and bytes OpenSSL has already decrypted count as readable.
#include "bridge/Tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>

namespace bridge {
namespace {

// The oldest error OpenSSL queued, worded by it; the queue is emptied.
std::string openSslError(const char *otherwise) {
  // The oldest entry is normally the nearest to the cause. The rest is dropped because
  // SSL_get_error looks at the same per-thread queue, and leftovers would be blamed on a later
  // call.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0)
    return otherwise;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  const char *reason = ERR_reason_error_string(code);
  // Some codes have no reason text; the longer wording from ERR_error_string_n then stands in.
  return reason ? reason : text;
}

// True for an IPv4 or IPv6 literal, false for a name such as "localhost"; 16 bytes hold the larger
// of the two forms. secure() chooses by it how the certificate is matched.
bool isAddress(const std::string &host) {
  unsigned char bytes[16];
  return ::inet_pton(AF_INET, host.c_str(), bytes) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), bytes) == 1;
}

struct ContextFree {
  void operator()(SSL_CTX *context) const { SSL_CTX_free(context); }
};
struct SslFree {
  void operator()(SSL *ssl) const { SSL_free(ssl); }
};

// A plain socket whose handshake is over. OpenSSL reads and writes the descriptor itself; the
// plain socket stays to own that descriptor and to wait on it.
class TlsSocket final : public Socket {
public:
  TlsSocket(std::unique_ptr<Socket> plain, std::unique_ptr<SSL, SslFree> ssl)
      : plain_(std::move(plain)), ssl_(std::move(ssl)) {}
  ~TlsSocket() override {
    // The close_notify, if the socket takes it now; no wait for the peer's.
    SSL_shutdown(ssl_.get());
  }

  Io send(std::string_view bytes, std::size_t &sent) override {
    sent = 0;
    // SSL_write takes an int, so a longer buffer is cut to INT_MAX, and make() allows partial
    // writes besides. The caller must go on from `sent`, not assume that everything went out.
    const int done = SSL_write(ssl_.get(), bytes.data(),
                               static_cast<int>(std::min<std::size_t>(bytes.size(), INT_MAX)));
    if (done > 0) {
      sent = static_cast<std::size_t>(done);
      return Io::Done;
    }
    return outcome(done);
  }
  Io receive(char *buffer, std::size_t size, std::size_t &got) override {
    got = 0;
    const int done =
        SSL_read(ssl_.get(), buffer, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
    if (done > 0) {
      got = static_cast<std::size_t>(done);
      // From here on a close is an ordinary Closed; before it, outcome() reports a failure with a
      // hint.
      heard_ = true;
      return Io::Done;
    }
    return outcome(done);
  }
  bool wait(bool forWriting, int timeoutMs) override {
    // If a record of 500 bytes was decrypted and the caller took 100, the other 400 sit inside
    // OpenSSL. The descriptor may show nothing to read, so a poll alone would leave them lying
    // there.
    if (!forWriting && SSL_pending(ssl_.get()) > 0)
      return true;
    return plain_->wait(forWriting, timeoutMs);
  }
  int descriptor() const override { return plain_->descriptor(); }
  std::string error() const override { return error_; }

private:
  Io outcome(int result) {
    const Io io = failure(result);
    if (io != Io::Closed || heard_)
      return io;
    // TLS 1.3 ends the handshake before the server has looked at the client's certificate; a
    // server that refuses it may close before its alert can be read.
    error_ = "TLS: Redis closed the connection after the handshake (does it want a client "
             "certificate? --tls-cert)";
    return Io::Failed;
  }
  // Has to run straight after the SSL call that returned `result`, on the same thread:
  // SSL_get_error also consults the error queue, and errno may be overwritten by any call in
  // between.
  Io failure(int result) {
    switch (SSL_get_error(ssl_.get(), result)) {
    // Either direction can come from a read or a write, since TLS may have to exchange messages of
    // its own first. Nothing is lost: the caller repeats the call later.
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      return Io::WouldBlock;
    // The peer's close_notify arrived, the orderly end of a TLS stream.
    case SSL_ERROR_ZERO_RETURN:
      return Io::Closed;
    case SSL_ERROR_SYSCALL:
      // A peer that hung up without a close_notify: a hang-up all the same.
      if (ERR_peek_error() == 0 &&
          (result == 0 || errno == 0 || errno == ECONNRESET || errno == EPIPE))
        return Io::Closed;
      error_ = "TLS: " + openSslError(std::strerror(errno));
      return Io::Failed;
    default:
      error_ = "TLS: " + openSslError("the connection failed");
      return Io::Failed;
    }
  }

  // The order of these two matters: members are destroyed in reverse, so the session is freed
  // before the plain socket closes the descriptor under it.
  std::unique_ptr<Socket> plain_;
  std::unique_ptr<SSL, SslFree> ssl_;
  std::string error_;
  bool heard_ = false; // Redis has sent something since the handshake
};

// Holds the settings that make() prepared; secure() creates a fresh session from them for each
// connection. A session keeps its own reference to the SSL_CTX, so a socket may outlive this
// object.
class OpenSslContext final : public TlsContext {
public:
  explicit OpenSslContext(std::unique_ptr<SSL_CTX, ContextFree> context)
      : context_(std::move(context)) {}

  // Takes over `plain`: on success it lives on inside the returned socket, on failure it is
  // destroyed here, which closes the connection, and `why` says what went wrong.
  std::unique_ptr<Socket> secure(std::unique_ptr<Socket> plain, const std::string &host,
                                 int timeoutMs, const Stop &stop, std::string &why) const override {
    // SSL_get_error misjudges a handshake step when an older error is still queued on this thread.
    ERR_clear_error();
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(context_.get()));
    // SSL_set_fd does not make the session owner of the descriptor; closing it stays with `plain`.
    if (!ssl || SSL_set_fd(ssl.get(), plain->descriptor()) != 1) {
      why = "TLS: " + openSslError("cannot start a session");
      return nullptr;
    }
    X509_VERIFY_PARAM *check = SSL_get0_param(ssl.get());
    // A wildcard must fill a whole label: "*" may stand for one, but a pattern like "r*" matches
    // nothing.
    X509_VERIFY_PARAM_set_hostflags(check, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    const bool address = isAddress(host);
    // A literal address is compared with the certificate's address entries and sends no server
    // name, because SNI carries host names only. A name is set twice: for the check, and for a
    // server that picks its certificate by it.
    if (address ? X509_VERIFY_PARAM_set1_ip_asc(check, host.c_str()) != 1
                : X509_VERIFY_PARAM_set1_host(check, host.c_str(), host.size()) != 1 ||
                      SSL_set_tlsext_host_name(ssl.get(), host.c_str()) != 1) {
      why = "TLS: cannot check certificates for " + host;
      return nullptr;
    }
    // One deadline covers the whole handshake, not each wait: of 5000 ms, three waits of 1000 ms
    // leave 2000 for the rest.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      // Each call resumes the handshake where the last one stopped, so it is repeated on the same
      // session until it returns 1.
      const int result = SSL_connect(ssl.get());
      if (result == 1)
        break;
      const int error = SSL_get_error(ssl.get(), result);
      if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
        why = refusal(ssl.get(), host, error, result);
        return nullptr;
      }
      // Rounded up, so that 0.3 ms left still waits 1 ms instead of counting as expired.
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
              .count();
      bool stopped = false;
      if (left <= 0 ||
          !waitFor(*plain, error == SSL_ERROR_WANT_WRITE, static_cast<int>(left), stop, stopped)) {
        why = stopped ? "stopped during the TLS handshake"
                      : "no TLS handshake with Redis within " + std::to_string(timeoutMs / 1000) +
                            " s (does it serve TLS on this port?)";
        return nullptr;
      }
    }
    // Only the pointer moves; the socket object and the descriptor that the session is bound to
    // stay the same.
    return std::make_unique<TlsSocket>(std::move(plain), std::move(ssl));
  }

private:
  // The verification result is asked first: a refused certificate also surfaces as a general
  // handshake error, which would hide the real reason.
  static std::string refusal(SSL *ssl, const std::string &host, int error, int result) {
    const long verified = SSL_get_verify_result(ssl);
    if (verified == X509_V_ERR_HOSTNAME_MISMATCH || verified == X509_V_ERR_IP_ADDRESS_MISMATCH)
      return "TLS: Redis's certificate was refused: it is not for " + host;
    if (verified != X509_V_OK) {
      std::string why = X509_verify_cert_error_string(verified);
      if (verified == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY ||
          verified == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN ||
          verified == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT)
        why += " (no CA that is trusted here signed it)";
      ERR_clear_error();
      return "TLS: Redis's certificate was refused: " + why;
    }
    // With nothing queued, a result of 0 means that the peer closed the stream; otherwise errno
    // holds the system's reason.
    if (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)
      return result == 0 ? "TLS: Redis closed the connection during the handshake (does it "
                           "serve TLS on this port?)"
                         : std::string("TLS: ") + std::strerror(errno);
    return "TLS handshake failed: " + openSslError("no reason given");
  }

  std::unique_ptr<SSL_CTX, ContextFree> context_;
};

} // namespace

std::unique_ptr<TlsContext> TlsContext::make(const TlsOptions &options, std::string &why) {
  // OpenSSL words a file it cannot open by its error code; the system says it better.
  for (const std::string *file : {&options.ca, &options.cert, &options.key}) {
    if (file->empty())
      continue;
    if (std::FILE *opened = std::fopen(file->c_str(), "r")) {
      std::fclose(opened);
      continue;
    }
    why = "TLS: cannot read " + *file + ": " + std::strerror(errno);
    return nullptr;
  }
  ERR_clear_error();
  std::unique_ptr<SSL_CTX, ContextFree> context(SSL_CTX_new(TLS_client_method()));
  if (!context) {
    why = "TLS: " + openSslError("cannot set up");
    return nullptr;
  }
  // TLS_client_method negotiates the version, so this floor is what rules out TLS 1.0 and 1.1.
  SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
  // Makes a failed chain, name or address check end the handshake; without it a client carries on
  // regardless of the result.
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
  // The connection sends from a buffer that may have moved since a write that would block.
  SSL_CTX_set_mode(context.get(),
                   SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // A given CA file replaces the system's CAs, it does not add to them.
  if (options.ca.empty()
          ? SSL_CTX_set_default_verify_paths(context.get()) != 1
          : SSL_CTX_load_verify_locations(context.get(), options.ca.c_str(), nullptr) != 1) {
    why = options.ca.empty() ? "TLS: the system's CAs cannot be read: " + openSslError("")
                             : "TLS: cannot use the CA file " + options.ca + ": " +
                                   openSslError("no certificate in it");
    return nullptr;
  }
  if (!options.cert.empty()) {
    // Without a key file the key is looked for in the certificate's file, as one PEM file can hold
    // both.
    const std::string &key = options.key.empty() ? options.cert : options.key;
    if (SSL_CTX_use_certificate_chain_file(context.get(), options.cert.c_str()) != 1) {
      why = "TLS: cannot use the certificate " + options.cert + ": " + openSslError("");
      return nullptr;
    }
    // The certificate is loaded first, so that the key can be compared with it.
    if (SSL_CTX_use_PrivateKey_file(context.get(), key.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(context.get()) != 1) {
      why = "TLS: cannot use the key " + key + ": " + openSslError("it is not the certificate's");
      return nullptr;
    }
  } else if (!options.key.empty()) {
    why = "TLS: a key without a certificate (--tls-cert)";
    return nullptr;
  }
  return std::make_unique<OpenSslContext>(std::move(context));
}

} // namespace bridge
