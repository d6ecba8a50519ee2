// The connection caps without sockets: addresses and ranges, the client behind trusted
// proxies, counting at the caps' boundaries and back, the refusal log's bounds, and the table.
#include "config.hpp"
#include "subscribe/client_address.hpp"
#include "subscribe/connection_caps.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace qw {
namespace {

using namespace std::chrono_literals;
using Clock = ConnectionCaps::Clock;

IpAddress ip(std::string_view text) {
  auto parsed = IpAddress::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(IpAddress{});
}

std::vector<IpRange> ranges(std::initializer_list<std::string_view> texts) {
  std::vector<IpRange> out;
  for (auto text : texts) {
    auto parsed = IpRange::parse(text);
    EXPECT_TRUE(parsed) << text;
    if (parsed) out.push_back(*parsed);
  }
  return out;
}

TEST(ClientAddress, AddressesOfBothFamiliesInOneForm) {
  EXPECT_EQ(ip("192.0.2.1"), ip("::ffff:192.0.2.1"));
  EXPECT_TRUE(ip("::ffff:192.0.2.1").is_v4());
  EXPECT_FALSE(ip("2001:db8::1").is_v4());
  EXPECT_EQ(ip("::ffff:192.0.2.1").to_string(), "192.0.2.1");
  EXPECT_EQ(ip("2001:DB8:0:0:0:0:0:1").to_string(), "2001:db8::1");
  for (std::string_view bad : {"", "192.0.2", "192.0.2.256", "host.example", "2001:db8::1::2", " 192.0.2.1",
                               "fe80::1%eth0", "192.0.2.1:80"}) {
    EXPECT_FALSE(IpAddress::parse(bad)) << bad;
  }
}

TEST(ClientAddress, RangesMatchTheirPrefixInEitherFamily) {
  struct Case {
    std::string_view range, address;
    bool inside;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.255.1.2", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.0.0.0/8", "::ffff:10.1.2.3", true},  // as a listener on [::] reports it
      {"10.9.9.9/8", "10.0.0.1", true},         // host bits are ignored
      {"192.0.2.7", "192.0.2.7", true},
      {"192.0.2.7", "192.0.2.8", false},
      {"0.0.0.0/0", "203.0.113.1", true},
      {"0.0.0.0/0", "2001:db8::1", false},  // all of IPv4 is not all of IPv6
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"::1", "::1", true},
      {"::/0", "192.0.2.1", true},
      {"::ffff:10.0.0.0/104", "10.4.4.4", true},
  };
  for (const Case& c : cases) {
    auto range = IpRange::parse(c.range);
    ASSERT_TRUE(range) << c.range;
    EXPECT_EQ(range->contains(ip(c.address)), c.inside) << c.range << " " << c.address;
  }
  for (std::string_view bad : {"10.0.0.0/33", "2001:db8::/129", "10.0.0.0/", "10.0.0.0/8/8", "10.0.0.0/-1",
                               "10.0.0.0/ 8", "/8", "proxy.example"}) {
    EXPECT_FALSE(IpRange::parse(bad)) << bad;
  }
}

