// The subscriber's outbox without sockets, and the reader of client frames beside it.
#include "compression.hpp"
#include "support/events.hpp"
#include "subscribe/outbox.hpp"
#include "ws_codec.hpp"

#include <gtest/gtest.h>

#include <deque>

namespace qw {
namespace {

// An ordered list of payloads as an item source; `lose` items are reported skipped on the
// next take.
class ListSource final : public ItemSource {
public:
  std::uint64_t take(ItemBatch& out, std::size_t max_items, std::size_t max_bytes) override {
    std::size_t bytes = 0;
    for (std::size_t n = 0; !items.empty() && n < max_items && (n == 0 || bytes < max_bytes); ++n) {
      bytes += items.front()->size();
      out.push_back(ItemRef::own(std::move(items.front())));
      items.pop_front();
    }
    return std::exchange(lose, 0);
  }
  bool more() const override { return !items.empty(); }
  // Exact, as a ring's reader is: an outbox then idles without a take whenever it may.
  bool drained() const override { return items.empty() && lose == 0; }

  std::deque<PayloadPtr> items;
  std::uint64_t lose = 0;
};

PayloadPtr event(int seq, const std::string& kind = "create") { return prepared(make_payload(test::event_json(seq, kind))); }

// Builds the expected bytes from a separately made header and the payload, rather than from
// `text_message()`, so a wrong stored header would show up as a difference.
std::string text_frame(const PayloadPtr& p) { return ws::frame_header(ws::text, p->size()) + std::string(p->bytes()); }

// Copies the pieces out, so the result stays usable after `written()` moves the outbox on. Its
// size also serves the tests as the byte count that finishes a batch.
std::string joined(std::span<const iovec> iov) {
  std::string out;
  for (const iovec& v : iov) out.append(static_cast<const char*>(v.iov_base), v.iov_len);
  return out;
}

// The query has to parse, because the result is dereferenced without a check.
Filters filters(std::string_view query) { return *from_query(query); }

struct Fixture {
  explicit Fixture(std::string_view query = "", OutboxLimits limits = {})
      : filters_(filters(query)), outbox(source, filters_, load_compressor(std::nullopt), limits) {}
  // Members are initialised in declaration order, so the source and the filters must stay above
  // the outbox, whose constructor is given both. The tests refill `source.items` later and expect
  // the outbox to see it.
  ListSource source;
  Filters filters_;
  Outbox outbox;
};

TEST(Outbox, BatchHoldsTheMatchingItemsAsExactFrames) {
  Fixture f("wantedKinds=create");
  auto a = event(1), b = event(2, "delete"), c = event(3);
  // Only `a` and `c` may pass: `b` is of another kind, and the two payloads after it are no
  // events. The list holds copies of the pointers, so the test can still compare with `a` and `c`
  // after the take.
  f.source.items = {a, b, make_payload("not an event"), prepared(make_payload("\xff")), c};
  auto fill = f.outbox.fill();
  ASSERT_EQ(fill.step, Outbox::Step::send);
  EXPECT_EQ(joined(f.outbox.unsent()), text_frame(a) + text_frame(c));
  // One piece per message, the payload's own storage: nothing copied per subscriber.
  ASSERT_EQ(f.outbox.unsent().size(), 2u);
  // Comparing addresses and not contents is what proves the sharing; a copy with equal bytes would
  // fail here.
  EXPECT_EQ(f.outbox.unsent()[0].iov_base, a->text_message().data());
  auto sent = f.outbox.written(joined(f.outbox.unsent()).size());
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->messages, 2u);
  // The count covers payload bytes only; frame headers are left out.
  EXPECT_EQ(sent->bytes, a->size() + c->size());
  EXPECT_FALSE(sent->compressed);
  EXPECT_FALSE(f.outbox.in_flight());
  EXPECT_EQ(f.outbox.fill().step, Outbox::Step::idle);
}

TEST(Outbox, PayloadsSitBehindTheirTextHeaderAtEveryLengthBoundary) {
  using namespace std::string_literals;
  // The `s` suffix keeps the zero bytes in the headers, where a plain C string would end at the
  // first one. Lengths up to 125 sit in the second byte, 126 (0x7e) there announces two length
  // bytes, and 127 (0x7f) announces eight. So 65536 gives a header of 10 bytes ending in 00 01 00
  // 00.
  const struct {
    std::size_t length;
    std::string header;
  } cases[] = {
      {0, "\x81\x00"s},
      {125, "\x81\x7d"s},
      {126, "\x81\x7e\x00\x7e"s},
      {65535, "\x81\x7e\xff\xff"s},
      {65536, "\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00"s},
  };
  for (const auto& c : cases) {
    const std::string bytes(c.length, 'x');
    auto p = make_payload(bytes);
    EXPECT_EQ(p->bytes(), bytes) << c.length;
    EXPECT_EQ(p->size(), c.length);
    EXPECT_EQ(p->text_message(), c.header + bytes) << c.length;
    EXPECT_EQ(ws::header_size_of(p->text_message()), c.header.size()) << c.length;
  }
}

TEST(Outbox, PartialWritesPutEveryByteOnTheWireOnceAndCountTheBatchAtTheEnd) {
  // Write sizes cycled through until the batch is out: single bytes, splits inside headers,
  // splits across several frames.
  const std::vector<std::vector<std::size_t>> patterns = {{1}, {2, 3}, {7, 1, 300}, {4096}, {1, 100000}};
  for (const auto& pattern : patterns) {
    Fixture f;
    std::string expected;
    for (int i = 0; i < 20; ++i) {
      f.source.items.push_back(event(i));
      expected += text_frame(f.source.items.back());
    }
    f.outbox.owe_pong("hi");
    // The pong is owed after the items were queued, yet is expected ahead of them on the wire.
    expected = ws::frame_header(ws::pong, 2) + "hi" + expected;
    ASSERT_EQ(f.outbox.fill().step, Outbox::Step::send);
    std::string wire;
    std::optional<Outbox::Sent> sent;
    // The loop ends only when `written()` returns a value, so a batch reported finished too early
    // leaves `wire` short and fails the comparison below.
    for (std::size_t i = 0; !sent; ++i) {
      ASSERT_TRUE(f.outbox.in_flight());
      // Fetched anew in each round, because every write changes what is left, possibly to the
      // middle of a header.
      const std::string unsent = joined(f.outbox.unsent());
      // Caps the write at what remains; 4096 or 100000 may be more than the batch still holds.
      const std::size_t n = std::min(pattern[i % pattern.size()], unsent.size());
      wire += unsent.substr(0, n);
      sent = f.outbox.written(n);
    }
    EXPECT_EQ(wire, expected) << "pattern starting " << pattern[0];
    // Twenty events were queued, so the pong sent with them is not counted as a message.
    EXPECT_EQ(sent->messages, 20u);
  }
}

TEST(Outbox, PongGoesFirstAndOnlyTheLatestIsAnswered) {
  Fixture f;
  f.outbox.owe_pong("one");
  f.outbox.owe_pong("two");
  ASSERT_EQ(f.outbox.fill().step, Outbox::Step::send);
  EXPECT_EQ(joined(f.outbox.unsent()), ws::frame_header(ws::pong, 3) + "two");
  // Five bytes are the whole batch: a header of two and the three of "two".
  auto sent = f.outbox.written(5);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->messages, 0u);
  EXPECT_FALSE(f.outbox.pong_owed());

