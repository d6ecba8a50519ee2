// A subscriber connection's life without a real sender: a fake one records every batch it is
// handed and answers as each case asks (all at once, part of it, later, or never), so parking,
// waking, passing over, partial sends, pongs, lag and closing with a send outstanding are
// seen exactly.
#include "compression.hpp"
#include "history/history.hpp"
#include "metrics/metrics.hpp"
#include "subscribe/session.hpp"
#include "support/events.hpp"
#include "support/net.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <deque>
#include <functional>
#include <filesystem>
#include <thread>
#include <unistd.h>

namespace qw {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

class FakeSender final : public send::Sender {
public:
  // How the next sends are answered; once empty, every byte goes out at once. A `sent` answer's
  // count is capped by the batch.
  std::deque<send::Outcome> answers;
  std::string out;  // every byte that "went out", in order
  int sends = 0;

  send::Outcome send(tcp::socket&, std::span<const iovec> batch, send::Client& client) override {
    ++sends;
    send::Outcome answer = send::Outcome::sent(SIZE_MAX);
    if (!answers.empty()) {
      answer = answers.front();
      answers.pop_front();
    }
    if (answer.kind == send::Outcome::Kind::sent) {
      answer.bytes = take(batch, answer.bytes);
    } else if (answer.kind == send::Outcome::Kind::pending) {
      pending_ = &client;
      keep_ = client.hold();
      batch_ = batch;
    }
    return answer;
  }

  bool pending() const { return pending_ != nullptr; }
  // The pending send ends: `bytes` of it went out, or it failed.
  void finish(std::size_t bytes = SIZE_MAX) {
    bytes = take(batch_, bytes);
    tell([&](send::Client& c) { c.sent(bytes); });
  }
  void fail() {
    tell([](send::Client& c) { c.failed(); });
  }

private:
  std::size_t take(std::span<const iovec> batch, std::size_t limit) {
    std::size_t n = 0;
    for (const iovec& v : batch) {
      const std::size_t part = std::min(v.iov_len, limit - n);
      out.append(static_cast<const char*>(v.iov_base), part);
      n += part;
      if (n == limit) break;
    }
    return n;
  }
  template <class F>
  void tell(F f) {
    auto* client = std::exchange(pending_, nullptr);
    auto keep = std::move(keep_);
    f(*client);
  }

  send::Client* pending_ = nullptr;
  std::shared_ptr<void> keep_;
  std::span<const iovec> batch_;
};

struct Rig {
  explicit Rig(StallPolicy stalls = {}) {
    ring->add_hub(hub);
    state.events = ring.get();
    state.hubs = {&hub};
    state.senders = {&sender};
    state.compressor = load_compressor(std::nullopt);
    state.stalls = stalls;
    tcp::acceptor acceptor(context, {asio::ip::address_v4::loopback(), 0});
    client.connect(acceptor.local_endpoint());
    server = acceptor.accept();
  }

