// The client address of any request: a peer, a choice of header and field
// values, all from the input, against a fixed list of trusted proxies. The
// answer is always the peer as given or one canonical address the input
// names, an untrusted peer is answered by itself, and the hops of
// X-Forwarded-For read the same when written again as Forwarded elements.
//
// Input: byte 0 picks the peer (and the header, by its low bit); the rest is
// field values separated by "\n".
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/client_address.h"
#include "fuzz_support.h"

namespace {

using gw::base::ClientAddress;
using gw::base::ForwardedHop;
using gw::base::ForwardingHeader;
using gw::base::HostAllowlist;

const HostAllowlist& Proxies() {
  static const HostAllowlist proxies = HostAllowlist::Parse("127.0.0.1, 10.0.0.0/8, fd00::/8, ::1");
  return proxies;
}

bool Canonical(const std::string& address) {
  const std::optional<std::string> again = gw::base::CanonicalAddress(address);
  return again && *again == address;
}

void CheckHops(const std::vector<ForwardedHop>& hops) {
  for (const ForwardedHop& hop : hops) FUZZ_CHECK(!hop || Canonical(*hop));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const char* const kPeers[] = {"127.0.0.1", "10.1.2.3", "192.0.2.1", "fd00::5", "::ffff:10.0.0.1",
                                       "2001:db8::1", "::1", "not-an-address"};
  const std::string_view peer = kPeers[(data[0] >> 1) % std::size(kPeers)];
  const ForwardingHeader header = (data[0] & 1) ? ForwardingHeader::kForwarded : ForwardingHeader::kXForwardedFor;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<std::string_view> values;
  for (std::size_t start = 0;;) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    values.push_back(text.substr(start, end - start));
    if (end == text.size()) break;
    start = end + 1;
  }

  const std::vector<ForwardedHop> xff = gw::base::XForwardedForHops(values);
  const std::vector<ForwardedHop> forwarded = gw::base::ForwardedHops(values);
  CheckHops(xff);
  CheckHops(forwarded);

  const std::string client = ClientAddress(peer, Proxies(), header, values);
  const std::optional<std::string> canonical_peer = gw::base::CanonicalAddress(peer);
  if (!canonical_peer) {
    FUZZ_CHECK(client == peer);
  } else {
    FUZZ_CHECK(Canonical(client));
    // Nobody trusted: the peer, whatever the header says.
    FUZZ_CHECK(ClientAddress(peer, HostAllowlist(), header, values) == *canonical_peer);
    if (!Proxies().Allows(*canonical_peer)) FUZZ_CHECK(client == *canonical_peer);
    // The client is the peer or an address a hop named.
    const std::vector<ForwardedHop>& hops = header == ForwardingHeader::kForwarded ? forwarded : xff;
    bool named = client == *canonical_peer;
    for (const ForwardedHop& hop : hops) named = named || (hop && *hop == client);
    FUZZ_CHECK(named);
  }

  // X-Forwarded-For's hops written as Forwarded elements read the same.
  std::string rewritten;
  for (const ForwardedHop& hop : xff) {
    if (!rewritten.empty()) rewritten += ", ";
    if (!hop) {
      rewritten += "for=unknown";
    } else if (hop->find(':') != std::string::npos) {
      rewritten += "for=\"[" + *hop + "]:1\"";
    } else {
      rewritten += "for=" + *hop;
    }
  }
  if (!rewritten.empty()) FUZZ_CHECK(gw::base::ForwardedHops({rewritten}) == xff);
  return 0;
}
