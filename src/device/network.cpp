/*
 * Checks that the network can answer a DNS query. The resolver file is read and parsed into
 * numeric name servers, which go in file order to a c-ares channel made for that one query. The
 * reply callback and the poll loop share a small state object: the callback marks it done, and the
 * loop drives the channel until then. A reply counts only if its answer section can also be walked
 * to the end.
 */
#include "device/network.hpp"

#include <ares.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace agent::device {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The whole file, or nothing when it cannot be opened or read.
std::optional<std::string> readWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::nullopt;
  }
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) {
      break;
    }
    if (n < 0) {
      // A signal that interrupts the read is no failure; the same read is tried again.
      if (errno == EINTR) {
        continue;
      }
      ::close(fd);
      return std::nullopt;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// The library is initialised once per process, even with several threads calling. The status is
// static, so after a failed initialisation each later call throws as well instead of going on with
// an unusable library.
void initCaresOnce() {
  static std::once_flag once;
  static int status = ARES_SUCCESS;
  std::call_once(once, [] { status = ares_library_init(ARES_LIB_INIT_ALL); });
  if (status != ARES_SUCCESS) {
    throw std::runtime_error(std::string("c-ares initialisation failed: ") + ares_strerror(status));
  }
}

// Ties the channel to its scope, so the exceptions thrown while the servers are set up do not leak
// it.
struct ChannelDeleter {
  void operator()(ares_channel channel) const { ares_destroy(channel); }
};
using Channel = std::unique_ptr<std::remove_pointer_t<ares_channel>, ChannelDeleter>;

// Written by onReply through a raw pointer, so it must stay alive until the query is done.
struct QueryState {
  bool done = false;
  bool answered = false;
};

// Reads a number in network byte order, high byte first: the bytes 0x01 0x2c give 300. The caller
// makes sure that two bytes are there.
std::uint16_t read16(const unsigned char* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

// Walks the question and answer sections of a reply. False when the reply is cut short, a name
// does not expand, or an address record's data has the wrong length; c-ares itself would skip
// such a record silently and report an empty answer.
bool answerSectionReadable(const unsigned char* abuf, int alen) {
  // A DNS header has 12 bytes, with the question count at offset 4 and the answer count at offset
  // 6.
  constexpr int kHeader = 12;
  if (abuf == nullptr || alen < kHeader) {
    return false;
  }
  const int questions = read16(abuf + 4);
  const int answers = read16(abuf + 6);
  const unsigned char* p = abuf + kHeader;
  const unsigned char* end = abuf + alen;
  const auto skipName = [&]() {
    char* name = nullptr;
    long len = 0;
    // The expansion gets the whole message, since a compressed name may point back to an earlier
    // one. The length it returns is what the name takes up at this place, for example 2 for a lone
    // pointer.
    if (ares_expand_name(p, abuf, alen, &name, &len) != ARES_SUCCESS) {
      return false;
    }
    ares_free_string(name);
    if (len <= 0 || len > end - p) {
      return false;
    }
    p += len;
    return true;
  };
  for (int i = 0; i < questions; ++i) {
    // A type and a class, two bytes each, follow the name of a question.
    if (!skipName() || end - p < 4) {
      return false;
    }
    p += 4;
  }
  for (int i = 0; i < answers; ++i) {
    // Ten fixed bytes follow the name of a record: type 2, class 2, time to live 4, data length 2.
    // Hence the length is read at offset 8.
    if (!skipName() || end - p < 10) {
      return false;
    }
    const std::uint16_t type = read16(p);
    const std::uint16_t klass = read16(p + 2);
    const std::uint16_t length = read16(p + 8);
    p += 10;
    if (end - p < length) {
      return false;
    }
    // In the internet class, an A record (1) holds 4 bytes and an AAAA record (28) holds 16. Other
    // types pass with whatever length they state.
    if (klass == 1 && ((type == 1 && length != 4) || (type == 28 && length != 16))) {
      return false;
    }
    p += length;
  }
  return true;
}

// An A query counts as answered when c-ares reports success and the answer section can be read,
// or when the reply is an empty NOERROR answer (ARES_ENODATA).
void onReply(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
  auto* state = static_cast<QueryState*>(arg);
  // Set before any return, because runUntilDone waits for this flag whatever the outcome.
  state->done = true;
  if (status == ARES_ENODATA) {
    state->answered = true;
    return;
  }
  if (status != ARES_SUCCESS) {
    return;
  }
  state->answered = answerSectionReadable(abuf, alen);
}

// c-ares starts no thread here; its queries advance only inside ares_process_fd. The socket set is
// asked for again on each round, since a retry or another server can change it.
void runUntilDone(ares_channel channel, const QueryState& state) {
  while (!state.done) {
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    const int bits = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM];
    nfds_t count = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) {
        events |= POLLIN;
      }
      if (ARES_GETSOCK_WRITABLE(bits, i)) {
        events |= POLLOUT;
      }
      if (events != 0) {
        fds[count++] = pollfd{socks[i], events, 0};
      }
    }
    timeval tv{};
    timeval* next = ares_timeout(channel, nullptr, &tv);
    // Sleeps no longer than the next c-ares deadline: 2 s and 500000 us give 2500 ms. Without a
    // deadline it wakes after one second.
    const int timeoutMs =
        next == nullptr ? 1000 : static_cast<int>(next->tv_sec * 1000 + next->tv_usec / 1000);
    const int ready = ::poll(fds, count, timeoutMs);
    if (ready <= 0) {
      // Time-out (or a signal): let c-ares expire queries and send its retries.
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      continue;
    }
    for (nfds_t i = 0; i < count; ++i) {
      // An error or hang-up is passed on as readable, so c-ares reads the socket and finds the
      // failure itself.
      const bool readable = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
      const bool writable = (fds[i].revents & POLLOUT) != 0;
      ares_process_fd(channel, readable ? fds[i].fd : ARES_SOCKET_BAD,
                      writable ? fds[i].fd : ARES_SOCKET_BAD);
    }
  }
}

}  // namespace

