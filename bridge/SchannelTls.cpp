// TLS with Schannel (SSPI) over the bridge's non-blocking Winsock socket. Schannel checks nothing
// itself here (manual validation): the chain is built with the CAs of --tls-ca beside the
// server's own certificates, its root must be one of those CAs (or, without --tls-ca, one the
// system trusts), and the SSL policy checks the host name. TLS 1.2, which needs no
// renegotiation handling for post-handshake messages. No client certificate: a PEM key cannot
// be handed to Schannel without a key store.
#include "bridge/Tls.h"
#include "bridge/WindowsApi.h"
#include "platform/Error.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

namespace bridge {
namespace {

// SECURITY_FLAG_IGNORE_UNKNOWN_CA of <wininet.h>: the root was checked against --tls-ca above.
constexpr DWORD kIgnoreUnknownCa = 0x00000100;

std::string statusText(SECURITY_STATUS status) {
  return platform::systemMessage(static_cast<int>(status));
}

// A unique_ptr skips its deleter when it holds null, so an empty Store is valid and stands for "no
// CAs given". Flag 0 gives up this handle only: certificates still referenced elsewhere keep the
// store's memory until they are freed.
struct StoreClose {
  void operator()(void *store) const { CertCloseStore(static_cast<HCERTSTORE>(store), 0); }
};
using Store = std::unique_ptr<void, StoreClose>;

// Bytes pass through three buffers: what the plain socket delivers collects in raw_,
// DecryptMessage moves it to opened_, and receive() hands it out from there; outgoing records wait
// in sealed_ until the socket takes them. start() must have succeeded before send() or receive(),
// since it makes the context and fills sizes_.
class SchannelSocket final : public Socket {
public:
  // Takes over the credentials handle as well as the socket: the destructor frees it, so the
  // caller must not.
  SchannelSocket(std::unique_ptr<Socket> plain, CredHandle credentials)
      : plain_(std::move(plain)), credentials_(credentials) {}
  ~SchannelSocket() override {
    // If the first handshake step failed there is no context to delete. The credentials exist in
    // either case, and go after the context that was made from them.
    if (haveContext_)
      DeleteSecurityContext(&context_);
    FreeCredentialsHandle(&credentials_);
  }

  // The handshake, then the check of the certificate.
  bool start(const std::string &host, HCERTSTORE cas, int timeoutMs, const Stop &stop,
             std::string &why) {
    // One deadline for the whole handshake: every send and receive below gets what is left of it,
    // so that many small steps cannot add up to more than timeoutMs.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // ALLOCATE_MEMORY makes Schannel allocate the output token, which is why each one is released
    // with FreeContextBuffer. MANUAL_CRED_VALIDATION leaves the certificate to verify().
    const ULONG wanted = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                         ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_MANUAL_CRED_VALIDATION;
    // The API takes a non-const pointer, hence the copy.
    std::string name = host;
    SECURITY_STATUS status = SEC_I_CONTINUE_NEEDED;
    bool first = true;
    for (;;) {
      // Schannel reads the token from the first buffer and uses the empty second one to report
      // bytes it did not need. On the first call raw_ is empty and no input is passed at all,
      // because the client speaks first.
      SecBuffer in[2] = {{static_cast<ULONG>(raw_.size()), SECBUFFER_TOKEN, raw_.data()},
                         {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc inDesc{SECBUFFER_VERSION, 2, in};
      SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
      SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &out};
      ULONG got = 0;
      status = InitializeSecurityContextA(&credentials_, first ? nullptr : &context_, name.data(),
                                          wanted, 0, 0, first ? nullptr : &inDesc, 0,
                                          first ? &context_ : nullptr, &outDesc, &got, nullptr);
      // Only the first call creates the context; later ones continue it in place, so its existence
      // is settled here once.
      if (first)
        haveContext_ = status == SEC_I_CONTINUE_NEEDED || status == SEC_E_OK;
      first = false;
      // Sent before the status is looked at: the step that ends the handshake may still carry
      // bytes the server needs.
      if (out.pvBuffer) {
        const std::string token(static_cast<const char *>(out.pvBuffer), out.cbBuffer);
        FreeContextBuffer(out.pvBuffer);
        if (!sendAll(token, end, stop, why))
          return false;
      }
      // The server's message is cut short. raw_ stays as it is and grows, because the next call
      // must see the message from its beginning.
      if (status == SEC_E_INCOMPLETE_MESSAGE) {
        if (!receiveMore(end, stop, why))
          return false;
        continue;
      }
      if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED) {
        why = "TLS handshake failed: " + statusText(status);
        return false;
      }
      // What the server sent beyond this step stays for the next one (or for the data).
      if (in[1].BufferType == SECBUFFER_EXTRA && in[1].cbBuffer > 0)
        raw_.erase(0, raw_.size() - in[1].cbBuffer);
      else
        raw_.clear();
      // Bytes left in raw_ at this point are already application data, and receive() decrypts them
      // first.
      if (status == SEC_E_OK)
        break;
      // With bytes left over from the last step, the next one runs on them at once; waiting for
      // the socket here could wait for something that has already arrived.
      if (raw_.empty() && !receiveMore(end, stop, why))
        return false;
    }
    // send() needs these sizes to lay out a record: the room before and after the data, and the
    // most data one record may hold.
    if (QueryContextAttributesA(&context_, SECPKG_ATTR_STREAM_SIZES, &sizes_) != SEC_E_OK) {
      why = "TLS: Schannel gives no stream sizes";
      return false;
    }
    // Runs before start() reports success, so no application data is sent to a server whose
    // certificate was refused.
    return verify(host, cas, why);
  }

