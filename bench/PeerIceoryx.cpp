// I: iceoryx publish/subscribe. Each process registers with the run's iox-roudi under a name of
// its own; the publisher loans a chunk, copies the text in and publishes it; the subscriber sleeps
// in a WaitSet until its queue has data.
#include "bench/Peers.h"

#include "iceoryx_posh/mepoo/chunk_header.hpp"
#include "iceoryx_posh/popo/untyped_publisher.hpp"
#include "iceoryx_posh/popo/untyped_subscriber.hpp"
#include "iceoryx_posh/popo/wait_set.hpp"
#include "iceoryx_posh/runtime/posh_runtime.hpp"

#include <cstring>
#include <unistd.h>

namespace bench {

namespace {

// Both factories call this before they construct a channel, because iceoryx publishers and
// subscribers get their ports from the runtime already in their constructors. The pid keeps the
// names of processes running side by side apart.
void initRuntime() {
  const std::string name = "quendar-bench-" + std::to_string(getpid());
  iox::runtime::PoshRuntime::initRuntime(iox::RuntimeName_t(iox::cxx::TruncateToCapacity, name));
}

// Writer and reader are matched by these three strings, so both sides must pass the same channel.
// It is cut to the capacity of IdString_t: two channels that differ only beyond it would be one
// service.
iox::capro::ServiceDescription service(const std::string &channel) {
  return {"quendar-bench", iox::capro::IdString_t(iox::cxx::TruncateToCapacity, channel), "text"};
}

class IceoryxWriter : public PeerWriter {
public:
  explicit IceoryxWriter(const std::string &channel) : publisher_(service(channel)) {}
  bool send(const std::string &text) override {
    bool sent = false;
    // The lambda runs only when a chunk was loaned; otherwise `sent` stays false, which is how a
    // refusal reaches the caller.
    publisher_.loan(static_cast<std::uint32_t>(text.size())).and_then([&](void *payload) {
      std::memcpy(payload, text.data(), text.size());
      publisher_.publish(payload);
      sent = true;
    });
    return sent;
  }

private:
  iox::popo::UntypedPublisher publisher_;
};

class IceoryxReader : public PeerReader {
public:
  explicit IceoryxReader(const std::string &channel) : subscriber_(service(channel)) {
    // HAS_DATA is a state, not an event: a message that arrives between the failed take and the
    // wait still ends the wait.
    waitSet_.attachState(subscriber_, iox::popo::SubscriberState::HAS_DATA).or_else([](auto) {
      throw std::runtime_error("cannot attach the subscriber to a WaitSet");
    });
  }
  bool receive(int timeoutMs, std::string &text) override {
    if (take(text))
      return true;
    if (timeoutMs == 0)
      return false;
    waitSet_.timedWait(iox::units::Duration::fromMilliseconds(timeoutMs));
    // The wait's result is not needed: after a timeout this finds the queue empty and returns
    // false.
    return take(text);
  }

private:
  bool take(std::string &text) {
    bool taken = false;
    subscriber_.take().and_then([&](const void *payload) {
      // The payload has no terminator; its length comes from the chunk header.
      const auto *header = iox::mepoo::ChunkHeader::fromUserPayload(payload);
      text.assign(static_cast<const char *>(payload), header->userPayloadSize());
      // The chunk goes back after the copy; `payload` must not be used past this point.
      subscriber_.release(payload);
      taken = true;
    });
    return taken;
  }

  iox::popo::UntypedSubscriber subscriber_;
  iox::popo::WaitSet<> waitSet_; // detached before the subscriber goes
};

} // namespace

std::unique_ptr<PeerWriter> makeIceoryxWriter(const std::string &channel) {
  initRuntime();
  return std::make_unique<IceoryxWriter>(channel);
}

std::unique_ptr<PeerReader> makeIceoryxReader(const std::string &channel) {
  initRuntime();
  return std::make_unique<IceoryxReader>(channel);
}

} // namespace bench
