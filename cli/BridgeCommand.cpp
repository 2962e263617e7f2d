// bridge: one more participant of the map that mirrors it to Redis, so that the same map spans
// machines, from Windows and POSIX machines alike.
#include "cli/Command.h"
#include "cli/ToolParticipant.h"

#include "bridge/Bridge.h"
#include "bridge/Connection.h"
#include "bridge/Sentinel.h"
#include "platform/Console.h"

#include <cstdio>

namespace cli {
namespace {

int runBridge(const Invocation &invocation) {
  const std::string &mapName = checkedMapName(invocation.arguments[0]);
  const std::optional<std::string> redis = invocation.value("redis");
  const std::optional<std::string> sentinel = invocation.value("sentinel");
  const std::optional<std::string> master = invocation.value("master");
  if (redis && sentinel)
    throw UsageError("--redis and --sentinel exclude each other: give one");
  if (!redis && !sentinel)
    throw UsageError("--redis ADDRESS is needed (or --sentinel LIST --master NAME)");
  if (sentinel.has_value() != master.has_value())
    throw UsageError(sentinel ? "--sentinel needs --master NAME" : "--master goes with --sentinel");
  std::string error;
  std::vector<bridge::Address> addresses;
  if (sentinel)
    addresses = bridge::parseSentinels(*sentinel, error);
  else if (std::optional<bridge::Address> one = bridge::Address::parse(*redis, error))
    addresses.push_back(*one);
  if (addresses.empty())
    throw UsageError(error);
  for (const bridge::Address &each : addresses)
    if (each.isUnix() && !bridge::Connection::reachesUnixSockets())
      throw UsageError("this build reaches Redis over TCP only: give HOST:PORT");
  platform::catchStopRequests();
  ToolParticipant participant(mapName);
  participant.join(invocation.has("create") ? std::optional(createSize(invocation)) : std::nullopt);
  {
    bridge::Bridge::Options options{
        sentinel ? bridge::Address{} : addresses.front(), bridge::Credentials::fromEnvironment(),
        [](const std::string &line) {
          std::fprintf(stderr, "quendar: bridge: %s\n", line.c_str());
          std::fflush(stderr);
        },
        sentinel ? addresses : std::vector<bridge::Address>{}, master.value_or(std::string())};
    bridge::Bridge mirror(participant.map(), std::move(options));
    // A reload that gave up on the mutex ends the bridge, as any other wait that gave up does.
    mirror.run([&] { return platform::stopRequested() || participant.gaveUp(); });
  }
  participant.throwIfGaveUp();
  participant.leave();
  return 0;
}

const Option kBridgeOptions[] = {
    {"redis", Option::Value::Required, "--redis ADDRESS",
     "the Redis server: HOST:PORT, [IPV6]:PORT or unix:PATH"},
    {"sentinel", Option::Value::Required, "--sentinel LIST",
     "instead of --redis: the sentinels to ask for the master, HOST:PORT[,...]"},
    {"master", Option::Value::Required, "--master NAME",
     "with --sentinel: the master's name in the sentinels' configuration"},
    {"create", Option::Value::Optional, "--create[=SIZE]",
     "create the map (SIZE bytes, default 4096) when it does not exist"},
};

} // namespace

extern const Command kBridge{
    "bridge",
    "MAP",
    "mirror the map to Redis, so that it spans machines, until Ctrl+C",
    "Joins the map and mirrors it, variable by variable, to the Redis hash quendar:{MAP}; hears\n"
    "the other machines' bridges on the channel quendar:{MAP}. At start and after every\n"
    "reconnect the map and the hash are reconciled: the hash's values win, except for names\n"
    "changed here while Redis could not be reached or, after a bridge ran here before, while\n"
    "the bridge was down (not on Windows); local variables the hash lacks are sent.\n"
    "A lost Redis never stops the local map: the bridge retries (at most 5 s apart) and says\n"
    "so on standard error. The password (and the user, for a Redis ACL) come only from\n"
    "QUENDAR_REDIS_PASSWORD and QUENDAR_REDIS_USER. With --sentinel the bridge asks the\n"
    "sentinels for the master before each connect and moves to the new one after a failover.\n"
    "The connection is plain RESP: across a network you do not trust, run it through a TLS\n"
    "tunnel (see the README). Ends on SIGINT or SIGTERM (on Windows Ctrl+C or Ctrl+Break)\n"
    "and leaves the map.\n",
    1,
    1,
    kBridgeOptions,
    runBridge};

} // namespace cli