  // A ping while a batch is out is answered in the next batch, ahead of newer items.
  auto a = event(1), b = event(2);
  f.source.items = {a};
  ASSERT_EQ(f.outbox.fill().step, Outbox::Step::send);
  // An empty ping body still calls for a pong, so whether one is owed cannot be told from the
  // stored text being empty.
  f.outbox.owe_pong("");
  // The earlier `fill()` has already taken `a`, so this assignment replaces an empty list and
  // drops nothing.
  f.source.items = {b};
  ASSERT_TRUE(f.outbox.written(joined(f.outbox.unsent()).size()));
  ASSERT_EQ(f.outbox.fill().step, Outbox::Step::send);
  EXPECT_EQ(joined(f.outbox.unsent()), ws::frame_header(ws::pong, 0) + text_frame(b));

  // With a pong the batch still fits its iovec budget (one system call): one item fewer.
  Fixture small("", OutboxLimits{.batch_items = 3, .batch_bytes = 1 << 20, .batches_per_turn = 8});
  for (int i = 0; i < 5; ++i) small.source.items.push_back(event(i));
  // The pong uses one of the three pieces allowed, which leaves room for two of the five queued
  // events.
  small.outbox.owe_pong("p");
  ASSERT_EQ(small.outbox.fill().step, Outbox::Step::send);
  EXPECT_EQ(small.outbox.unsent().size(), 3u);
  EXPECT_EQ(small.outbox.written(joined(small.outbox.unsent()).size())->messages, 2u);
}

