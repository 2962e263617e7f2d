// The bridge on the map's thread: one loop waits for the map's messages and for Redis's sockets at
// once; the map's changes go to the mirror, and what Redis says comes back to it.
#include "bridge/Bridge.h"

#include "bridge/AgreedFile.h"
#include "bridge/Mirror.h"
#include "bridge/RedisLink.h"
#include "platform/Error.h"
#include "platform/MessageLoop.h"
#include "sharemap/MapFormat.h"
#include "sharemap/RkShareMap.h"

#include <algorithm>
#include <cstdio>
#include <random>

namespace bridge {
namespace {

constexpr std::chrono::milliseconds kDrainAtExit{1000};
// The longest the loop sleeps: how late a stop request may be seen.
constexpr int kLongestWaitMs = 200;

// The Redis the map is mirrored to, as the bridge's lines name it.
std::string targetOf(const Bridge::Options &options) {
  return options.sentinels.empty() ? "Redis at " + options.redis.text()
                                   : "Redis " + sentinelText(options.sentinels, options.master);
}

std::string newOrigin() {
  std::random_device random;
  // Two 32-bit draws fill the 64 bits; their 16 hex digits and the terminator fit the buffer.
  const std::uint64_t value = (std::uint64_t{random()} << 32) ^ random();
  char text[24];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

class MapSide final : public LocalSide {
public:
  MapSide(TRkShareMap &map, const std::function<void(const std::string &)> &log)
      : map_(map), log_(log) {}

  Variables variables() override {
    Variables variables;
    const vcl::TStringList &lines = map_.MapStrings();
    for (int i = 0; i < lines.Count(); ++i)
      if (const std::string_view line = lines.Strings(i); sharemap::isVariableLine(line))
        variables.emplace(sharemap::nameOf(line), sharemap::valueOf(line));
    return variables;
  }
  void apply(const Assignments &changes) override {
    Assignments fit;
    fit.reserve(changes.size());
    for (const auto &[name, value] : changes)
      if (const std::string why = refusal(name, value); !why.empty())
        log_("skipped " + shown(name) + " from Redis: " + why);
      else
        fit.emplace_back(name, value);
    if (fit.empty() || write(fit, fit.size() > 1))
      return;
    // Together they do not fit: each on its own, so that those that fit are made.
    for (const auto &change : fit)
      write({change}, false);
  }
  std::string value(const std::string &name) override { return map_.GetValue(name); }

private:
  static std::string shown(const std::string &name) {
    return name.empty() ? "a field with an empty name" : "'" + printable(name) + "'";
  }
  // Why the map cannot hold the variable; empty when it can.
  static std::string refusal(const std::string &name, const std::string &value) {
    // The map's text ends at its first NUL: such a name or value would be cut, or cut off the
    // variables after it.
    if (name.empty())
      return "the map has no variable without a name";
    if (name.find('\0') != std::string::npos)
      return "a NUL byte in the name";
    if (value.find('\0') != std::string::npos)
      return "a NUL byte in the value";
    try {
      sharemap::checkVariable(name, value);
    } catch (const vcl::Exception &error) {
      return error.Message;
    }
    return {};
  }
  // One write of the changes, all or nothing; a failure is reported unless `quiet`.
  bool write(const Assignments &changes, bool quiet) {
    try {
      map_.SetValues(changes);
      return true;
    } catch (const sharemap::TooLarge &error) {
      if (!quiet)
        log_("skipped " + shown(changes[0].first) + " from Redis: the map would need " +
             std::to_string(error.needed()) + " bytes, and holds " +
             std::to_string(error.capacity()));
    } catch (const vcl::Exception &error) {
      if (!quiet)
        log_("skipped " + shown(changes[0].first) + " from Redis: " + error.Message);
    }
    return false;
  }

  TRkShareMap &map_;
  // Refers to the function inside State's options, which therefore has to outlive this object.
  const std::function<void(const std::string &)> &log_;
};

class LinkSide final : public RemoteSide {
public:
  void send(Change change) override { link->send(std::move(change)); }
  // Null until Bridge's constructor sets it; send() does not check, so no change may be sent
  // earlier.
  RedisLink *link = nullptr;
};

} // namespace

struct Bridge::State {
  State(TRkShareMap &given, Options settings)
      : map(given), options(std::move(settings)), local(map, options.log) {}

  TRkShareMap &map;
  Options options;
  std::string origin = newOrigin();
  MapSide local;
  LinkSide remote;
  Mirror mirror{local, remote, origin};
  AgreedFile agreed{platform::namedObjectsDirectory(), map.MapName(), targetOf(options),
                    options.log};
  std::unique_ptr<RedisLink> link;
  std::function<bool()> stop; // run()'s, while it runs
  bool lost = false, reset = false;

