/*
 * Turns the registry's atomic cells into one Prometheus text page. Registry::expose gathers a
 * family for each metric through add_single or add_labelled, which leave out cells nothing has
 * touched, then sorts the families and prints them. Updates may run on other threads during this:
 * each cell is read by itself and without a lock, so the page is no snapshot of one moment, and
 * two related counters can differ by updates made between their reads.
 */
#include "metrics/metrics.hpp"

#include <algorithm>
#include <vector>

namespace qw::metrics {

// The static is built on the first call, which C++ runs exactly once even when several threads
// arrive together; later callers get the same object.
Registry& global() {
  static Registry registry;
  return registry;
}

namespace {

struct Sample {
  std::string_view label_value;  // empty: no label
  std::string value;
};

// Names, help and labels are views, not copies, so the text behind them must last until the page
// is printed; expose passes string literals and kNatsDropReasons, which do.
struct Family {
  std::string_view name;
  std::string_view help;
  std::string_view type;
  std::string_view label_name;
  std::vector<Sample> samples;
};

// An untouched cell adds no family, so its HELP and TYPE lines are missing too. A cell sets its
// used flag before its value, so a scrape that falls between the two can show a first sample of 0.
template <class T>
void add_single(std::vector<Family>& out, std::string_view name, std::string_view help, std::string_view type,
                const Cell<T>& cell) {
  if (!cell.used()) return;
  out.push_back({name, help, type, {}, {{{}, std::to_string(cell.value())}}});
}

// Cell i is paired with values[i], so the names must stand in the order of the enum or index that
// picks the cell. A wrong order would still compile and count under the wrong label.
template <std::size_t N>
void add_labelled(std::vector<Family>& out, std::string_view name, std::string_view help, std::string_view label,
                  const LabelledCounter<N>& family, const std::array<std::string_view, N>& values) {
  Family f{name, help, "counter", label, {}};
  for (std::size_t i = 0; i < N; ++i) {
    if (family.cells[i].used()) f.samples.push_back({values[i], std::to_string(family.cells[i].value())});
  }
  if (f.samples.empty()) return;
  // Index order is not label order: with all dropout cells used, stalled is cell 3 and
  // uds_disconnected cell 2, yet stalled is printed first.
  std::sort(f.samples.begin(), f.samples.end(),
            [](const Sample& a, const Sample& b) { return a.label_value < b.label_value; });
  out.push_back(std::move(f));
}

}  // namespace

std::string Registry::expose() const {
  std::vector<Family> families;
  add_single(families, "quarrywind_server_subscribers_connected", "Currently connected WebSocket subscribers",
             "gauge", subscribers_connected);
  add_single(families, "quarrywind_server_subscribers_total",
             "Total subscriber connections accepted (lifetime counter)", "counter", subscribers_total);
  add_labelled<2>(families, "quarrywind_server_events_sent_total", "Events written to subscribers", "compressed",
                  events_sent, {"false", "true"});
  // Same order as the Dropout enum, which the dropout method casts to the index: Dropout::stalled
  // is 3 and finds the fourth name.
  add_labelled<4>(families, "quarrywind_server_subscriber_dropouts_total", "Subscriber disconnects, by reason",
                  "reason", dropouts, {"lagged", "send_failed", "uds_disconnected", "stalled"});
  add_single(families, "quarrywind_server_translator_connected", "1 if UDS to translator is connected", "gauge",
             translator_connected);
  add_single(families, "quarrywind_server_bytes_sent_total", "Total bytes written to subscribers (post-compression)",
             "counter", bytes_sent);
  add_labelled<2>(families, "quarrywind_server_accept_failures_total",
                  "Failed accepts on the listeners (usually the descriptor limit), by listener", "listener",
                  accept_failures, {"metrics", "subscribe"});
  add_single(families, "quarrywind_server_payloads_received_total",
             "Payloads read from the source (translator socket or NATS)", "counter", payloads_received);
  add_single(families, "quarrywind_server_payloads_undecodable_total",
             "Payloads that do not decode as an event and reach no subscriber", "counter", payloads_undecodable);
  add_single(families, "quarrywind_server_subscribers_stalled",
             "Subscribers to which nothing could be written for 10 seconds or more", "gauge", subscribers_stalled);
  add_labelled<2>(families, "quarrywind_server_subscribers_refused_total",
                  "Subscriber connections refused because a connection cap was reached, by cap", "cap",
                  subscribers_refused, {"address", "total"});
  add_single(families, "quarrywind_server_nats_connected", "1 if the NATS connection is up", "gauge", nats_connected);
  add_single(families, "quarrywind_server_nats_messages_forwarded_total", "Messages handed to NATS for the edges",
             "counter", nats_forwarded);
  add_single(families, "quarrywind_server_nats_messages_received_total", "Messages received from NATS", "counter",
             nats_received);
  add_labelled<5>(families, "quarrywind_server_nats_messages_dropped_total", "NATS messages dropped, by reason",
                  "reason", nats_dropped, kNatsDropReasons);
  add_single(families, "quarrywind_server_history_bytes", "Bytes of payloads held in the history on disk", "gauge",
             history_bytes);
  add_single(families, "quarrywind_server_history_payloads", "Payloads held in the history on disk", "gauge",
             history_payloads);
  add_single(families, "quarrywind_server_history_oldest_time_us",
             "time_us of the oldest payload held in the history (0 when it is empty)", "gauge",
             history_oldest_time_us);
  add_single(families, "quarrywind_server_history_lost_total",
             "Payloads the history could not keep (it fell behind, or a write failed)", "counter", history_lost);
  add_single(families, "quarrywind_server_history_write_errors_total", "Failed writes to the history", "counter",
             history_write_errors);
  add_single(families, "quarrywind_server_history_damaged_payloads_total",
             "Stored payloads passed over because their record was damaged", "counter", history_damaged);
  add_single(families, "quarrywind_server_history_time_ahead_payloads_total",
             "Stored payloads whose time_us was more than 10 minutes ahead of the clock, not used to place cursors",
             "counter", history_time_ahead);
  add_single(families, "quarrywind_server_history_unreserved_seqs_total",
             "Sequence numbers handed out before their reservation reached the disk", "counter", history_unreserved);
  add_single(families, "quarrywind_server_replay_sessions", "Subscribers currently replaying from the history",
             "gauge", replay_sessions);
  add_single(families, "quarrywind_server_replayed_payloads_total",
             "Payloads read from the history for replaying subscribers", "counter", replayed_payloads);
  // The order of the calls above does not matter for the page: accept_failures_total is added
  // seventh, but its name sorts first.
  std::sort(families.begin(), families.end(), [](const Family& a, const Family& b) { return a.name < b.name; });

  std::string out;
  for (const Family& f : families) {
    out.append("# HELP ").append(f.name).append(" ").append(f.help).append("\n");
    out.append("# TYPE ").append(f.name).append(" ").append(f.type).append("\n");
    for (const Sample& s : f.samples) {
      out.append(f.name);
      // A count of 7 for compressed events gives
      // quarrywind_server_events_sent_total{compressed="true"} 7. Nothing is escaped here, so a
      // label value must hold no quote, backslash or line break.
      if (!f.label_name.empty()) out.append("{").append(f.label_name).append("=\"").append(s.label_value).append("\"}");
      out.append(" ").append(s.value).append("\n");
    }
  }
  return out;
}

}  // namespace qw::metrics
