// The event stream without sockets: how a payload is framed as one event, how events are
// numbered and read back from Last-Event-ID, and an outbox that frames its batches as events.
#include "support/events.hpp"
#include "subscribe/event_stream.hpp"
#include "subscribe/outbox.hpp"

#include <gtest/gtest.h>

#include <deque>

namespace qw {
namespace {

using namespace std::string_literals;

// What a browser's EventSource hands its page for one event's lines, by the parsing rules of
// the event stream format: lines end at CR, LF or CRLF; a `data` field's value loses one
// leading space; the values are joined with LF.
std::string as_received(std::string_view stream) {
  std::string data;
  bool any = false;
  std::size_t at = 0;
  while (at < stream.size()) {
    std::size_t end = stream.find_first_of("\r\n", at);
    if (end == std::string_view::npos) end = stream.size();
    const std::string_view line = stream.substr(at, end - at);
    at = end + (stream.substr(end, 2) == "\r\n" ? 2 : 1);
    if (line.empty()) break;  // the event is dispatched
    const std::size_t colon = line.find(':');
    if (line.substr(0, colon) != "data") continue;
    std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (any) data += '\n';
    data.append(value);
    any = true;
  }
  return data;
}

TEST(EventStream, APayloadBecomesDataLinesThatAClientJoinsBack) {
  const struct {
    std::string payload;
    std::string framed;
    std::string received;  // what EventSource gives back
  } cases[] = {
      {R"({"a":1})", "data: {\"a\":1}\n\n", R"({"a":1})"},
      {"", "data: \n\n", ""},
      {"one\ntwo", "data: one\ndata: two\n\n", "one\ntwo"},
      {"trailing\n", "data: trailing\ndata: \n\n", "trailing\n"},
      {"\n", "data: \ndata: \n\n", "\n"},
      {"a\n\nb", "data: a\ndata: \ndata: b\n\n", "a\n\nb"},
      {"crlf\r\nline", "data: crlf\ndata: line\n\n", "crlf\nline"},
      {"cr\rline", "data: cr\ndata: line\n\n", "cr\nline"},
      {"two crs\r\rend\r", "data: two crs\ndata: \ndata: end\ndata: \n\n", "two crs\n\nend\n"},
      {" leading space", "data:  leading space\n\n", " leading space"},
      {"data: looks like a field\n:comment", "data: data: looks like a field\ndata: :comment\n\n",
       "data: looks like a field\n:comment"},
      {"caf\xC3\xA9", "data: caf\xC3\xA9\n\n", "caf\xC3\xA9"},
  };
  for (const auto& c : cases) {
    std::string out = "kept";
    event_stream::append_data(out, c.payload);
    EXPECT_EQ(out, "kept" + c.framed) << c.payload;
    EXPECT_EQ(as_received(c.framed), c.received) << c.payload;
  }
}

TEST(EventStream, IdsNameTheHistorySequenceOrTheRingPosition) {
  std::string out;
  event_stream::append_id_line(out, {event_stream::Ids::kHistory, 1000}, 5);
  event_stream::append_id_line(out, {event_stream::Ids::kRing, 0}, 5);
  // A replayed payload's position lies before the ring's first: the offset wraps it back.
  event_stream::append_id_line(out, {event_stream::Ids::kHistory, 1000}, std::uint64_t(-3));
  event_stream::append_id_line(out, {event_stream::Ids::kRing, 0}, UINT64_MAX);
  EXPECT_EQ(out, "id: h1005\nid: r5\nid: h997\nid: r18446744073709551615\n");
  EXPECT_EQ(std::string_view("id: r18446744073709551615\n").size(), event_stream::Ids::kMaxLine);
}

TEST(EventStream, LastEventIdNamesAHistorySequenceOrNothing) {
  const struct {
    std::string id;
    std::optional<std::uint64_t> seq;
  } cases[] = {
      {"h0", 0},
      {"h42", 42},
      {"h18446744073709551615", UINT64_MAX},
      {"h18446744073709551616", std::nullopt},  // beyond 64 bits
      {"r42", std::nullopt},                    // a ring position: this run's only
      {"42", std::nullopt},                     // not ours
      {"h", std::nullopt},
      {"", std::nullopt},
      {"h-1", std::nullopt},
      {"h+1", std::nullopt},
      {"h 1", std::nullopt},
      {"h1 ", std::nullopt},
      {"h1x", std::nullopt},
      {"H1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(event_stream::history_seq_of(c.id), c.seq) << c.id;
}

// Payloads at consecutive ring positions from `first`, as a hub's reader hands them out.
class NumberedSource final : public ItemSource {
public:
  std::uint64_t take(ItemBatch& out, std::size_t max_items, std::size_t) override {
    for (std::size_t n = 0; !items.empty() && n < max_items; ++n) {
      out.push_back(ItemRef::own(std::move(items.front()), next++));
      items.pop_front();
    }
    return std::exchange(lose, 0);
  }
  bool more() const override { return !items.empty(); }

  std::deque<PayloadPtr> items;
  std::uint64_t next = 0;
  std::uint64_t lose = 0;
};

std::string joined(std::span<const iovec> iov) {
  std::string out;
  for (const iovec& v : iov) out.append(static_cast<const char*>(v.iov_base), v.iov_len);
  return out;
}

PayloadPtr payload(const std::string& bytes) { return prepared(make_payload(bytes)); }

struct EventFixture {
  explicit EventFixture(std::string_view query = "", OutboxLimits limits = {})
      : filters(*from_query(query)), outbox(source, filters, load_compressor(std::nullopt), limits) {
    outbox.frame_as_events({event_stream::Ids::kHistory, 100});
  }
  NumberedSource source;
  Filters filters;
  Outbox outbox;
};

TEST(EventStreamOutbox, EachMatchingItemIsOneEventWithItsId) {
  EventFixture f("wantedKinds=create");
  const std::string a = test::event_json(1), c = test::event_json(3) + "\n";
  f.source.items = {payload(a), payload(test::event_json(2, "delete")), payload("\xff"), payload(c)};
  const auto fill = f.outbox.fill();
  ASSERT_EQ(fill.step, Outbox::Step::send);
  const std::string expected = "id: h100\ndata: " + a + "\n\n" + "id: h103\ndata: " + test::event_json(3) + "\ndata: \n\n";
  EXPECT_EQ(joined(f.outbox.unsent()), expected);
  const auto sent = f.outbox.written(expected.size());
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->messages, 2u);
  EXPECT_EQ(sent->bytes, a.size() + c.size()) << "the payloads' bytes, as for a WebSocket message";
  EXPECT_FALSE(sent->compressed);
  EXPECT_EQ(f.outbox.fill().step, Outbox::Step::idle);
}

TEST(EventStreamOutbox, EachEventIsMadeOncePerPayloadForEveryStream) {
  EventFixture x, y, renumbered;
  renumbered.outbox.frame_as_events({event_stream::Ids::kHistory, 200});
  const auto shared = payload(test::event_json(1));
  for (EventFixture* f : {&x, &y, &renumbered}) {
    f->source.items = {shared};
    ASSERT_EQ(f->outbox.fill().step, Outbox::Step::send);
  }
  ASSERT_EQ(x.outbox.unsent().size(), 1u) << "an event goes out as one piece";
  EXPECT_EQ(x.outbox.unsent()[0].iov_base, y.outbox.unsent()[0].iov_base);
  // A stream that numbers the item otherwise sends its own id line before the shared data.
  const std::string data = "data: " + test::event_json(1) + "\n\n";
  EXPECT_EQ(joined(renumbered.outbox.unsent()), "id: h200\n" + data);
  ASSERT_EQ(renumbered.outbox.unsent().size(), 2u);
  EXPECT_EQ(static_cast<const char*>(renumbered.outbox.unsent()[1].iov_base),
            static_cast<const char*>(x.outbox.unsent()[0].iov_base) + x.outbox.unsent()[0].iov_len - data.size());
}

TEST(EventStreamOutbox, HeartbeatLagAndTheIovecBudget) {
  EventFixture f("", OutboxLimits{.batch_items = 5, .batch_bytes = 1 << 20, .batches_per_turn = 8});
  // A heartbeat alone is a batch of no message.
  f.outbox.owe_heartbeat();
  ASSERT_EQ(f.outbox.fill().step, Outbox::Step::send);
  EXPECT_EQ(joined(f.outbox.unsent()), ":\n\n");
  EXPECT_EQ(f.outbox.written(3)->messages, 0u);

  // Each event takes one iovec: with a heartbeat ahead, four events fill a batch of five.
  for (int i = 0; i < 6; ++i) f.source.items.push_back(payload(test::event_json(i)));
  f.source.lose = 4;
  f.outbox.owe_heartbeat();
  const auto fill = f.outbox.fill();
  EXPECT_EQ(fill.lost, 4u) << "lag is counted as for any subscriber";
  ASSERT_EQ(fill.step, Outbox::Step::send);
  EXPECT_EQ(f.outbox.unsent().size(), 5u);
  const std::string batch = joined(f.outbox.unsent());
  EXPECT_EQ(batch.substr(0, 12), ":\n\nid: h100\n");
  EXPECT_EQ(f.outbox.written(batch.size())->messages, 4u);
  ASSERT_EQ(f.outbox.fill().step, Outbox::Step::send);
  EXPECT_EQ(joined(f.outbox.unsent()).substr(0, 9), "id: h104\n");
}

}  // namespace
}  // namespace qw
