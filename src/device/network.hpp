#pragma once
// The internet reachability check of the start-up: one DNS query for the IPv4 address of a fixed
// name through the name servers of the system resolver file.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace agent::device {

inline constexpr std::string_view kResolvConfPath = "/etc/resolv.conf";
// A name the device's maker keeps resolvable.
inline constexpr std::string_view kInternetCheckDomain = "quobel.com";

// One "nameserver" entry: a numeric IPv4 or IPv6 address.
struct NameServer {
  std::string address;
  bool operator==(const NameServer&) const = default;
};

// The "nameserver" entries of a resolver file, in file order. A line counts when it starts with
// the keyword followed by a blank and a numeric address (an IPv6 scope suffix is dropped);
// other lines, comments and entries that are not addresses are skipped.
std::vector<NameServer> parseResolvConf(std::string_view text);

struct ResolverSettings {
  std::chrono::milliseconds timeout{3000};  // per query
  int tries = 3;
  unsigned ednsPayload = 4096;  // EDNS0 advertised with this UDP payload size
  std::uint16_t port = 53;      // of every name server
};

// Asks for the A records of a name. true: the resolver gave a result (addresses or an empty
// NOERROR answer); false: it gave an error (time-out after the tries, network failure, error
// code, malformed reply).
class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual bool resolvesA(const std::vector<NameServer>& servers, std::string_view name) = 0;
};

// The real resolver (c-ares): name servers asked one after the other, no cache, no search list.
class CaresResolver : public Resolver {
 public:
  explicit CaresResolver(ResolverSettings settings = {}) : settings_(settings) {}
  bool resolvesA(const std::vector<NameServer>& servers, std::string_view name) override;

 private:
  ResolverSettings settings_;
};

// Reads the resolver file anew and asks `resolver` for kInternetCheckDomain. A resolver file that
// is missing or unreadable (usual early at boot) answers false, so the caller keeps waiting; a
// file without any name server throws std::runtime_error.
bool checkInternet(Resolver& resolver,
                   const std::string& resolvConfPath = std::string(kResolvConfPath),
                   std::string_view domain = kInternetCheckDomain);

}  // namespace agent::device