std::vector<NameServer> parseResolvConf(std::string_view text) {
  constexpr std::string_view kKeyword = "nameserver";
  std::vector<NameServer> servers;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    std::string_view line = text.substr(pos, end - pos);
    // Steps over the line feed. After a last line without one, the position lies past the end and
    // the loop stops.
    pos = end + 1;
    // The size test comes first, so the character after the keyword exists when it is looked at. A
    // line with "nameservers" fails the blank test.
    if (line.size() <= kKeyword.size() || line.substr(0, kKeyword.size()) != kKeyword ||
        !isBlank(line[kKeyword.size()])) {
      continue;
    }
    std::size_t a = kKeyword.size();
    while (a < line.size() && isBlank(line[a])) {
      ++a;
    }
    std::size_t b = a;
    while (b < line.size() && !isBlank(line[b]) && line[b] != '\r' && line[b] != '#' &&
           line[b] != ';') {
      ++b;
    }
    std::string address(line.substr(a, b - a));
    // inet_pton takes no scope suffix: fe80::1%eth0 is cut to fe80::1.
    if (const auto scope = address.find('%'); scope != std::string::npos) {
      address.resize(scope);
    }
    in_addr v4{};
    in6_addr v6{};
    if (::inet_pton(AF_INET, address.c_str(), &v4) == 1 ||
        ::inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
      servers.push_back(NameServer{std::move(address)});
    }
  }
  return servers;
}

bool CaresResolver::resolvesA(const std::vector<NameServer>& servers, std::string_view name) {
  initCaresOnce();
  ares_options options{};
  options.flags = ARES_FLAG_EDNS | ARES_FLAG_NOSEARCH;
  options.timeout = static_cast<int>(settings_.timeout.count());
  options.tries = settings_.tries;
  options.ednspsz = static_cast<int>(settings_.ednsPayload);
  // c-ares reads an option field only when its bit is set here, so a new option needs both.
  // NOROTATE keeps each query starting with the first server.
  const int mask =
      ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_EDNSPSZ | ARES_OPT_NOROTATE;
  ares_channel raw = nullptr;
  if (const int status = ares_init_options(&raw, &options, mask); status != ARES_SUCCESS) {
    throw std::runtime_error(std::string("c-ares channel: ") + ares_strerror(status));
  }
  Channel channel(raw);

  // Sized once up front: the nodes link to each other by address, and growing the vector would
  // break those links.
  std::vector<ares_addr_port_node> nodes(servers.size());
  for (std::size_t i = 0; i < servers.size(); ++i) {
    auto& node = nodes[i];
    node.next = i + 1 < servers.size() ? &nodes[i + 1] : nullptr;
    node.udp_port = settings_.port;
    node.tcp_port = settings_.port;
    if (::inet_pton(AF_INET, servers[i].address.c_str(), &node.addr.addr4) == 1) {
      node.family = AF_INET;
    } else if (::inet_pton(AF_INET6, servers[i].address.c_str(), &node.addr.addr6) == 1) {
      node.family = AF_INET6;
    } else {
      throw std::invalid_argument("not a name server address: " + servers[i].address);
    }
  }
  if (const int status =
          ares_set_servers_ports(channel.get(), nodes.empty() ? nullptr : nodes.data());
      status != ARES_SUCCESS) {
    throw std::runtime_error(std::string("c-ares servers: ") + ares_strerror(status));
  }

  // ares_query may call back before it returns, for instance when it fails at once; the loop then
  // ends without a round.
  QueryState state;
  const std::string domain(name);
  ares_query(channel.get(), domain.c_str(), 1 /* C_IN */, 1 /* T_A */, onReply, &state);
  runUntilDone(channel.get(), state);
  return state.answered;
}

bool checkInternet(Resolver& resolver, const std::string& resolvConfPath, std::string_view domain) {
  const auto text = readWholeFile(resolvConfPath);
  if (!text) {
    return false;
  }
  const auto servers = parseResolvConf(*text);
  if (servers.empty()) {
    // A file that was read but names no server is reported as an error rather than as "not yet
    // reachable".
    throw std::runtime_error("no name server in " + resolvConfPath);
  }
  return resolver.resolvesA(servers, domain);
}

}  // namespace agent::device