TEST(Outbox, YieldsAfterTheTurnBudgetCountingFilteredBatches) {
  Fixture f("wantedKinds=create", OutboxLimits{.batch_items = 2, .batch_bytes = 1 << 20, .batches_per_turn = 3});
  // Batches: [delete, delete] filtered out, [create, create], [create] and then nothing.
  f.source.items = {event(0, "delete"), event(1, "delete"), event(2), event(3), event(4)};
  ASSERT_EQ(f.outbox.fill().step, Outbox::Step::send);  // turns 1 and 2
  EXPECT_EQ(f.outbox.written(joined(f.outbox.unsent()).size())->messages, 2u);
  ASSERT_EQ(f.outbox.fill().step, Outbox::Step::send);  // turn 3
  EXPECT_EQ(f.outbox.written(joined(f.outbox.unsent()).size())->messages, 1u);
  // The source is empty by now, but the three batches of this turn are spent, so the outbox yields
  // before it finds that out. Only the fill after `new_turn()` can report idle.
  EXPECT_EQ(f.outbox.fill().step, Outbox::Step::yield);
  f.outbox.new_turn();
  EXPECT_EQ(f.outbox.fill().step, Outbox::Step::idle);
}

TEST(Outbox, BatchEndsAtTheByteBudgetAndReportsLostItems) {
  // One byte is less than any event, so each batch holds exactly one: the source gives the first
  // item regardless of size and then stops.
  Fixture f("", OutboxLimits{.batch_items = 512, .batch_bytes = 1, .batches_per_turn = 8});
  f.source.items = {event(1), event(2)};
  f.source.lose = 7;
  auto fill = f.outbox.fill();
  // The loss comes back from the same `fill()` that produced a batch, so a caller has to look at
  // `lost` even when the step is `send`.
  EXPECT_EQ(fill.lost, 7u);
  EXPECT_EQ(f.outbox.written(joined(f.outbox.unsent()).size())->messages, 1u);
  EXPECT_EQ(f.outbox.fill().lost, 0u);
}

TEST(Outbox, AnIdleOutboxGivesBackTheRoomOfABurst) {
  Fixture f;
  // Measured before any item passes through, as the baseline for the check after the burst.
  const std::size_t idle = f.outbox.bookkeeping_bytes();
  for (int i = 0; i < 1000; ++i) f.source.items.push_back(event(i));
  ASSERT_EQ(f.outbox.fill().step, Outbox::Step::send);
  const std::size_t burst = f.outbox.bookkeeping_bytes();
  EXPECT_GT(burst, 1000 * (sizeof(ItemRef) + sizeof(iovec)));
  EXPECT_EQ(f.outbox.written(joined(f.outbox.unsent()).size())->messages, 1000u);
  // The room is measured only after this fill has found nothing to send, since going idle is what
  // is being tested.
  EXPECT_EQ(f.outbox.fill().step, Outbox::Step::idle);
  EXPECT_LE(f.outbox.bookkeeping_bytes(), std::max<std::size_t>(idle, 4096));  // a few KiB kept, not the burst's
  // Small batches afterwards keep working.
  f.source.items = {event(1001)};
  ASSERT_EQ(f.outbox.fill().step, Outbox::Step::send);
  // This is a second payload made from the same sequence number, so only the bytes can match, not
  // the storage.
  EXPECT_EQ(joined(f.outbox.unsent()), text_frame(event(1001)));
}

