// The build without TLS (Windows, for now): every request for it is refused with one message.
#include "bridge/Tls.h"

namespace bridge {

bool tlsAvailable() { return false; }

std::unique_ptr<TlsContext> TlsContext::make(const TlsOptions &, std::string &why) {
  why = "TLS is not available in this build; reach Redis through a TLS tunnel";
  return nullptr;
}

} // namespace bridge
