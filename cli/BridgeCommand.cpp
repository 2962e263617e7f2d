// bridge: one more participant of the map that mirrors it to Redis, so that the same map spans
// machines, from Windows and POSIX machines alike.
#include "cli/Command.h"
#include "cli/ToolParticipant.h"

#include "bridge/Bridge.h"
#include "bridge/Connection.h"
#include "bridge/Sentinel.h"
#include "bridge/Tls.h"
#include "platform/Console.h"

#include <cstdio>

namespace cli {
namespace {

// The TLS settings of the command line, read and checked before the map is joined; null for
// plain RESP.
std::shared_ptr<const bridge::TlsContext> tlsOf(const Invocation &invocation,
                                                const bridge::Address &address) {
  bridge::TlsOptions options;
  options.on = invocation.has("tls");
  options.ca = invocation.value("tls-ca").value_or("");
  options.cert = invocation.value("tls-cert").value_or("");
  options.key = invocation.value("tls-key").value_or("");
  if (!options.on) {
    // The file options are refused rather than ignored: dropping them would leave a user who
    // forgot --tls speaking plain RESP without knowing it.
    if (!options.ca.empty() || !options.cert.empty() || !options.key.empty())
      throw UsageError("--tls-ca, --tls-cert and --tls-key go with --tls");
    return nullptr;
  }
  if (address.isUnix())
    throw UsageError("--tls needs HOST:PORT: the certificate is checked against the host's name");
  std::string why;
  // A null context means failure, with the reason in `why`. It ends as Failure (exit status 1),
  // not UsageError, so no usage line follows a fault in the TLS settings themselves.
  std::shared_ptr<const bridge::TlsContext> context = bridge::TlsContext::make(options, why);
  if (!context)
    throw Failure(why);
  return context;
}

// The options are all checked before the join, so a command line that is refused changes nothing
// in the map.
int runBridge(const Invocation &invocation) {
  // arguments[0] exists because parseCommandLine enforces the minimum of one argument set in
  // kBridge.
  const std::string &mapName = checkedMapName(invocation.arguments[0]);
  const std::optional<std::string> redis = invocation.value("redis");
  const std::optional<std::string> sentinel = invocation.value("sentinel");
  const std::optional<std::string> master = invocation.value("master");
  if (redis && sentinel)
    throw UsageError("--redis and --sentinel exclude each other: give one");
  if (!redis && !sentinel)
    throw UsageError("--redis ADDRESS is needed (or --sentinel LIST --master NAME)");
  // Exactly one of --redis and --sentinel is set by now, so a mismatch is either --sentinel
  // without a name or --redis with a stray --master.
  if (sentinel.has_value() != master.has_value())
    throw UsageError(sentinel ? "--sentinel needs --master NAME" : "--master goes with --sentinel");
  std::string error;
  std::vector<bridge::Address> addresses;
  // Text that does not parse leaves `addresses` empty and the reason in `error`, so one test below
  // serves both forms. Past that test front() is valid.
  if (sentinel)
    addresses = bridge::parseSentinels(*sentinel, error);
  else if (std::optional<bridge::Address> one = bridge::Address::parse(*redis, error))
    addresses.push_back(*one);
  if (addresses.empty())
    throw UsageError(error);
  for (const bridge::Address &each : addresses)
    if (each.isUnix() && !bridge::Connection::reachesUnixSockets())
      throw UsageError("this build reaches Redis over TCP only: give HOST:PORT");
  std::shared_ptr<const bridge::TlsContext> tls = tlsOf(invocation, addresses.front());
  // This comes before the join, which may wait for the map's mutex: keepWaiting ends that wait on
  // a stop request only if such requests are already being caught.
  platform::catchStopRequests();
  ToolParticipant participant(mapName);
  // Without --create a missing map makes join throw. A bare --create passes 4096, --create=8192
  // passes 8192, and a bad size throws while the map is still unjoined.
  participant.join(invocation.has("create") ? std::optional(createSize(invocation)) : std::nullopt);
  {
    // The initializers are positional and must follow the member order of Options. Either the
    // single address or the sentinel list is filled, and the other stays empty.
    bridge::Bridge::Options options{sentinel ? bridge::Address{} : addresses.front(),
                                    bridge::Credentials::fromEnvironment(),
                                    [](const std::string &line) {
                                      std::fprintf(stderr, "quendar: bridge: %s\n", line.c_str());
                                      std::fflush(stderr);
                                    },
                                    std::move(tls),
                                    sentinel ? addresses : std::vector<bridge::Address>{},
                                    master.value_or(std::string())};
    // The enclosing block destroys the mirror before leave() below, so it never outlives the
    // joined map it works on.
    bridge::Bridge mirror(participant.map(), std::move(options));
    // A reload that gave up on the mutex ends the bridge, as any other wait that gave up does.
    mirror.run([&] { return platform::stopRequested() || participant.gaveUp(); });
  }
  // run() ends alike for a stop request and for a lock wait given up; this tells them apart,
  // turning the second into exit status 1. The participant's destructor then does the leaving.
  participant.throwIfGaveUp();
  // Leaving explicitly lets a failure reach the caller, whereas the destructor would swallow it.
  participant.leave();
  return 0;
}

// The names must match the strings that tlsOf, runBridge and createSize look up. No entry is
// marked needed, because --redis and --sentinel replace each other and runBridge checks the pair.
// An Optional value is taken only after '=': in "--create 8192 MAP" the 8192 counts as an
// argument, and the command fails with too many arguments.
const Option kBridgeOptions[] = {
    {"redis", Option::Value::Required, "--redis ADDRESS",
     "the Redis server: HOST:PORT, [IPV6]:PORT or unix:PATH"},
    {"sentinel", Option::Value::Required, "--sentinel LIST",
     "instead of --redis: the sentinels to ask for the master, HOST:PORT[,...]"},
    {"master", Option::Value::Required, "--master NAME",
     "with --sentinel: the master's name in the sentinels' configuration"},
    {"create", Option::Value::Optional, "--create[=SIZE]",
     "create the map (SIZE bytes, default 4096) when it does not exist"},
    {"tls", Option::Value::None, "--tls",
     "speak TLS to Redis, checking its certificate against the CA and HOST"},
    {"tls-ca", Option::Value::Required, "--tls-ca FILE",
     "the CA certificates to trust (PEM); default: the system's"},
    {"tls-cert", Option::Value::Required, "--tls-cert FILE",
     "this client's certificate (PEM), for a Redis that asks for one (not on Windows)"},
    {"tls-key", Option::Value::Required, "--tls-key FILE",
     "the certificate's private key (PEM), when not in FILE of --tls-cert"},
};

} // namespace

// A const at namespace scope is local to its file by default; `extern` lets the command table
// refer to this one.
extern const Command kBridge{
    "bridge",
    "MAP",
    "mirror the map to Redis, so that it spans machines, until Ctrl+C",
    "Joins the map and mirrors it, variable by variable, to the Redis hash quendar:{MAP}; hears\n"
    "the other machines' bridges on the channel quendar:{MAP}. At start and after every\n"
    "reconnect the map and the hash are reconciled: the hash's values win, except for names\n"
    "changed here while Redis could not be reached or, after a bridge ran here before, while\n"
    "the bridge was down (not on Windows); local variables the hash lacks are put back, each\n"
    "only where no machine set it since.\n"
    "A lost Redis never stops the local map: the bridge retries (every 250 ms while nothing\n"
    "answers, at most 5 s apart after a refusal) and says so on standard error. The password\n"
    "(and the user, for a Redis ACL) come only from QUENDAR_REDIS_PASSWORD and\n"
    "QUENDAR_REDIS_USER. With --sentinel the bridge asks the sentinels for the master before\n"
    "each connect and moves to the new one after a failover.\n"
    "Across a network you do not trust, give --tls (on Windows without a client certificate).\n"
    "Ends on SIGINT or SIGTERM (on Windows Ctrl+C or Ctrl+Break) and leaves the map.\n",
    1,
    1,
    kBridgeOptions,
    runBridge};

} // namespace cli
