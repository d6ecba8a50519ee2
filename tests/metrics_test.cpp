#include "metrics/metrics.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace qw::metrics {
namespace {

TEST(Metrics, NothingIsExposedBeforeFirstUse) { EXPECT_EQ(Registry().expose(), ""); }

TEST(Metrics, ExpositionOrderAndShape) {
  Registry r;
  r.translator_connected.set(1);
  r.dropout(Dropout::uds_disconnected).add(1);
  r.dropout(Dropout::lagged).add(37);
  r.subscribers_connected.add(1);
  r.subscribers_connected.sub(1);
  r.subscribers_total.add(1);
  r.events_sent_cell(true).add(2);
  r.bytes_sent.add(120);
  EXPECT_EQ(r.expose(),
            "# HELP quarrywind_server_bytes_sent_total Total bytes written to subscribers (post-compression)\n"
            "# TYPE quarrywind_server_bytes_sent_total counter\n"
            "quarrywind_server_bytes_sent_total 120\n"
            "# HELP quarrywind_server_events_sent_total Events written to subscribers\n"
            "# TYPE quarrywind_server_events_sent_total counter\n"
            "quarrywind_server_events_sent_total{compressed=\"true\"} 2\n"
            "# HELP quarrywind_server_subscriber_dropouts_total Subscriber disconnects, by reason\n"
            "# TYPE quarrywind_server_subscriber_dropouts_total counter\n"
            "quarrywind_server_subscriber_dropouts_total{reason=\"lagged\"} 37\n"
            "quarrywind_server_subscriber_dropouts_total{reason=\"uds_disconnected\"} 1\n"
            "# HELP quarrywind_server_subscribers_connected Currently connected WebSocket subscribers\n"
            "# TYPE quarrywind_server_subscribers_connected gauge\n"
            "quarrywind_server_subscribers_connected 0\n"
            "# HELP quarrywind_server_subscribers_total Total subscriber connections accepted (lifetime counter)\n"
            "# TYPE quarrywind_server_subscribers_total counter\n"
            "quarrywind_server_subscribers_total 1\n"
            "# HELP quarrywind_server_translator_connected 1 if UDS to translator is connected\n"
            "# TYPE quarrywind_server_translator_connected gauge\n"
            "quarrywind_server_translator_connected 1\n");
}

TEST(Metrics, NatsLinkFamiliesAppearOnlyOnceUsed) {
  Registry r;
  r.nats_connected.set(0);
  r.nats_forwarded.add(3);
  r.nats_drop(NatsDrop::disconnected).add(2);
  r.nats_drop(NatsDrop::lagged).add(1);
  EXPECT_EQ(r.expose(),
            "# HELP quarrywind_server_nats_connected 1 if the NATS connection is up\n"
            "# TYPE quarrywind_server_nats_connected gauge\n"
            "quarrywind_server_nats_connected 0\n"
            "# HELP quarrywind_server_nats_messages_dropped_total NATS messages dropped, by reason\n"
            "# TYPE quarrywind_server_nats_messages_dropped_total counter\n"
            "quarrywind_server_nats_messages_dropped_total{reason=\"disconnected\"} 2\n"
            "quarrywind_server_nats_messages_dropped_total{reason=\"lagged\"} 1\n"
            "# HELP quarrywind_server_nats_messages_forwarded_total Messages handed to NATS for the edges\n"
            "# TYPE quarrywind_server_nats_messages_forwarded_total counter\n"
            "quarrywind_server_nats_messages_forwarded_total 3\n");
}

TEST(Metrics, ConcurrentUpdatesAreNotLost) {
  Registry r;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100000; ++i) {
        r.events_sent_cell(false).add(1);
        r.bytes_sent.add(3);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(r.events_sent_cell(false).value(), 400000u);
  EXPECT_EQ(r.bytes_sent.value(), 1200000u);
}

}  // namespace
}  // namespace qw::metrics