  // The node keeps a history in a folder of its own: `cursor` replays from it. Before anything
  // is published.
  void keep_history() {
    static int counter = 0;
    history_dir = std::filesystem::temp_directory_path() /
                  ("qw-session-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(history_dir);
    HistorySection settings;
    settings.path = history_dir.string();
    settings.fsync_interval_ms = 0;
    history = std::move(*History::start(settings, *ring));
    state.history = history.get();
  }

  // The client goes: each session reads the end of its stream and lets go of itself (a parked
  // session holds itself until then).
  ~Rig() {
    boost::system::error_code ignored;
    client.close(ignored);
    for (int i = 0; i < 500 && !started.expired(); ++i) {
      std::this_thread::sleep_for(1ms);
      run();
    }
    EXPECT_TRUE(started.expired()) << "a session outlived its connection";
    history.reset();
    if (!history_dir.empty()) std::filesystem::remove_all(history_dir);
  }

  std::weak_ptr<Session> start(std::string_view query = "") {
    auto session = std::make_shared<Session>(std::move(server), *from_query(query), state, 0);
    session->start("");
    run();
    started = session;
    return session;
  }
  void run() {
    context.restart();
    context.poll();
  }
  void publish(int seq, const std::string& kind = "create") {
    ring->publish(prepared(make_payload(test::event_json(seq, kind))));
  }
  // Where the event `seq` starts in what went out, or npos.
  std::size_t at(int seq) const { return sender.out.find("\"id\":\"" + std::to_string(seq) + "\""); }
  // Runs the loop until the event `seq` went out, for at most a second.
  bool delivered(int seq) {
    for (int i = 0; i < 500 && at(seq) == std::string::npos; ++i) {
      std::this_thread::sleep_for(2ms);
      run();
    }
    return at(seq) != std::string::npos;
  }

  asio::io_context context;
  std::unique_ptr<Ring> ring = std::move(*Ring::create(1024));
  Hub hub{context, *ring};
  FakeSender sender;
  SubscribeState state;
  tcp::socket client{context};
  tcp::socket server{context};
  std::weak_ptr<Session> started;
  std::filesystem::path history_dir;
  std::unique_ptr<History> history;
};

TEST(Session, ParksWhenCaughtUpAndWakesForWhatItWants) {
  Rig rig;
  auto session = rig.start("wantedKinds=edit");
  EXPECT_EQ(rig.sender.sends, 0);  // parked: nothing to send
  rig.publish(0, "create");
  rig.publish(1, "create");
  rig.run();
  EXPECT_EQ(rig.sender.sends, 0);  // passed over: nothing of it is wanted
  rig.publish(2, "edit");
  rig.publish(3, "create");
  rig.publish(4, "edit");
  rig.run();
  EXPECT_EQ(rig.sender.sends, 1);  // one batch for the wake-up
  EXPECT_EQ(rig.at(1), std::string::npos);
  EXPECT_EQ(rig.at(3), std::string::npos);
  ASSERT_NE(rig.at(2), std::string::npos);
  EXPECT_LT(rig.at(2), rig.at(4));
  EXPECT_FALSE(session.expired());
}

TEST(Session, PartialAndLaterSendsGoOnWhereTheyStopped) {
  Rig rig;
  auto session = rig.start();
  rig.sender.answers = {send::Outcome::sent(7), send::Outcome::pending()};
  for (int i = 0; i < 3; ++i) rig.publish(i);
  rig.run();
  ASSERT_TRUE(rig.sender.pending());
  rig.publish(3);
  rig.run();
  EXPECT_EQ(rig.sender.sends, 2);  // nothing new is handed over while a send is outstanding
  rig.sender.answers = {send::Outcome::pending()};
  rig.sender.finish(5);  // part of the rest; the session hands over what remains
  ASSERT_TRUE(rig.sender.pending());
  rig.sender.finish();
  rig.run();
  // Every event once, in order, each frame whole.
  std::string expected;
  for (int i = 0; i < 4; ++i) {
    const std::string event = test::event_json(i);
    expected += static_cast<char>(0x81);
    expected += static_cast<char>(event.size() < 126 ? event.size() : 126);
    if (event.size() >= 126) {
      expected += static_cast<char>(event.size() >> 8);
      expected += static_cast<char>(event.size() & 0xff);
    }
    expected += event;
  }
  EXPECT_EQ(rig.sender.out, expected);
}

TEST(Session, AnswersAPingWithItsPong) {
  Rig rig;
  auto session = rig.start();
  // A masked ping carrying "hi" (mask 0: the payload as it is).
  const std::string ping = {static_cast<char>(0x89), static_cast<char>(0x82), 0, 0, 0, 0, 'h', 'i'};
  asio::write(rig.client, asio::buffer(ping));
  for (int i = 0; i < 50 && rig.sender.out.empty(); ++i) {
    std::this_thread::sleep_for(2ms);
    rig.run();
  }
  EXPECT_EQ(rig.sender.out, std::string({static_cast<char>(0x8A), 2, 'h', 'i'}));
}

TEST(Session, CountsWhatItLostToLag) {
  Rig rig;
  auto session = rig.start();
  auto& lagged = metrics::global().dropout(metrics::Dropout::lagged);
  const auto before = lagged.value();
  rig.sender.answers = {send::Outcome::pending()};
  rig.publish(0);
  rig.run();
  ASSERT_TRUE(rig.sender.pending());
  // The ring holds 1024: a reader stuck on event 0 loses what was overwritten.
  for (int i = 1; i <= 1100; ++i) rig.publish(i);
  rig.sender.finish();
  rig.run();
  EXPECT_EQ(lagged.value() - before, 1100 - 1024);
  EXPECT_NE(rig.at(1100), std::string::npos);
  EXPECT_EQ(rig.at(1), std::string::npos);
}

// Resuming: the stored events from the cursor on, then live ones (including those published
// while it replayed), each once and in order, with nothing before the cursor.
TEST(Session, ReplaysFromItsCursorThenGoesOnLive) {
  Rig rig;
  rig.keep_history();
  for (int i = 0; i < 40; ++i) rig.publish(i);
  ASSERT_TRUE(test::eventually([&] { return rig.history->written_end() >= 40; }));
  auto session = rig.start("cursor=" + std::to_string(1700000000000000 + 10));
  for (int i = 40; i < 50; ++i) rig.publish(i);
  ASSERT_TRUE(rig.delivered(49));
  for (int i = 50; i < 55; ++i) rig.publish(i);  // after the replay ended
  ASSERT_TRUE(rig.delivered(54));
  EXPECT_EQ(rig.at(9), std::string::npos);
  for (int i = 10; i < 55; ++i) {
    SCOPED_TRACE(i);
    ASSERT_NE(rig.at(i), std::string::npos);
    EXPECT_EQ(rig.sender.out.find("\"id\":\"" + std::to_string(i) + "\"", rig.at(i) + 1), std::string::npos);
    if (i > 10) {
      EXPECT_LT(rig.at(i - 1), rig.at(i));
    }
  }
}

// However the connection ends while the sender holds a send, the descriptor stays the
// session's until the sender has reported, and nothing is sent after it.
TEST(Session, EndsWithASendOutstandingOnlyOnceTheSenderHasReported) {
  struct Case {
    const char* name;
    bool client_leaves;  // else a stall timeout ends it
    bool send_fails;
  };
  for (const Case& c : {Case{"client leaves, send completes", true, false}, Case{"client leaves, send fails", true, true},
                        Case{"stall timeout, send fails", false, true}}) {
    SCOPED_TRACE(c.name);
    Rig rig(c.client_leaves ? StallPolicy{} : StallPolicy{.timeout = 20ms});
    auto session = rig.start();
    rig.sender.answers = {send::Outcome::pending()};
    rig.publish(0);
    rig.run();
    ASSERT_TRUE(rig.sender.pending());
    if (c.client_leaves) {
      rig.client.close();
      for (int i = 0; i < 100 && rig.sender.pending() && !session.expired(); ++i) {
        std::this_thread::sleep_for(2ms);
        rig.run();
      }
    } else {
      rig.context.restart();
      rig.context.run_for(60ms);
    }
    EXPECT_FALSE(session.expired());  // the sender holds it
    const int sends = rig.sender.sends;
    rig.publish(1);
    rig.run();
    if (c.send_fails) {
      rig.sender.fail();
    } else {
      rig.sender.finish();
    }
    rig.run();
    EXPECT_TRUE(session.expired());
    EXPECT_EQ(rig.sender.sends, sends);
  }
}

// ---- filter updates -------------------------------------------------------------------

// A masked client text frame (mask 0: the payload as it is).
std::string client_text(std::string_view text) {
  std::string f = {static_cast<char>(0x81)};
  if (text.size() < 126) {
    f += static_cast<char>(0x80 | text.size());
  } else {
    f += {static_cast<char>(0x80 | 126), static_cast<char>(text.size() >> 8), static_cast<char>(text.size() & 0xff)};
  }
  f.append(4, '\0');
  f.append(text);
  return f;
}
const std::string kPing = {static_cast<char>(0x89), static_cast<char>(0x82), 0, 0, 0, 0, 'u', 'p'};
const std::string kPong = {static_cast<char>(0x8A), 2, 'u', 'p'};

// Kinds in turn, so that each filter set below lets some through and some not.
std::string kind_of(int seq) { return seq % 3 == 0 ? "create" : seq % 3 == 1 ? "boost" : "edit"; }

struct UpdatingRig : Rig {
  UpdatingRig() { state.filter_updates.emplace(); }
  void publish(int seq) { Rig::publish(seq, kind_of(seq)); }
  // The update, then a ping: once its pong went out, the update has been read.
  void send_update(std::string_view update) { asio::write(client, asio::buffer(client_text(update) + kPing)); }
  bool ponged() {
    for (int i = 0; i < 500 && sender.out.find(kPong) == std::string::npos; ++i) {
      std::this_thread::sleep_for(2ms);
      run();
    }
    return sender.out.find(kPong) != std::string::npos;
  }
  // Publishes [from, to) and waits until the history stored them, in steps the ring's 1024
  // slots let it keep.
  void publish_stored(int from, int to) {
    for (int seq = from; seq < to; ++seq) {
      publish(seq);
      if (seq % 200 == 199 || seq + 1 == to) {
        ASSERT_TRUE(test::eventually([&] { return history->written_end() >= std::uint64_t(seq + 1); }));
      }
    }
  }
  // A replay from event 10 on with the old filters, the batch of its first slice held by the
  // sender (the caller checks sender.pending()).
  std::weak_ptr<Session> start_replay_held() {
    sender.answers = {send::Outcome::pending()};
    auto session = start("wantedKinds=create,boost&cursor=" + std::to_string(1700000000000000 + 10));
    for (int i = 0; i < 500 && !sender.pending(); ++i) {
      std::this_thread::sleep_for(2ms);
      run();
    }
    return session;
  }
  // Each event of [from, to) went out once, in order, exactly when `wanted(seq)`.
  void expect_delivered(int from, int to, const std::function<bool(int)>& wanted) {
    std::size_t last = 0;
    for (int seq = from; seq < to; ++seq) {
      SCOPED_TRACE(seq);
      if (!wanted(seq)) {
        EXPECT_EQ(at(seq), std::string::npos);
        continue;
      }
      ASSERT_NE(at(seq), std::string::npos);
      EXPECT_GE(at(seq), last);
      last = at(seq);
    }
  }
};

bool old_set(int seq) { return kind_of(seq) != "edit"; }    // wantedKinds=create,boost
bool new_set(int seq) { return kind_of(seq) != "create"; }  // {"wantedKinds":["boost","edit"]}

// Events published before the update was read are judged by the old filters even when they are
// taken after it (here: held back behind a send that has not finished); those published
// after, by the new ones.
TEST(SessionFilterUpdate, EventsPublishedBeforeTheUpdateKeepTheOldFilters) {
  UpdatingRig rig;
  auto session = rig.start("wantedKinds=create,boost");
  rig.sender.answers = {send::Outcome::pending()};
  rig.publish(0);
  rig.run();
  ASSERT_TRUE(rig.sender.pending());
  for (int seq = 1; seq < 9; ++seq) rig.publish(seq);
  rig.send_update(R"({"wantedKinds":["boost","edit"]})");
  for (int i = 0; i < 20; ++i) {  // time for the read; the outcome is the same without it
    std::this_thread::sleep_for(2ms);
    rig.run();
  }
  rig.sender.finish();
  ASSERT_TRUE(rig.ponged());
  for (int seq = 9; seq < 18; ++seq) rig.publish(seq);
  ASSERT_TRUE(rig.delivered(17));
  rig.expect_delivered(0, 18, [](int seq) { return seq < 9 ? old_set(seq) : new_set(seq); });
}

// A parked session: the wake-up that brings events published before the read judges them by
// the old filters whichever comes first; afterwards the hub passes over what only the old
// filters wanted.
TEST(SessionFilterUpdate, ParkedSessionSwitchesAtTheRead) {
  UpdatingRig rig;
  auto session = rig.start("wantedKinds=create,boost");
  rig.send_update(R"({"wantedKinds":["boost","edit"]})");
  for (int seq = 0; seq < 3; ++seq) rig.publish(seq);  // before the session ran: before the read
  ASSERT_TRUE(rig.ponged());
  ASSERT_TRUE(rig.delivered(1));
  const int sends = rig.sender.sends;
  rig.publish(3);  // a create: no longer wanted, nothing to wake for
  rig.run();
  EXPECT_EQ(rig.sender.sends, sends);
  for (int seq = 4; seq < 9; ++seq) rig.publish(seq);
  ASSERT_TRUE(rig.delivered(8));
  rig.expect_delivered(0, 9, [](int seq) { return seq < 3 ? old_set(seq) : new_set(seq); });
}

// While a replay is under way, the stored events (all published before the read) keep the old
// filters even when they are read from disk after it; live ones after the read take the new.
TEST(SessionFilterUpdate, ReplayedEventsKeepTheOldFilters) {
  UpdatingRig rig;
  rig.keep_history();
  constexpr int kStored = 1200;  // more than one replay slice reads
  ASSERT_NO_FATAL_FAILURE(rig.publish_stored(0, kStored));
  auto session = rig.start_replay_held();
  ASSERT_TRUE(rig.sender.pending());  // the first slice's batch, held
  ASSERT_EQ(rig.at(kStored - 1), std::string::npos);
  rig.send_update(R"({"wantedKinds":["boost","edit"]})");
  for (int i = 0; i < 20; ++i) {  // time for the read
    std::this_thread::sleep_for(2ms);
    rig.run();
  }
  rig.sender.finish();
  ASSERT_TRUE(rig.ponged());
  for (int seq = kStored; seq < kStored + 10; ++seq) rig.publish(seq);
  ASSERT_TRUE(rig.delivered(kStored + 8));  // an edit
  rig.expect_delivered(10, kStored + 10, [](int seq) { return seq < kStored ? old_set(seq) : new_set(seq); });
}

// A message that is no update: the batch under way goes out whole, then a close frame with
// 1008 and the reason, and the connection ends.
TEST(SessionFilterUpdate, AnInvalidUpdateClosesAfterTheBatchInFlight) {
  UpdatingRig rig;
  auto session = rig.start();
  rig.sender.answers = {send::Outcome::sent(5), send::Outcome::pending()};
  rig.publish(0);
  rig.run();
  ASSERT_TRUE(rig.sender.pending());
  asio::write(rig.client, asio::buffer(client_text(R"({"wantedKinds":"boost"})")));
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(2ms);
    rig.run();
  }
  rig.publish(1);
  rig.sender.finish();
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(2ms);
    rig.run();
  }
  // The close frame is out; the connection waits for the client's end so as not to reset it.
  EXPECT_FALSE(session.expired());
  rig.client.shutdown(tcp::socket::shutdown_send);
  for (int i = 0; i < 100 && !session.expired(); ++i) {
    std::this_thread::sleep_for(2ms);
    rig.run();
  }
  EXPECT_TRUE(session.expired());
  const std::string reason = "invalid type for `wantedKinds`: expected an array of strings";
  const std::string event = test::event_json(0, "create");
  const std::string expected = ws::frame(ws::text, event) + ws::frame(ws::close, std::string("\x03\xF0", 2) + reason);
  EXPECT_EQ(rig.sender.out, expected);
}