// Without filters only the payload's own checks decide: an event goes out, a payload that is
// none does not, and an event that is not valid UTF-8 (in a member the event does not read) only
// compressed; whether or not the link worked the checks out before publishing.
TEST(Outbox, WithoutFiltersOnlyEventsGoOutAndAsTextOnlyUtf8) {
  std::string not_utf8 = test::event_json(2);
  // Inserts before the last character, the closing brace, so the JSON gains one more member at its
  // end and only the 0xff byte inside it breaks UTF-8.
  not_utf8.insert(not_utf8.size() - 1, ",\"extra\":\"\xff\"");
  for (const bool prepare : {true, false}) {
    auto payload = [&](const std::string& bytes) { return prepare ? prepared(make_payload(bytes)) : make_payload(bytes); };
    for (const std::string_view query : {"", "compress=true"}) {
      SCOPED_TRACE(std::string(query) + (prepare ? ", prepared" : ", not prepared"));
      const PayloadPtr good = payload(test::event_json(1)), bad_text = payload(not_utf8), none = payload("not an event");
      Fixture f(query);
      f.source.items = {none, good, bad_text};
      ASSERT_EQ(f.outbox.fill().step, Outbox::Step::send);
      const std::string message = joined(f.outbox.unsent());
      if (query.empty()) {
        EXPECT_EQ(message, text_frame(good));
      } else {
        const auto compressed = [](const PayloadPtr& p) {
          // The expected frame comes from a compressor of its own, so the check relies on separate
          // instances giving the same bytes for the same input.
          return ws::frame(ws::binary, load_compressor(std::nullopt)->compress_payload(p->bytes()));
        };
        EXPECT_EQ(message, compressed(good) + compressed(bad_text));
      }
      auto sent = f.outbox.written(message.size());
      ASSERT_TRUE(sent);
      EXPECT_EQ(sent->messages, query.empty() ? 1u : 2u);
    }
  }
}

TEST(Outbox, CompressedSubscribersShareOneBinaryFrame) {
  Fixture one("compress=true"), two("compress=true");
  auto a = event(1);
  one.source.items = {a};
  two.source.items = {a};
  ASSERT_EQ(one.outbox.fill().step, Outbox::Step::send);
  ASSERT_EQ(two.outbox.fill().step, Outbox::Step::send);
  auto x = one.outbox.unsent(), y = two.outbox.unsent();
  ASSERT_EQ(x.size(), 1u);  // header and compressed bytes in one piece
  ASSERT_EQ(y.size(), 1u);
  // Both outboxes must still have their batch in flight here, so that the two addresses belong to
  // live messages and can be compared.
  EXPECT_EQ(x[0].iov_base, y[0].iov_base);  // the same message, made once
  const std::string message = joined(x);
  const std::string packed = message.substr(ws::header_size_of(message));
  EXPECT_EQ(message, ws::frame_header(ws::binary, packed.size()) + packed);
  EXPECT_EQ(load_compressor(std::nullopt)->compress_payload(a->bytes()), packed);
  auto sent = one.outbox.written(joined(x).size());
  EXPECT_TRUE(sent->compressed);
  // For a compressed subscriber the count is the compressed size, again without the frame header.
  EXPECT_EQ(sent->bytes, packed.size());
}