TEST(ClientAddress, ForwardedForIsBelievedOnlyAsFarAsTrustedProxiesReach) {
  const auto trusted = ranges({"10.0.0.0/8", "2001:db8:1::/48"});
  struct Case {
    std::string_view peer, forwarded_for, client;
  };
  const Case cases[] = {
      // From an untrusted peer the header is a client's claim: ignored.
      {"203.0.113.9", "198.51.100.7", "203.0.113.9"},
      {"203.0.113.9", "", "203.0.113.9"},
      // A trusted proxy names its client.
      {"10.0.0.2", "198.51.100.7", "198.51.100.7"},
      // What the client wrote itself sits to the left of what the proxy appended.
      {"10.0.0.2", "192.0.2.66, 198.51.100.7", "198.51.100.7"},
      // Through a chain of trusted proxies, the first untrusted address from the right.
      {"10.0.0.2", "192.0.2.66, 198.51.100.7, 10.0.0.3", "198.51.100.7"},
      {"10.0.0.2", "198.51.100.7,10.0.0.3,2001:db8:1::5", "198.51.100.7"},
      // Trusted all the way: the left-most.
      {"10.0.0.2", "10.0.0.4, 10.0.0.3", "10.0.0.4"},
      // No header from a trusted proxy: the proxy itself.
      {"10.0.0.2", "", "10.0.0.2"},
      // An entry that is no address stops the walk at the trusted hop that passed it on.
      {"10.0.0.2", "198.51.100.7, unknown", "10.0.0.2"},
      {"10.0.0.2", "198.51.100.7, garbage, 10.0.0.3", "10.0.0.3"},
      // Empty elements are no hops; ports and brackets as some proxies write them.
      {"10.0.0.2", "198.51.100.7, ,", "198.51.100.7"},
      {"10.0.0.2", "198.51.100.7:4711", "198.51.100.7"},
      {"10.0.0.2", "[2001:db8:2::7]:4711", "2001:db8:2::7"},
      {"10.0.0.2", " 2001:db8:2::7 ", "2001:db8:2::7"},
      // A listener on [::] reports an IPv4 proxy in its mapped form.
      {"::ffff:10.0.0.2", "198.51.100.7", "198.51.100.7"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(client_address(ip(c.peer), c.forwarded_for, trusted), ip(c.client))
        << c.peer << " [" << c.forwarded_for << "]";
  }
  EXPECT_EQ(client_address(ip("10.0.0.2"), "198.51.100.7", {}), ip("10.0.0.2")) << "nothing trusted";
}

// A hold per admitted connection, kept until the test lets it go.
struct Admitted {
  std::vector<std::shared_ptr<ConnectionCaps::Hold>> holds;
  std::vector<ConnectionCaps::Refusal> refusals;

  void admit(ConnectionCaps& caps, std::string_view client, Clock::time_point now = Clock::time_point{}) {
    auto result = caps.admit(ip(client), now);
    if (auto* hold = std::get_if<std::shared_ptr<ConnectionCaps::Hold>>(&result)) holds.push_back(*hold);
    else refusals.push_back(std::get<ConnectionCaps::Refusal>(result));
  }
};

std::shared_ptr<ConnectionCaps> caps_of(std::uint64_t per_address, std::uint64_t total, std::uint64_t prefix = 64) {
  SubscriberLimitsSection limits;
  limits.max_per_address = per_address;
  limits.max_total = total;
  limits.ipv6_prefix_length = prefix;
  return ConnectionCaps::configured(limits);
}

TEST(ConnectionCaps, NothingToCountWithoutACap) {
  SubscriberLimitsSection limits;
  limits.trusted_proxies = ranges({"10.0.0.0/8"});
  EXPECT_EQ(ConnectionCaps::configured(limits), nullptr);
}

TEST(ConnectionCaps, PerAddressCapRefusesTheOneOverItAndTakesItBackWhenOneEnds) {
  auto caps = caps_of(3, 0);
  Admitted a;
  for (int i = 0; i < 4; ++i) a.admit(*caps, "192.0.2.1");
  ASSERT_EQ(a.holds.size(), 3u);
  ASSERT_EQ(a.refusals.size(), 1u);
  EXPECT_EQ(a.refusals[0].cap, ConnectionCaps::Cap::address);
  EXPECT_EQ(a.refusals[0].limit, 3u);

  a.admit(*caps, "192.0.2.2");  // another address has a count of its own
  EXPECT_EQ(a.holds.size(), 4u);

  a.holds.erase(a.holds.begin());  // one of 192.0.2.1's connections ends
  a.admit(*caps, "192.0.2.1");
  EXPECT_EQ(a.holds.size(), 4u);
  a.admit(*caps, "192.0.2.1");
  EXPECT_EQ(a.refusals.size(), 2u);
}

TEST(ConnectionCaps, TotalCapCountsEveryAddressAndComesSecondToTheAddressCap) {
  auto caps = caps_of(2, 3);
  Admitted a;
  a.admit(*caps, "192.0.2.1");
  a.admit(*caps, "192.0.2.1");
  a.admit(*caps, "2001:db8::1");
  ASSERT_EQ(a.holds.size(), 3u);
  a.admit(*caps, "192.0.2.9");  // a new address, but the total is reached
  a.admit(*caps, "192.0.2.1");  // over both: its own cap is the one it hears of
  ASSERT_EQ(a.refusals.size(), 2u);
  EXPECT_EQ(a.refusals[0].cap, ConnectionCaps::Cap::total);
  EXPECT_EQ(a.refusals[0].limit, 3u);
  EXPECT_EQ(a.refusals[1].cap, ConnectionCaps::Cap::address);

  a.holds.clear();
  for (int i = 0; i < 3; ++i) a.admit(*caps, "192.0.2." + std::to_string(10 + i));
  EXPECT_EQ(a.holds.size(), 3u) << "every count was given back";
}

TEST(ConnectionCaps, Ipv6ClientsAreCountedByTheirPrefixIpv4ByTheirAddress) {
  struct Case {
    std::uint64_t prefix;
    std::string_view first, second;
    bool counted_together;
  };
  const Case cases[] = {
      {64, "2001:db8:0:1::1", "2001:db8:0:1:ffff::2", true},
      {64, "2001:db8:0:1::1", "2001:db8:0:2::1", false},
      {48, "2001:db8:0:1::1", "2001:db8:0:2::1", true},
      {128, "2001:db8:0:1::1", "2001:db8:0:1::2", false},
      // IPv4 is never grouped, whatever the IPv6 prefix; mapped and plain forms are one client.
      {1, "192.0.2.1", "192.0.2.2", false},
      {64, "192.0.2.1", "::ffff:192.0.2.1", true},
      // The mapped IPv4 block is not an IPv6 /64 that IPv4 clients would share with IPv6 ones.
      {64, "::1", "192.0.2.1", false},
  };
  for (const Case& c : cases) {
    auto caps = caps_of(1, 0, c.prefix);
    Admitted a;
    a.admit(*caps, c.first);
    a.admit(*caps, c.second);
    EXPECT_EQ(a.refusals.size(), c.counted_together ? 1u : 0u) << "/" << c.prefix << " " << c.first << " " << c.second;
  }
}

TEST(ConnectionCaps, CountsStayExactUnderConcurrentAdmissionsAndEnds) {
  auto caps = caps_of(0, 1000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&caps, t] {
      for (int i = 0; i < 2000; ++i) {
        auto result = caps->admit(ip("192.0.2." + std::to_string(t)), Clock::time_point{});
        ASSERT_TRUE(std::holds_alternative<std::shared_ptr<ConnectionCaps::Hold>>(result));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  Admitted a;
  for (int i = 0; i < 1001; ++i) a.admit(*caps, "192.0.2.200");
  EXPECT_EQ(a.holds.size(), 1000u);
  EXPECT_EQ(a.refusals.size(), 1u);
}

TEST(RefusalLog, OncePerAddressPerMinute) {
  RefusalLog log;
  const Clock::time_point t0{};
  EXPECT_TRUE(log.worth_logging(ip("192.0.2.1"), t0));
  EXPECT_FALSE(log.worth_logging(ip("192.0.2.1"), t0 + 59s));
  EXPECT_TRUE(log.worth_logging(ip("192.0.2.2"), t0 + 59s)) << "another address is logged";
  EXPECT_TRUE(log.worth_logging(ip("192.0.2.1"), t0 + 60s));
  EXPECT_FALSE(log.worth_logging(ip("192.0.2.1"), t0 + 61s));
}

TEST(RefusalLog, ACrowdOfAddressesGetsABoundedNumberOfRecords) {
  RefusalLog log;
  const Clock::time_point t0{};
  std::size_t logged = 0;
  // Twice as many addresses as the log keeps, within one minute, each refused twice.
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < 2 * RefusalLog::kAddresses; ++i) {
      IpAddress a = ip("2001:db8::");
      a.bytes[12] = static_cast<std::uint8_t>(i >> 8);
      a.bytes[13] = static_cast<std::uint8_t>(i);
      const auto at = t0 + std::chrono::milliseconds(round * 2 * RefusalLog::kAddresses + i);
      logged += log.worth_logging(a, at) ? 1 : 0;
    }
  }
  EXPECT_EQ(logged, RefusalLog::kAddresses);
  // Once the minute has passed, room again.
  EXPECT_TRUE(log.worth_logging(ip("192.0.2.1"), t0 + 61s));
}

// ---- The table ---------------------------------------------------------------------------

constexpr std::string_view kMinimal =
    "[server]\nipc_socket_path = \"/s\"\nws_bind = \"127.0.0.1:1\"\n[server.metrics]\nbind = \"127.0.0.1:2\"\n";

TEST(SubscriberLimitsConfig, KeysAreReadAndAbsentMeansNoCap) {
  auto plain = parse_config(kMinimal);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_FALSE(plain->server.subscriber_limits.caps_anything());
  EXPECT_EQ(plain->server.subscriber_limits.ipv6_prefix_length, 64u);

  auto every = parse_config(std::string(kMinimal) +
                            "[server.subscriber_limits]\nmax_per_address = 20\nmax_total = 5000\n"
                            "ipv6_prefix_length = 56\ntrusted_proxies = [\"127.0.0.1\", \"10.0.0.0/8\", \"fd00::/8\"]\n");
  ASSERT_TRUE(every) << every.error().message();
  const SubscriberLimitsSection& limits = every->server.subscriber_limits;
  EXPECT_EQ(limits.max_per_address, 20u);
  EXPECT_EQ(limits.max_total, 5000u);
  EXPECT_EQ(limits.ipv6_prefix_length, 56u);
  ASSERT_EQ(limits.trusted_proxies.size(), 3u);
  EXPECT_TRUE(limits.trusted_proxies[1].contains(ip("10.20.30.40")));
  EXPECT_TRUE(limits.trusted_proxies[2].contains(ip("fd12::1")));
}

TEST(SubscriberLimitsConfig, WrongValuesAreRefusedAtTheirKey) {
  const std::string table = std::string(kMinimal) + "[server.subscriber_limits]\n";
  struct Case {
    std::string_view lines, reason;
  };
  const Case cases[] = {
      {"max_per_address = -1", "invalid value: integer `-1`, expected usize"},
      {"max_total = \"10\"", "invalid type: string \"10\", expected usize"},
      {"ipv6_prefix_length = 0", "invalid value: integer `0`"},
      {"ipv6_prefix_length = 129", "invalid value: integer `129`"},
      {"trusted_proxies = \"10.0.0.0/8\"", "invalid type: string \"10.0.0.0/8\", expected a sequence"},
      {"trusted_proxies = [8]", "invalid type: integer `8`, expected an IP address or a range"},
      {"trusted_proxies = [\"10.0.0.0/33\"]", "invalid value: string \"10.0.0.0/33\", expected an IP address"},
      {"trusted_proxies = [\"proxy.example\"]", "invalid value: string \"proxy.example\""},
  };
  for (const Case& c : cases) {
    auto refused = parse_config(table + std::string(c.lines) + "\n");
    ASSERT_FALSE(refused) << c.lines;
    const std::string message = refused.error().message();
    EXPECT_NE(message.find(c.reason), std::string::npos) << c.lines << ": " << message;
    EXPECT_NE(message.find(c.lines), std::string::npos) << "names the line: " << message;
  }
}

}  // namespace
}  // namespace qw