// A connection that does not read keeps at most two updates waiting for the events published
// before them: one read before any further event replaces the newest waiting one, and one that
// would make a third waiting refuses the connection.
TEST(SessionFilterUpdate, UpdatesWaitingOnASlowReaderAreBounded) {
  const struct {
    const char* name;
    int updates;
    bool event_between;  // an event is published before each update
    bool refused;
  } cases[] = {
      {"at one position, each replaces the last", 6, false, false},
      {"two positions", 2, true, false},
      {"a third position", 3, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdatingRig rig;
    auto session = rig.start("wantedKinds=create,boost");
    rig.sender.answers = {send::Outcome::pending()};
    rig.publish(0);
    rig.run();
    ASSERT_TRUE(rig.sender.pending());  // nothing more is taken until this send ends
    int seq = 1;
    for (int u = 0; u < c.updates; ++u) {
      if (c.event_between) rig.publish(seq++);
      // The last one is the set the test checks for; the others let only creates through.
      const bool last = u + 1 == c.updates;
      asio::write(rig.client, asio::buffer(client_text(last ? R"({"wantedKinds":["boost","edit"]})"
                                                                  : R"({"wantedKinds":["create"]})")));
      for (int i = 0; i < 20; ++i) {  // time for the read
        std::this_thread::sleep_for(2ms);
        rig.run();
      }
    }
    rig.sender.finish();
    rig.run();
    if (c.refused) {
      const std::string close =
          ws::frame(ws::close, std::string("\x03\xF0", 2) + "filter updates faster than the connection reads");
      EXPECT_EQ(rig.sender.out, ws::frame(ws::text, test::event_json(0, kind_of(0))) + close);
      continue;
    }
    const int from = seq;
    for (; seq < from + 9 || kind_of(seq - 1) != "edit"; ++seq) rig.publish(seq);
    ASSERT_TRUE(rig.delivered(seq - 1));
    EXPECT_FALSE(session.expired());
    rig.expect_delivered(from, seq, new_set);
  }
}

// A replay that reaches its ring position after the ring moved on by more than half its slots
// reads on from disk: the events published after the update among them follow the new filters.
TEST(SessionFilterUpdate, EventsReplayedFromDiskAfterTheUpdateTakeTheNewFilters) {
  UpdatingRig rig;
  rig.keep_history();
  constexpr int kStored = 2000;  // more than the first replay slice reads
  ASSERT_NO_FATAL_FAILURE(rig.publish_stored(0, kStored));
  auto session = rig.start_replay_held();
  ASSERT_TRUE(rig.sender.pending());
  rig.send_update(R"({"wantedKinds":["boost","edit"]})");
  for (int i = 0; i < 20; ++i) {  // time for the read
    std::this_thread::sleep_for(2ms);
    rig.run();
  }
  // More than half the ring's 1024 slots after the position the replay joined at.
  constexpr int kAfter = 700;
  ASSERT_NO_FATAL_FAILURE(rig.publish_stored(kStored, kStored + kAfter));
  rig.sender.finish();
  ASSERT_TRUE(rig.ponged());
  const int end = kStored + kAfter + 12;
  ASSERT_NO_FATAL_FAILURE(rig.publish_stored(kStored + kAfter, end));
  ASSERT_TRUE(rig.delivered(end - 1));  // an edit
  rig.expect_delivered(10, end, [](int seq) { return seq < kStored ? old_set(seq) : new_set(seq); });
}

// A parked session with an update waiting for an event before it: the hub's check of what
// wakes it lets through an event that only the new filters want.
TEST(SessionFilterUpdate, AWaitingUpdateWakesForWhatOnlyTheNewFiltersWant) {
  UpdatingRig rig;
  auto session = rig.start("wantedKinds=boost");
  // In this order on the session's thread: event 0 (a create, wanted by neither set) is
  // published and its wake-up queued, the update is read (it waits for event 0), event 2 (an
  // edit, wanted only by the new set) is published, then the wake-up runs.
  asio::write(rig.client, asio::buffer(client_text(R"({"wantedKinds":["edit"]})")));
  asio::post(rig.context, [&] {
    asio::post(rig.context, [&] { rig.Rig::publish(2, "edit"); });
    rig.Rig::publish(0, "create");
  });
  ASSERT_TRUE(rig.delivered(2));
  EXPECT_EQ(rig.at(0), std::string::npos);
}

}  // namespace
}  // namespace qw