TEST(Outbox, LentItemsStayHeldUntilTheirBatchIsOut) {
  struct Window : LendScope {
    std::vector<PayloadPtr> items = {event(1), event(2)};
  } window;
  class WindowSource final : public ItemSource {
  public:
    explicit WindowSource(Window& w) : w_(w) {}
    // Ignores both limits and lends whatever is left in one go; `next_` makes sure that no item is
    // lent twice.
    std::uint64_t take(ItemBatch& out, std::size_t, std::size_t) override {
      for (; next_ < w_.items.size(); ++next_) out.push_back(ItemRef::lend(w_.items[next_], w_));
      return 0;
    }
    bool more() const override { return next_ < w_.items.size(); }

  private:
    Window& w_;
    std::size_t next_ = 0;
  } source(window);
  Filters all;
  // No compressor is needed, as default filters do not ask for compression.
  Outbox outbox(source, all, nullptr);
  ASSERT_EQ(outbox.fill().step, Outbox::Step::send);
  EXPECT_EQ(window.held(), 2u);
  // Three bytes do not finish the batch, so there is no `Sent` yet and nothing may be released.
  ASSERT_EQ(outbox.written(3), std::nullopt);
  EXPECT_EQ(window.held(), 2u);  // a partial write keeps both
  ASSERT_TRUE(outbox.written(joined(outbox.unsent()).size()));
  EXPECT_EQ(window.held(), 0u);
}

// ---- client frames -------------------------------------------------------------------

std::string client_frame(std::uint8_t first, std::string_view payload, bool masked = true) {
  std::string f(1, static_cast<char>(first));
  const std::uint8_t mask_bit = masked ? 0x80 : 0;
  // Lengths from 126 use the two-byte form, high byte first: 300 becomes 0x01 0x2c. The eight-byte
  // form is not built, so payloads must stay below 65536 bytes.
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(mask_bit | payload.size()));
  } else {
    f.push_back(static_cast<char>(mask_bit | 126));
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xff));
  }
  const char key[4] = {0x11, 0x22, 0x33, 0x44};
  if (masked) f.append(key, 4);
  // Masking XORs each payload byte with the key byte at its position modulo four, starting afresh
  // with every frame.
  for (std::size_t i = 0; i < payload.size(); ++i) f.push_back(masked ? payload[i] ^ key[i % 4] : payload[i]);
  return f;
}

TEST(ClientFrameReader, OutcomesDoNotDependOnHowBytesArrive) {
  using Status = ws::ClientFrameReader::Status;
  // In the first byte of each frame 0x80 marks the final fragment and the low four bits give the
  // opcode: 0 continuation, 1 text, 8 close, 9 ping. So 0x01 opens a fragmented text and 0x80 ends
  // it, while 0xC1 also sets a reserved bit.
  struct Case {
    std::string name;
    std::string bytes;
    Status status;
    std::vector<std::string> pings;
  };
  // At 300 bytes this needs the extended length form, and as a ping it exceeds the 125 bytes
  // allowed to a control frame.
  const std::string long_text(300, 'x');
  const std::vector<Case> cases = {
      {"ping", client_frame(0x89, "abc"), Status::more, {"abc"}},
      {"text then two pings", client_frame(0x81, long_text) + client_frame(0x89, "") + client_frame(0x89, "z"),
       Status::more, {"", "z"}},
      {"ping inside a fragmented message", client_frame(0x01, "he") + client_frame(0x89, "p") + client_frame(0x80, "llo"),
       Status::more, {"p"}},
      {"close ends reading", client_frame(0x88, "") + client_frame(0x89, "late"), Status::closed, {}},
      {"unmasked", client_frame(0x89, "a", false), Status::error, {}},
      {"control frame too long", client_frame(0x89, long_text), Status::error, {}},
      {"invalid UTF-8 text", client_frame(0x81, "\xc3\x28"), Status::error, {}},
      {"UTF-8 split across fragments", client_frame(0x01, "\xc3") + client_frame(0x80, "\xa9"), Status::more, {}},
      {"continuation without a message", client_frame(0x80, "x"), Status::error, {}},
      {"reserved bits", client_frame(0xC1, "x"), Status::error, {}},
  };
  for (const Case& c : cases) {
    // Single bytes split headers, keys and characters; the full size hands over all frames in one
    // call.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, c.bytes.size()}) {
      ws::ClientFrameReader reader;
      std::vector<std::string> pings;
      Status status = Status::more;
      // Feeding stops at the first status other than `more`. With the whole input in one chunk
      // this loop cannot hold back the frame after a close, so the reader itself must ignore the
      // "late" ping.
      for (std::size_t at = 0; at < c.bytes.size() && status == Status::more; at += chunk) {
        status = reader.feed(std::string_view(c.bytes).substr(at, chunk),
                             [&](std::string_view p) { pings.emplace_back(p); });
      }
      EXPECT_EQ(status, c.status) << c.name << ", chunks of " << chunk;
      EXPECT_EQ(pings, c.pings) << c.name << ", chunks of " << chunk;
    }
  }
}