  Io send(std::string_view bytes, std::size_t &sent) override {
    sent = 0;
    // Records must leave in the order they were encrypted, so an older remainder goes first. While
    // it is blocked nothing new is accepted and `sent` stays 0. An empty `bytes` makes the call a
    // plain flush.
    if (const Io io = flushSealed(); io != Io::Done)
      return io;
    if (bytes.empty())
      return Io::Done;
    // At most one record per call. With a maximum of 16384, a call with 40000 bytes reports 16384
    // sent and leaves the other 23616 to the caller's next calls.
    const std::size_t length = std::min<std::size_t>(bytes.size(), sizes_.cbMaximumMessage);
    // EncryptMessage works in place, so header, data and trailer are laid out side by side in one
    // string.
    std::string record(sizes_.cbHeader + length + sizes_.cbTrailer, '\0');
    std::memcpy(&record[sizes_.cbHeader], bytes.data(), length);
    SecBuffer parts[4] = {
        {sizes_.cbHeader, SECBUFFER_STREAM_HEADER, &record[0]},
        {static_cast<ULONG>(length), SECBUFFER_DATA, &record[sizes_.cbHeader]},
        {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, &record[sizes_.cbHeader + length]},
        {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc{SECBUFFER_VERSION, 4, parts};
    const SECURITY_STATUS status = EncryptMessage(&context_, 0, &desc, 0);
    if (status != SEC_E_OK) {
      error_ = "TLS: " + statusText(status);
      return Io::Failed;
    }
    // The trailer may turn out shorter than the room kept for it, so the lengths Schannel wrote
    // back count, not record.size().
    sealed_.append(record, 0, parts[0].cbBuffer + parts[1].cbBuffer + parts[2].cbBuffer);
    sent = length;
    const Io io = flushSealed();
    // The data is encrypted and kept in sealed_, so it counts as sent even if the socket took none
    // of it. Reporting WouldBlock would invite the caller to pass the same bytes again, and they
    // would go out twice.
    return io == Io::WouldBlock ? Io::Done : io;
  }
  // True while bytes already reported as sent still wait here; another send(), even an empty one,
  // moves them on.
  bool pending() const override { return !sealed_.empty(); }

  Io receive(char *buffer, std::size_t size, std::size_t &got) override {
    got = 0;
    // A loop, because a record can decrypt to no data at all, and because one read may bring only
    // part of a record.
    while (opened_.empty()) {
      if (!raw_.empty()) {
        SecBuffer parts[4] = {{static_cast<ULONG>(raw_.size()), SECBUFFER_DATA, raw_.data()},
                              {0, SECBUFFER_EMPTY, nullptr},
                              {0, SECBUFFER_EMPTY, nullptr},
                              {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc desc{SECBUFFER_VERSION, 4, parts};
        const SECURITY_STATUS status = DecryptMessage(&context_, &desc, 0, nullptr);
        // The server ended the TLS session in the regular way, which counts as the end of the
        // stream.
        if (status == SEC_I_CONTEXT_EXPIRED)
          return Io::Closed;
        if (status == SEC_E_OK) {
          // The parts point into raw_, which was decrypted in place, so the surplus is copied out
          // before raw_ is replaced. It is the start of the next record.
          std::string extra;
          for (const SecBuffer &part : parts) {
            if (part.BufferType == SECBUFFER_DATA)
              opened_.append(static_cast<const char *>(part.pvBuffer), part.cbBuffer);
            if (part.BufferType == SECBUFFER_EXTRA)
              extra.assign(static_cast<const char *>(part.pvBuffer), part.cbBuffer);
          }
          raw_ = std::move(extra);
          continue;
        }
        // An incomplete record is left untouched in raw_ and the read below adds to it. Any other
        // status, a request to renegotiate included, ends the connection.
        if (status != SEC_E_INCOMPLETE_MESSAGE) {
          error_ = "TLS: " + statusText(status);
          return Io::Failed;
        }
      }
      char chunk[16384];
      std::size_t taken = 0;
      const Io io = plain_->receive(chunk, sizeof chunk, taken);
      if (io != Io::Done) {
        if (io == Io::Failed)
          error_ = plain_->error();
        return io;
      }
      raw_.append(chunk, taken);
    }
    // What does not fit into `buffer` stays in opened_ and is handed out by the next call without
    // touching the socket.
    got = std::min(size, opened_.size());
    std::memcpy(buffer, opened_.data(), got);
    opened_.erase(0, got);
    return Io::Done;
  }
  bool wait(bool forWriting, int timeoutMs) override {
    // Data already taken off the socket no longer makes it readable, so waiting on it could sleep
    // while a reply is at hand. Part of a record does not count, as it needs more from the socket.
    if (!forWriting && (!opened_.empty() || wholeRecord()))
      return true;
    return plain_->wait(forWriting, timeoutMs);
  }
  // Shows only what the socket itself holds: whoever waits on it directly should first call
  // receive() until it returns WouldBlock.
  int descriptor() const override { return plain_->descriptor(); }
  std::string error() const override { return error_; }

private:
  // Whether what was received holds a whole TLS record (a 5-byte header with its length), which
  // a read would decrypt without the socket.
  bool wholeRecord() const {
    if (raw_.size() < 5)
      return false;
    // The length is in bytes 3 and 4, high byte first: 0x01 0x02 means 258, so the record is whole
    // once raw_ holds 263 bytes. The casts keep bytes above 0x7F from turning negative.
    const auto length = static_cast<std::size_t>(static_cast<unsigned char>(raw_[3]) << 8 |
                                                 static_cast<unsigned char>(raw_[4]));
    return raw_.size() >= 5 + length;
  }

  Io flushSealed() {
    while (!sealed_.empty()) {
      std::size_t sent = 0;
      const Io io = plain_->send(sealed_, sent);
      // Also on WouldBlock or failure, whatever part the socket took is removed, so nothing is
      // sent twice.
      sealed_.erase(0, sent);
      if (io == Io::Failed)
        error_ = plain_->error();
      if (io != Io::Done)
        return io;
    }
    return Io::Done;
  }

  static int left(std::chrono::steady_clock::time_point end) {
    // Rounded up, so that 0.3 ms left is a wait of 1 ms and not a busy loop of zero waits; a
    // deadline that has passed gives 0.
    return static_cast<int>(std::max<long long>(
        0, std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
               .count()));
  }

  // For handshake tokens only: they go to the plain socket as they are, past sealed_, and the call
  // waits until all are out, the deadline passes or `stop` says so.
  bool sendAll(std::string_view bytes, std::chrono::steady_clock::time_point end, const Stop &stop,
               std::string &why) {
    while (!bytes.empty()) {
      std::size_t sent = 0;
      const Io io = plain_->send(bytes, sent);
      bytes.remove_prefix(sent);
      bool stopped = false;
      if (io == Io::Done ||
          (io == Io::WouldBlock && waitFor(*plain_, true, left(end), stop, stopped)))
        continue;
      why = io == Io::Failed ? plain_->error()
            : stopped        ? "stopped during the TLS handshake"
                             : "no TLS handshake with Redis in time";
      return false;
    }
    return true;
  }

  // Returns after one successful read, which need not complete a message; start() asks Schannel
  // again and comes back if it was too little.
  bool receiveMore(std::chrono::steady_clock::time_point end, const Stop &stop, std::string &why) {
    for (;;) {
      char chunk[16384];
      std::size_t taken = 0;
      const Io io = plain_->receive(chunk, sizeof chunk, taken);
      if (io == Io::Done) {
        raw_.append(chunk, taken);
        return true;
      }
      bool stopped = false;
      if (io == Io::WouldBlock && waitFor(*plain_, false, left(end), stop, stopped))
        continue;
      why = io == Io::Failed   ? plain_->error()
            : io == Io::Closed ? "TLS: Redis closed the connection during the handshake (does "
                                 "it serve TLS on this port?)"
            : stopped          ? "stopped during the TLS handshake"
                      : "no TLS handshake with Redis within " + std::to_string(kTlsSeconds) +
                            " s (does it serve TLS on this port?)";
      return false;
    }
  }

  bool verify(const std::string &host, HCERTSTORE cas, std::string &why) {
    PCCERT_CONTEXT server = nullptr;
    if (QueryContextAttributesA(&context_, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &server) != SEC_E_OK ||
        !server) {
      why = "TLS: Redis sent no certificate";
      return false;
    }
    std::unique_ptr<const CERT_CONTEXT, decltype(&CertFreeCertificateContext)> held(
        server, &CertFreeCertificateContext);
    // A collection lets the chain search look through the server's own certificates and the CAs at
    // once without copying either. Being in it helps to find an issuer but does not make it
    // trusted.
    Store extra(CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
    CertAddStoreToCollection(static_cast<HCERTSTORE>(extra.get()), server->hCertStore, 0, 0);
    if (cas)
      CertAddStoreToCollection(static_cast<HCERTSTORE>(extra.get()), cas, 0, 0);
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (!CertGetCertificateChain(nullptr, server, nullptr, static_cast<HCERTSTORE>(extra.get()),
                                 &para, 0, nullptr, &chain) ||
        !chain) {
      why = "TLS: Redis's certificate was refused: no chain could be built for it";
      return false;
    }
    std::unique_ptr<const CERT_CHAIN_CONTEXT, decltype(&CertFreeCertificateChain)> chainHeld(
        chain, &CertFreeCertificateChain);
    // No revocation is asked for: its status is unknown by design.
    DWORD errors = chain->TrustStatus.dwErrorStatus &
                   ~static_cast<DWORD>(CERT_TRUST_REVOCATION_STATUS_UNKNOWN |
                                       CERT_TRUST_IS_OFFLINE_REVOCATION);
    bool ourRoot = false;
    if (cas && chain->cChain > 0 && chain->rgpChain[0]->cElement > 0) {
      const CERT_SIMPLE_CHAIN *simple = chain->rgpChain[0];
      // The last element is where the chain ended. If that is not a self-signed root, the
      // partial-chain bit stays set and the certificate is refused below, even when this element
      // is found in `cas`.
      PCCERT_CONTEXT root = simple->rgpElement[simple->cElement - 1]->pCertContext;
      PCCERT_CONTEXT found =
          CertFindCertificateInStore(cas, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, root, nullptr);
      ourRoot = found != nullptr;
      if (found)
        CertFreeCertificateContext(found);
      // A root of --tls-ca is trusted here, though the system does not know it.
      if (ourRoot)
        errors &= ~static_cast<DWORD>(CERT_TRUST_IS_UNTRUSTED_ROOT);
    }
    // Tested before trust, so a certificate that is both expired and from an unknown CA is
    // reported as expired.
    if (errors & CERT_TRUST_IS_NOT_TIME_VALID) {
      why = "TLS: Redis's certificate was refused: certificate has expired (or is not valid yet)";
      return false;
    }
    // With --tls-ca its CAs alone are trusted, as on every system.
    if ((errors & (CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN)) ||
        (cas && !ourRoot)) {
      why = "TLS: Redis's certificate was refused: no CA that is trusted here signed it";
      return false;
    }
    // Whatever else the chain was marked with, such as a bad signature, refuses it too; the bits
    // are printed as one decimal number.
    if (errors) {
      why = "TLS: Redis's certificate was refused (chain status " + std::to_string(errors) + ")";
      return false;
    }
    std::wstring wide(host.begin(), host.end());
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    // The policy would otherwise refuse a root that the system does not know, although it was just
    // found in `cas`. The host name is still checked.
    ssl.fdwChecks = ourRoot ? kIgnoreUnknownCa : 0;
    ssl.pwszServerName = wide.data();
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS result{};
    result.cbSize = sizeof result;
    // The return value tells only whether the check could run; its verdict is in result.dwError.
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &result)) {
      why = "TLS: the certificate's policy could not be checked";
      return false;
    }
    if (result.dwError == static_cast<DWORD>(CERT_E_CN_NO_MATCH)) {
      why = "TLS: Redis's certificate was refused: it is not for " + host;
      return false;
    }
    if (result.dwError != 0) {
      why = "TLS: Redis's certificate was refused: " +
            platform::systemMessage(static_cast<int>(result.dwError));
      return false;
    }
    return true;
  }

  static constexpr int kTlsSeconds = 2;
  std::unique_ptr<Socket> plain_;
  CredHandle credentials_;
  CtxtHandle context_{};
  bool haveContext_ = false;
  SecPkgContext_StreamSizes sizes_{};
  std::string raw_;    // received, not yet decrypted
  std::string opened_; // decrypted, not yet taken
  std::string sealed_; // encrypted, not yet sent
  std::string error_;
};

// Holds the CAs for as long as connections are made; each secure() call gets its own credentials,
// so sockets share nothing but the store, which they only read.
class SchannelContext final : public TlsContext {
public:
  explicit SchannelContext(Store cas) : cas_(std::move(cas)) {}

  std::unique_ptr<Socket> secure(std::unique_ptr<Socket> plain, const std::string &host,
                                 int timeoutMs, const Stop &stop, std::string &why) const override {
    SCHANNEL_CRED settings{};
    settings.dwVersion = SCHANNEL_CRED_VERSION;
    settings.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
    settings.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
    CredHandle credentials;
    TimeStamp expiry;
    char package[] = UNISP_NAME_A;
    const SECURITY_STATUS status =
        AcquireCredentialsHandleA(nullptr, package, SECPKG_CRED_OUTBOUND, nullptr, &settings,
                                  nullptr, nullptr, &credentials, &expiry);
    if (status != SEC_E_OK) {
      why = "TLS: Schannel refused its settings: " + statusText(status);
      return nullptr;
    }
    // From here the socket object owns both the plain connection and the credentials, so a failed
    // start() releases them on return.
    auto secured = std::make_unique<SchannelSocket>(std::move(plain), credentials);
    if (!secured->start(host, static_cast<HCERTSTORE>(cas_.get()), timeoutMs, stop, why))
      return nullptr;
    return secured;
  }

private:
  Store cas_; // null: the system's
};

} // namespace

// Returns null with the reason in `why` if the options cannot be met, so that a bad CA file shows
// here and not at the first connection.
std::unique_ptr<TlsContext> TlsContext::make(const TlsOptions &options, std::string &why) {
  if (!options.cert.empty() || !options.key.empty()) {
    why = "TLS: a client certificate (--tls-cert, --tls-key) is not available in the Windows "
          "build";
    return nullptr;
  }
  if (options.ca.empty())
    return std::make_unique<SchannelContext>(Store());
  std::ifstream file(options.ca, std::ios::binary);
  if (!file) {
    why = "TLS: cannot read " + options.ca + ": " + std::strerror(errno);
    return nullptr;
  }
  std::stringstream text;
  text << file.rdbuf();
  const std::string pem = text.str();
  Store cas(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
  int count = 0;
  const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
  // Text outside the BEGIN and END lines is ignored. `at` moves past each block before it is
  // decoded, so a block that is skipped cannot be found again; a BEGIN without an END stops the
  // search and keeps what was added before it.
  for (std::size_t at = pem.find(begin); at != std::string::npos; at = pem.find(begin, at)) {
    const std::size_t stop = pem.find(end, at);
    if (stop == std::string::npos)
      break;
    const std::string block = pem.substr(at, stop + end.size() - at);
    at = stop + end.size();
    DWORD size = 0;
    // The first call only asks for the decoded size, the second fills `der`.
    if (!CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()),
                              CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr))
      continue;
    std::string der(size, '\0');
    if (!CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()),
                              CRYPT_STRING_BASE64HEADER, reinterpret_cast<BYTE *>(der.data()),
                              &size, nullptr, nullptr))
      continue;
    // Only certificates the store accepted are counted, so a file whose blocks are all unreadable
    // is refused like one without any.
    if (CertAddEncodedCertificateToStore(static_cast<HCERTSTORE>(cas.get()), X509_ASN_ENCODING,
                                         reinterpret_cast<const BYTE *>(der.data()), size,
                                         CERT_STORE_ADD_ALWAYS, nullptr))
      ++count;
  }
  if (count == 0) {
    why = "TLS: cannot use the CA file " + options.ca + ": no certificate in it";
    return nullptr;
  }
  return std::make_unique<SchannelContext>(std::move(cas));
}

} // namespace bridge