  void takeEvents();
  // The map's participants but the bridge itself, as the participant list spells them.
  std::vector<std::string> otherParticipants() const {
    std::vector<std::string> others;
    const std::string own = sharemap::participantEntry(map.OwnerWindow());
    const vcl::TStringList &entries = map.AppList();
    for (int i = 0; i < entries.Count(); ++i)
      if (entries.Strings(i) != own)
        others.emplace_back(entries.Strings(i));
    return others;
  }
};

Bridge::Bridge(TRkShareMap &map, Options options)
    : state_(std::make_unique<State>(map, std::move(options))) {
  State &s = *state_;
  s.link = std::make_unique<RedisLink>(RedisLink::Settings{
      s.options.redis, s.options.credentials, map.MapName(), s.origin,
      [&s] { return s.stop && s.stop(); }, s.options.tls, s.options.sentinels, s.options.master});
  s.remote.link = s.link.get();
  // A bridge that ran on this map before hands on what it last agreed on with Redis. The same
  // map, not one made anew since with the same name, still has one of its participants then.
  const std::optional<Variables> known = s.agreed.load();
  const std::vector<std::string> now = s.otherParticipants();
  if (known && std::any_of(now.begin(), now.end(), [&](const std::string &entry) {
        const std::vector<std::string> &then = s.agreed.participants();
        return std::find(then.begin(), then.end(), entry) != then.end();
      }))
    s.mirror.resume(*known);
  s.agreed.setParticipants(now);
  s.mirror.recordTo(&s.agreed);
  s.map.OnChange = [&s](vcl::TObject *) { s.mirror.localChanged(); };
  s.map.OnAppListChange = [&s](vcl::TObject *) { s.agreed.setParticipants(s.otherParticipants()); };
}

Bridge::~Bridge() {
  State &s = *state_;
  s.map.OnChange = nullptr;
  s.map.OnAppListChange = nullptr;
  s.link->drain(kDrainAtExit);
}

const std::string &Bridge::origin() const { return state_->origin; }

void Bridge::run(const std::function<bool()> &stop) {
  State &s = *state_;
  s.stop = stop;
  std::vector<int> sockets;
  // Redis first: a wake-up for its socket then reaches the map without a detour. Then the map's
  // reloads, whose changes are sent at once.
  platform::runMessageLoop(
      [&] {
        s.link->pump(); // connects when due, takes in what Redis sent
        s.takeEvents();
        return stop();
      },
      [&] {
        sockets = s.link->descriptors();
        const int linkWait = s.link->timeoutMs();
        return platform::LoopWait{
            nullptr, sockets, linkWait < 0 ? kLongestWaitMs : std::min(linkWait, kLongestWaitMs)};
      });
  s.stop = nullptr;
}

void Bridge::State::takeEvents() {
  const std::string where = targetOf(options);
  for (LinkEvent &event : link->take()) {
    switch (event.kind) {
    case LinkEvent::Kind::Written:
      mirror.written(event.name, event.number);
      break;
    case LinkEvent::Kind::Heard:
      if (std::optional<Published> message = parsePublished(event.text))
        mirror.heard(*message);
      else
        options.log("ignored a message on " + hashKey(map.MapName()) +
                    " that is not in the bridge's format");
      break;
    case LinkEvent::Kind::Snapshot: {
      const bool first = !mirror.reconciled();
      mirror.reconcile(event.number, event.hash);
      if (first)
        options.log("map " + map.MapName() + " in step with " + where);
      else if (lost)
        options.log(where + " is back; map " + map.MapName() + " in step again");
      else if (reset)
        options.log("map " + map.MapName() + " in step again with " + where);
      lost = reset = false;
      break;
    }
    case LinkEvent::Kind::Lost:
      lost = true;
      if (stop && stop())
        break; // a wait that the stop itself ended: no outage to tell of
      if (event.lasted.count() > 0)
        options.log("cannot reach " + where + " for " + std::to_string(event.lasted.count()) +
                    " s (" + event.text + "); local work goes on, retrying");
      else
        options.log((mirror.reconciled() ? "lost " : "cannot reach ") + where + " (" + event.text +
                    "); local work goes on, retrying");
      break;
    case LinkEvent::Kind::Reset:
      reset = true;
      options.log(where + " lost its data (" + event.text + "); reconciling map " + map.MapName() +
                  " with it again");
      break;
    }
  }
}

} // namespace bridge