// With messages kept (filter updates), text arrives whole across fragments and pings, not
// checked for UTF-8 (the update's reader names that); a longer one and a binary one are told
// apart as soon as a header shows them.
TEST(ClientFrameReader, KeptMessagesWholeOrTooLongOrBinary) {
  using Kind = ws::ClientFrameReader::Message::Kind;
  struct Case {
    std::string name;
    std::string bytes;
    std::vector<std::pair<Kind, std::string>> messages;
    std::vector<std::string> pings;
  };
  // The limit set below is 8 bytes per message, summed over its fragments: "1234" and "5678" just
  // fit, and the "9" after them makes the message too long. Messages that are too long or binary
  // are expected once each, with no text.
  const std::vector<Case> cases = {
      {"one frame", client_frame(0x81, "{}"), {{Kind::text, "{}"}}, {}},
      {"fragments around a ping", client_frame(0x01, "{\"a") + client_frame(0x89, "p") + client_frame(0x80, "\":1}"),
       {{Kind::text, "{\"a\":1}"}}, {"p"}},
      {"exactly the limit, then an empty one", client_frame(0x81, "12345678") + client_frame(0x81, ""),
       {{Kind::text, "12345678"}, {Kind::text, ""}}, {}},
      {"invalid UTF-8 kept as it is", client_frame(0x81, "\xc3\x28"), {{Kind::text, "\xc3\x28"}}, {}},
      {"too long at its first frame", client_frame(0x81, "123456789") + client_frame(0x89, "after"),
       {{Kind::too_long, ""}}, {"after"}},
      {"too long at a later fragment", client_frame(0x01, "1234") + client_frame(0x00, "5678") + client_frame(0x80, "9"),
       {{Kind::too_long, ""}}, {}},
      {"binary", client_frame(0x82, "{}") + client_frame(0x81, "{}"), {{Kind::binary, ""}, {Kind::text, "{}"}}, {}},
  };
  for (const Case& c : cases) {
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, c.bytes.size()}) {
      ws::ClientFrameReader reader;
      reader.keep_messages(8);
      std::vector<std::pair<Kind, std::string>> messages;
      std::vector<std::string> pings;
      // Runs to the end of the input, unlike the loop in the test above: a message that is too
      // long or binary must leave the status at `more`, and the frames after it must still be
      // read.
      for (std::size_t at = 0; at < c.bytes.size(); at += chunk) {
        ASSERT_EQ(reader.feed(
                      std::string_view(c.bytes).substr(at, chunk), [&](std::string_view p) { pings.emplace_back(p); },
                      [&](const ws::ClientFrameReader::Message& m) { messages.emplace_back(m.kind, m.text); }),
                  ws::ClientFrameReader::Status::more)
            << c.name;
      }
      // Comparing the whole list also catches a message reported twice, for instance once per
      // fragment or per chunk.
      EXPECT_EQ(messages, c.messages) << c.name << ", chunks of " << chunk;
      EXPECT_EQ(pings, c.pings) << c.name << ", chunks of " << chunk;
    }
  }
}

}  // namespace
}  // namespace qw
