// Z: ZeroMQ PUB/SUB over ipc:// in the run's directory. The publisher binds, the subscribers
// connect (and reconnect quickly while it is not there yet) and sleep in zmq_poll.
#include "bench/Peers.h"

#include <cerrno>
#include <stdexcept>
#include <zmq.h>

namespace bench {

namespace {

// A context with its socket, closed without lingering.
class Socket {
public:
  // The members are initialised in the order of their declaration, so context_ must stay declared
  // before socket_, which is made from it.
  explicit Socket(int type) : context_(zmq_ctx_new()), socket_(zmq_socket(context_, type)) {
    if (!socket_)
      throw std::runtime_error(std::string("zmq_socket: ") + zmq_strerror(zmq_errno()));
    // With a linger of 0 unsent messages are dropped at close; otherwise zmq_ctx_term could block
    // on them.
    const int linger = 0;
    zmq_setsockopt(socket_, ZMQ_LINGER, &linger, sizeof linger);
  }
  ~Socket() {
    // The socket goes first: zmq_ctx_term waits until the context's sockets are closed.
    zmq_close(socket_);
    zmq_ctx_term(context_);
  }
  Socket(const Socket &) = delete;
  Socket &operator=(const Socket &) = delete;
  void *get() const { return socket_; }

private:
  void *context_;
  void *socket_;
};

class ZeromqWriter : public PeerWriter {
public:
  explicit ZeromqWriter(const std::string &endpoint) : socket_(ZMQ_PUB) {
    if (zmq_bind(socket_.get(), endpoint.c_str()) != 0)
      throw std::runtime_error("zmq_bind " + endpoint + ": " + zmq_strerror(zmq_errno()));
  }
  bool send(const std::string &text) override {
    // zmq_send returns the bytes it queued, or -1. True means that the socket accepted the
    // message, not that a subscriber got it.
    return zmq_send(socket_.get(), text.data(), text.size(), 0) == static_cast<int>(text.size());
  }

private:
  Socket socket_;
};

class ZeromqReader : public PeerReader {
public:
  explicit ZeromqReader(const std::string &endpoint) : socket_(ZMQ_SUB) {
    const int retry = 5; // ms: the publisher may bind after this connects
    zmq_setsockopt(socket_.get(), ZMQ_RECONNECT_IVL, &retry, sizeof retry);
    // A filter of length 0 matches every message; a SUB socket without a filter receives none.
    zmq_setsockopt(socket_.get(), ZMQ_SUBSCRIBE, "", 0);
    if (zmq_connect(socket_.get(), endpoint.c_str()) != 0)
      throw std::runtime_error("zmq_connect " + endpoint + ": " + zmq_strerror(zmq_errno()));
    // Last in the constructor: if the connect throws, the destructor does not run, and no message
    // is left to close.
    zmq_msg_init(&message_);
  }
  ~ZeromqReader() override { zmq_msg_close(&message_); }
  bool receive(int timeoutMs, std::string &text) override {
    if (take(text))
      return true;
    if (timeoutMs == 0)
      return false;
    zmq_pollitem_t item{socket_.get(), 0, ZMQ_POLLIN, 0};
    // Covers the timeout (0) and an error (-1); both read as no message.
    if (zmq_poll(&item, 1, timeoutMs) <= 0)
      return false;
    return take(text);
  }

private:
  bool take(std::string &text) {
    // message_ is reused: each receive releases the previous content. ZMQ_DONTWAIT turns an empty
    // queue into -1 instead of a sleep.
    if (zmq_msg_recv(&message_, socket_.get(), ZMQ_DONTWAIT) < 0)
      return false;
    text.assign(static_cast<const char *>(zmq_msg_data(&message_)), zmq_msg_size(&message_));
    return true;
  }

  Socket socket_;
  zmq_msg_t message_;
};

} // namespace

std::unique_ptr<PeerWriter> makeZeromqWriter(const std::string &channel) {
  return std::make_unique<ZeromqWriter>(channel);
}

std::unique_ptr<PeerReader> makeZeromqReader(const std::string &channel) {
  return std::make_unique<ZeromqReader>(channel);
}

} // namespace bench
