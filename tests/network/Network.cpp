// The test network: namespaces, veth pairs and bridges made with ip, delay by vde_switch and
// wirefilter (this kernel may lack netem), partitions and loss by nftables on the switch. Names
// hold the test's process id and a counter, so that two runs at once never meet; what a killed
// run left behind is removed by the next one.
#include "Network.h"

#include <cerrno>
#include <csignal>
#include <fstream>
#include <sstream>
#include <sys/wait.h>

namespace network {
namespace {

constexpr const char *kStem = "qnet";

// What a command printed, each line a word.
std::vector<std::string> wordsOf(const std::string &command) {
  std::vector<std::string> words;
  if (FILE *pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) {
      std::istringstream line(buffer);
      if (std::string word; line >> word)
        words.push_back(word);
    }
    ::pclose(pipe);
  }
  return words;
}

bool quietly(const std::string &command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Kills what still runs in the namespace (the hub, the filter, a server a test left) and removes
// it. Only processes of the harness's own namespaces are ever signalled.
void removeNamespace(const std::string &netns) {
  for (int round = 0; round < 50; ++round) {
    const std::vector<std::string> pids = wordsOf("ip netns pids " + netns + " 2>/dev/null");
    if (pids.empty())
      break;
    for (const std::string &pid : pids)
      ::kill(std::stoi(pid), SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  quietly("ip netns del " + netns);
}

// The namespaces of runs whose process is gone (a test killed before its destructors ran).
void sweepLeftovers() {
  for (const std::string &netns : wordsOf("ip netns list 2>/dev/null")) {
    if (netns.rfind(kStem, 0) != 0)
      continue;
    const int pid = std::atoi(netns.c_str() + std::char_traits<char>::length(kStem));
    if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH)
      removeNamespace(netns);
  }
}

// A /24 of 198.18.0.0/15, the range set aside for testing networks, that no address of this
// machine is in; chosen by the process id so that runs at once differ.
std::string freeSubnet() {
  const std::vector<std::string> own = wordsOf("ip -o -4 addr show | awk '{print $4}'");
  for (int step = 0; step < 512; ++step) {
    const int index = (test::processId() + step) % 512;
    const std::string subnet =
        "198." + std::to_string(18 + index / 256) + "." + std::to_string(index % 256) + ".";
    if (std::none_of(own.begin(), own.end(),
                     [&](const std::string &a) { return a.rfind(subnet, 0) == 0; }))
      return subnet;
  }
  ADD_FAILURE() << "every /24 of 198.18.0.0/15 is in use on this machine";
  return "198.18.0.";
}

} // namespace

std::string unavailable() {
  if (::geteuid() != 0)
    return "the test network needs root (network namespaces)";
  for (const char *tool : {"ip", "nft", "vde_switch", "wirefilter", "redis-server"})
    if (!quietly(std::string("command -v ") + tool))
      return std::string("no ") + tool + " (make test installs iproute2, nftables, vde2)";
  const std::string probe = kStem + std::to_string(test::processId()) + "probe";
  if (!quietly("ip netns add " + probe))
    return "cannot create a network namespace here (ip netns add " + probe + " failed)";
  const bool tap = quietly("ip -n " + probe + " tuntap add t0 mode tap");
  removeNamespace(probe);
  if (!tap)
    return "cannot create a tap device in a namespace (no /dev/net/tun?)";
  return {};
}

TestNetwork::TestNetwork()
    : prefix_(kStem + test::uniqueName("").substr(1)), subnet_(freeSubnet()),
      switch_(prefix_ + "-switch") {
  // uniqueName("") is "-PID-N": the prefix becomes qnetPID-N, the pid first for the sweep.
  sweepLeftovers();
  run("ip netns add " + switch_);
  run("ip -n " + switch_ + " link add br0 type bridge");
  run("ip -n " + switch_ + " link set br0 up");
}

TestNetwork::~TestNetwork() {
  for (const Node &node : nodes_)
    removeNamespace(node.netns);
  removeNamespace(switch_);
}

void TestNetwork::run(const std::string &command) {
  const std::string log = folder_.path + "/setup.log";
  if (std::system((command + " >" + log + " 2>&1").c_str()) == 0)
    return;
  std::ifstream file(log);
  std::stringstream printed;
  printed << file.rdbuf();
  ADD_FAILURE() << "failed: " << command << "\n" << printed.str();
}

std::string TestNetwork::addHost(const std::string &name, Link link) {
  const std::string index = std::to_string(nodes_.size());
  Node node{name, prefix_ + "-" + name, subnet_ + std::to_string(10 + nodes_.size()), "v" + index};
  const std::string sw = "ip -n " + switch_ + " ";
  run("ip netns add " + node.netns);
  run(sw + "link add " + node.port + " type veth peer name eth0 netns " + node.netns);
  run("ip -n " + node.netns + " addr add " + node.address + "/24 dev eth0");
  for (const char *device : {"lo", "eth0"})
    run("ip -n " + node.netns + " link set " + device + " up");
  run(sw + "link set " + node.port + " up");
  if (link.delayMs == 0) {
    run(sw + "link set " + node.port + " master br0");
  } else {
    // veth -> a bridge of its own -> tap A -> hub -> wirefilter -> tap B -> br0, and back.
    const std::string own = "b" + index, tapA = "ta" + index, tapB = "tb" + index;
    const std::string hub = folder_.path + "/hub" + index;
    run(sw + "link add " + own + " type bridge");
    run(sw + "link set " + own + " up");
    run(sw + "link set " + node.port + " master " + own);
    run(sw + "tuntap add " + tapA + " mode tap");
    run(sw + "tuntap add " + tapB + " mode tap");
    run(sw + "link set " + tapA + " master " + own);
    run(sw + "link set " + tapB + " master br0");
    run(sw + "link set " + tapA + " up");
    run(sw + "link set " + tapB + " up");
    const std::string in = "ip netns exec " + switch_ + " ";
    run(in + "vde_switch --daemon --hub --tap " + tapA + " --sock " + hub + " </dev/null >" + hub +
        ".log 2>&1");
    for (int i = 0; i < 200 && !std::filesystem::exists(hub + "/ctl"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string delay =
        std::to_string(link.delayMs) + (link.jitterMs ? "+" + std::to_string(link.jitterMs) : "");
    run(in + "setsid -f sh -c 'sleep infinity | wirefilter -v " + hub + ":tap://" + tapB + " -d " +
        delay + "' </dev/null >" + hub + "-filter.log 2>&1");
    node.port = tapB;
  }
  nodes_.push_back(node);
  return node.address;
}

const TestNetwork::Node &TestNetwork::node(const std::string &host) const {
  for (const Node &node : nodes_)
    if (node.name == host)
      return node;
  ADD_FAILURE() << "no host " << host;
  return nodes_.front();
}

const std::string &TestNetwork::address(const std::string &host) const {
  return node(host).address;
}

std::vector<std::string> TestNetwork::on(const std::string &host, int core) const {
  std::vector<std::string> words{scenario::onPath("ip"), "netns", "exec", node(host).netns};
  if (core >= 0)
    words.insert(words.end(), {"taskset", "-c", std::to_string(core)});
  return words;
}

void TestNetwork::setTable(const std::string &name, const std::string &rules) {
  const std::string nft = "ip netns exec " + switch_ + " nft ";
  quietly(nft + "delete table bridge " + name);
  if (rules.empty())
    return;
  const std::string file = folder_.path + "/" + name + ".nft";
  std::ofstream(file) << "table bridge " << name << " {\n"
                      << "  chain forward {\n"
                      << "    type filter hook forward priority 0; policy accept;\n"
                      << rules << "  }\n}\n";
  run(nft + "-f " + file);
}

void TestNetwork::cut(const std::string &host, const std::string &peer) {
  const Node &a = node(host), &b = node(peer);
  setTable("cut_" + a.name, "    iifname \"" + a.port + "\" ip daddr " + b.address + " drop\n" +
                                "    oifname \"" + a.port + "\" ip saddr " + b.address + " drop\n");
}

void TestNetwork::isolate(const std::string &host) {
  const Node &a = node(host);
  setTable("cut_" + a.name,
           "    iifname \"" + a.port + "\" drop\n    oifname \"" + a.port + "\" drop\n");
}

void TestNetwork::heal(const std::string &host) { setTable("cut_" + node(host).name, ""); }

void TestNetwork::lose(const std::string &host, int percent) {
  const Node &a = node(host);
  const std::string odds = " numgen random mod 100 < " + std::to_string(percent) + " drop\n";
  setTable("loss_" + a.name, percent == 0 ? std::string()
                                          : "    iifname \"" + a.port + "\"" + odds +
                                                "    oifname \"" + a.port + "\"" + odds);
}

HostRedis::HostRedis(const TestNetwork &network, const std::string &host, std::string name,
                     std::vector<std::string> options, int core)
    : address_(network.address(host)), socket_(network.folder().path + "/" + name + ".sock") {
  argv_ = network.on(host, core);
  argv_.push_back(scenario::onPath("redis-server"));
  // A configuration file (a sentinel's) comes first.
  if (!options.empty() && options.front().find('/') != std::string::npos) {
    argv_.push_back(options.front());
    options.erase(options.begin());
  }
  // A replica writes what it takes in from its master to its directory: the network's own.
  const std::string &dir = network.folder().path;
  for (const char *word :
       {"--port", "6379", "--bind", address_.c_str(), "--unixsocket", socket_.c_str(),
        "--protected-mode", "no", "--save", "", "--appendonly", "no", "--dir", dir.c_str()})
    argv_.push_back(word);
  argv_.insert(argv_.end(), options.begin(), options.end());
  start();
}

void HostRedis::start() {
  process_ = scenario::startRedis(
      argv_, [this] { return connect(); }, address());
}

void HostRedis::kill() {
  if (!process_)
    return;
  process_.kill();
  process_.wait(scenario::kTimeoutMs);
  process_ = {};
}

} // namespace network
