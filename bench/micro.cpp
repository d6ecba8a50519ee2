// Microbenchmarks of the per-event work: decoding, matching, compressing, fanning out.
#include "compression.hpp"
#include "event.hpp"
#include "filters.hpp"
#include "history/segment_log.hpp"
#include "log.hpp"
#include "hub.hpp"
#include "synth.hpp"

#include <benchmark/benchmark.h>
#include <zdict.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <zstd.h>

namespace {

using namespace qw;

const std::vector<std::string>& corpus() {
  static const std::vector<std::string> events = [] {
    synth::EventGenerator gen(1);
    std::vector<std::string> out;
    for (int i = 0; i < 4000; ++i) out.push_back(gen.next(1700000000000000 + i));
    return out;
  }();
  return events;
}

// Every corpus event in turn through `read`; MB/s and events/s.
template <class Read>
void read_corpus(benchmark::State& state, Read read) {
  const auto& events = corpus();
  std::size_t i = 0, bytes = 0;
  for (auto _ : state) {
    const std::string& e = events[i++ % events.size()];
    auto r = read(e);
    benchmark::DoNotOptimize(r);
    bytes += e.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetItemsProcessed(state.iterations());
}

void BM_DecodeEvent(benchmark::State& state) {
  read_corpus(state, [](const std::string& e) { return decode_event(e); });
}
BENCHMARK(BM_DecodeEvent);

void BM_DecodeAndSummarize(benchmark::State& state) {
  read_corpus(state, [](const std::string& e) { return summarize(*decode_event(e).event); });
}
BENCHMARK(BM_DecodeAndSummarize);

// What the translator link computes per payload before publishing it.
void BM_SummarizePayload(benchmark::State& state) {
  read_corpus(state, [](const std::string& e) { return summarize_payload(e); });
}
BENCHMARK(BM_SummarizePayload);

void BM_Matches(benchmark::State& state) {
  std::vector<EventSummary> summaries;
  for (const auto& e : corpus()) summaries.push_back(summarize(*decode_event(e).event));
  auto filters = *from_query("wantedKinds=create,boost&wantedLanguages=en,de&excludeInstances=spam.example");
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(matches(filters, summaries[i++ % summaries.size()]));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Matches);

// A dictionary trained on the first 2,000 events of the corpus.
const std::string& trained_dictionary() {
  static const std::string dict = [] {
    const auto& events = corpus();
    std::string samples;
    std::vector<std::size_t> sizes;
    for (std::size_t i = 0; i < 2000; ++i) {
      samples += events[i];
      sizes.push_back(events[i].size());
    }
    std::string out(32 * 1024, '\0');
    out.resize(ZDICT_trainFromBuffer(out.data(), out.size(), samples.data(), sizes.data(),
                                     static_cast<unsigned>(sizes.size())));
    return out;
  }();
  return dict;
}

std::shared_ptr<const SharedCompressor> compressor_with_dictionary() {
  auto path = std::filesystem::temp_directory_path() / ("qw-bench-dict-" + std::to_string(::getpid()));
  std::ofstream(path, std::ios::binary) << trained_dictionary();
  auto compressor = load_compressor(path.string());
  std::filesystem::remove(path);
  return compressor;
}

// Ordinary events compressed, from every thread of the benchmark at once.
template <class Compressor>
void compress_events(benchmark::State& state, Compressor& compressor) {
  const auto& events = corpus();
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 997, in = 0, out = 0;
  for (auto _ : state) {
    const std::string& e = events[2000 + i++ % 2000];  // events the dictionary was not trained on
    auto packed = compressor.compress_payload(e);
    in += e.size();
    out += packed.size();
    benchmark::DoNotOptimize(packed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(in));
  state.SetItemsProcessed(state.iterations());
  state.counters["ratio"] = benchmark::Counter(static_cast<double>(out) / static_cast<double>(in),
                                               benchmark::Counter::kAvgThreads);
}

void BM_CompressWithDictionary(benchmark::State& state) {
  static const auto compressor = compressor_with_dictionary();  // shared by the benchmark's threads
  compress_events(state, *compressor);
}
BENCHMARK(BM_CompressWithDictionary)->Threads(1)->Threads(2)->UseRealTime();

// The arrangement compression had before, for comparison: one context, set up the same way,
// behind one lock.
class LockedContext {
public:
  LockedContext() : context_(ZSTD_createCCtx()) {
    ZSTD_CCtx_setParameter(context_, ZSTD_c_compressionLevel, 0);
    ZSTD_CCtx_loadDictionary(context_, trained_dictionary().data(), trained_dictionary().size());
  }
  ~LockedContext() { ZSTD_freeCCtx(context_); }
  std::string compress_payload(std::string_view payload) {
    std::string out(ZSTD_compressBound(payload.size()), '\0');
    std::lock_guard lock(mutex_);
    out.resize(ZSTD_compress2(context_, out.data(), out.size(), payload.data(), payload.size()));
    return out;
  }

private:
  std::mutex mutex_;
  ZSTD_CCtx* const context_;
};

void BM_CompressOneLockedContext(benchmark::State& state) {
  static LockedContext compressor;
  compress_events(state, compressor);
}
BENCHMARK(BM_CompressOneLockedContext)->Threads(1)->Threads(2)->UseRealTime();

// What the translator link does per ordinary event before publishing it (the payload object,
// the summary and the UTF-8 check), and what each subscriber then pays to read them.
void BM_PayloadPrepare(benchmark::State& state) {
  read_corpus(state, [](const std::string& e) { return prepared(make_payload(e)); });
}
BENCHMARK(BM_PayloadPrepare);

void BM_PreparedSummaryRead(benchmark::State& state) {
  std::vector<PayloadPtr> payloads;
  for (std::size_t i = 0; i < 1024; ++i) payloads.push_back(prepared(make_payload(corpus()[i])));
  std::size_t i = 0;
  for (auto _ : state) {
    const PayloadPtr& p = payloads[i++ % payloads.size()];
    benchmark::DoNotOptimize(p->summary().valid && p->is_utf8());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PreparedSummaryRead);

// One publish and the wake-up of every parked receiver, each taking its item and parking
// again: the ring's whole cost of fanning one event out to N subscribers.
struct Receiver : RingWaiter {
  Ring* ring;
  Hub* hub;
  std::uint64_t position;
  std::vector<PayloadPtr> items;
  void on_ring_ready() override {
    items.clear();
    ring->take(position, items, 64, 1 << 20);
    hub->park(*this, position);
  }
};

void BM_RingPublish(benchmark::State& state) {
  Ring ring(4096);
  boost::asio::io_context ctx;
  Hub hub(ctx, ring);
  ring.add_hub(hub);
  std::vector<Receiver> receivers(static_cast<std::size_t>(state.range(0)));
  for (auto& r : receivers) {
    r.ring = &ring;
    r.hub = &hub;
    r.position = ring.subscribe();
    hub.park(r, r.position);
  }
  auto payload = make_payload(corpus()[0]);
  for (auto _ : state) {
    ring.publish(payload);
    ctx.restart();
    ctx.poll();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RingPublish)->Arg(1000)->Arg(10000);

// ---- the history's store -------------------------------------------------------------------
// Appends in batches of 256 corpus events (one write each, no flush: the page cache is what a
// batch costs the writer thread; flushes run once a second), and reading everything back from
// a cursor with the checksums checked, as a replay does.

struct HistoryDir {
  HistoryDir() : path(std::filesystem::temp_directory_path() / ("qw-micro-history-" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(path);
  }
  ~HistoryDir() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
};

std::vector<history::Entry> history_batch(std::uint64_t first_seq, std::size_t count) {
  std::vector<history::Entry> out;
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back({first_seq + i, prepared(make_payload(corpus()[(first_seq + i) % corpus().size()]))});
  }
  return out;
}

void BM_HistoryAppendBatch(benchmark::State& state) {
  HistoryDir dir;
  auto log = std::move(*history::Log::open(dir.path, {std::uint64_t{1} << 40, std::chrono::hours(24), 64 << 20}));
  const auto batch_size = static_cast<std::size_t>(state.range(0));
  auto batch = history_batch(0, batch_size);
  std::uint64_t seq = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (auto& e : batch) e.seq = seq++;
    if (log->append(batch) != 0) state.SkipWithError("append failed");
    for (const auto& e : batch) bytes += e.payload->size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HistoryAppendBatch)->Arg(1)->Arg(256);

void BM_HistoryReadFromCursor(benchmark::State& state) {
  HistoryDir dir;
  auto log = std::move(*history::Log::open(dir.path, {std::uint64_t{1} << 40, std::chrono::hours(24), 64 << 20}));
  constexpr std::size_t kEvents = 100000;
  for (std::uint64_t seq = 0; seq < kEvents; seq += 1000) log->append(history_batch(seq, 1000));
  std::size_t bytes = 0;
  std::int64_t records = 0;
  for (auto _ : state) {
    auto start = log->find(1700000000000000 + 10);
    std::uint64_t offset = start->offset;
    std::uint64_t next = 0;
    for (auto segment = start->segment; segment; segment = log->segment_from(next), offset = 0) {
      history::RecordReader reader(segment->fd(), offset);
      history::RecordView r;
      while (reader.next(segment->size(), r) == history::RecordReader::Status::record) {
        bytes += r.payload.size();
        next = r.seq + 1;
        ++records;
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetItemsProcessed(records);
}
BENCHMARK(BM_HistoryReadFromCursor)->Unit(benchmark::kMillisecond);

// The read path across cores: T reader threads (each a worker with its hub) and 1,000
// sessions per thread; one publisher publishes bursts of 16 items and waits until every
// session has them. Arg 1 picks the path: 0, every session takes from the ring itself (one
// lock and one shared reference count per item and session); 1, each hub takes the items
// once per wake-up and lends them to its sessions. Counters: the ring's process-wide lock
// acquisitions and shared read-modify-writes per delivered message (all threads).
struct PathReader final : RingWaiter {
  PathReader(Ring& ring, Hub& hub, bool lend) : ring(ring), hub(hub), reader(ring, hub), lend(lend) {}
  Ring& ring;
  Hub& hub;
  HubReader reader;  // registered as a ring reader either way
  bool lend;
  std::uint64_t position = 0;
  ItemBatch items;
  std::vector<PayloadPtr> owned;
  std::uint64_t* delivered = nullptr;
  void on_ring_ready() override {
    if (lend) {
      reader.take(items, 512, 1 << 30);
      *delivered += items.size();
      items.clear();
      hub.park(*this, reader.position());
    } else {
      ring.take(position, owned, 512, 1 << 30);
      *delivered += owned.size();
      owned.clear();
      hub.park(*this, position);
    }
  }
};

void BM_ReadPathAcrossThreads(benchmark::State& state) {
  const auto threads = static_cast<std::size_t>(state.range(0));
  const bool lend = state.range(1) == 1;
  constexpr std::size_t kSessions = 1000;
  constexpr int kBurst = 16;
  Ring ring(4096);
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts;
  std::vector<std::unique_ptr<Hub>> hubs;
  for (std::size_t t = 0; t < threads; ++t) {
    contexts.push_back(std::make_unique<boost::asio::io_context>(1));
    hubs.push_back(std::make_unique<Hub>(*contexts.back(), ring));
    ring.add_hub(*hubs.back());
  }
  std::vector<std::uint64_t> delivered(threads * 16, 0);  // one per thread, a cache line apart
  std::vector<std::atomic<std::uint64_t>> seen(threads);
  std::vector<RingCounters> totals(threads);
  std::vector<std::vector<std::unique_ptr<PathReader>>> readers(threads);
  std::vector<std::thread> workers;
  std::atomic<bool> done{false};
  for (std::size_t t = 0; t < threads; ++t) {
    for (std::size_t i = 0; i < kSessions; ++i) {
      auto r = std::make_unique<PathReader>(ring, *hubs[t], lend);
      r->position = r->reader.position();
      r->delivered = &delivered[t * 16];
      hubs[t]->park(*r, r->position);
      readers[t].push_back(std::move(r));
    }
    workers.emplace_back([&, t] {
      auto& ctx = *contexts[t];
      const RingCounters start = ring_counters();
      while (!done.load(std::memory_order_acquire)) {
        ctx.restart();
        ctx.run_one_for(std::chrono::milliseconds(1));
        seen[t].store(delivered[t * 16], std::memory_order_release);
      }
      totals[t] = {ring_counters().locks - start.locks, ring_counters().shared_rmw - start.shared_rmw};
    });
  }
  auto payload = make_payload(corpus()[0]);
  const RingCounters start = ring_counters();
  std::uint64_t expected = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBurst; ++i) ring.publish(payload);
    expected += kBurst * kSessions;
    for (std::size_t t = 0; t < threads; ++t) {
      while (seen[t].load(std::memory_order_acquire) < expected) std::this_thread::yield();
    }
  }
  RingCounters sum{ring_counters().locks - start.locks, ring_counters().shared_rmw - start.shared_rmw};
  done.store(true, std::memory_order_release);
  for (auto& w : workers) w.join();
  for (const auto& t : totals) {
    sum.locks += t.locks;
    sum.shared_rmw += t.shared_rmw;
  }
  const double messages = static_cast<double>(expected * threads);
  state.SetItemsProcessed(static_cast<std::int64_t>(messages));
  state.counters["locks_per_msg"] = messages > 0 ? static_cast<double>(sum.locks) / messages : 0;
  state.counters["shared_rmw_per_msg"] = messages > 0 ? static_cast<double>(sum.shared_rmw) / messages : 0;
}
BENCHMARK(BM_ReadPathAcrossThreads)
    ->ArgsProduct({{2, 4, 8, 16}, {0, 1}})
    ->ArgNames({"threads", "lend"})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// ---- adversarial payloads ------------------------------------------------------------------
// An ordinary event whose `raw` (or list of languages) takes a shape that is costly to read,
// about 1 MiB in all (the largest frame the translator link accepts): what a hostile or broken
// translator could send. The summary path is what the service runs on every payload.

constexpr std::size_t kAdversarialBytes = 1 << 20;

std::string event_with(const std::string& languages, const std::string& raw) {
  return "{\"time_us\":1700000000000000,\"kind\":\"create\",\"source_instance\":\"relay.example\","
         "\"author_instance\":\"node-a.example\",\"account\":\"alice\",\"source_software\":\"mastodon\","
         "\"url\":\"https://node-a.example/1\",\"id\":\"1\",\"languages\":" +
         languages + ",\"sensitive\":false,\"visibility\":\"public\",\"media_count\":0,\"raw\":" + raw + "}";
}

// `open` + as many copies of `item` (joined by `separator`) as fit beside the rest of the
// event + `close`.
std::string repeated(const std::string& open, const std::string& item, const std::string& close,
                     const std::string& separator = ",") {
  const std::size_t budget = kAdversarialBytes - event_with("[]", "null").size();
  std::string out = open + item;
  while (out.size() + separator.size() + item.size() + close.size() <= budget) out.append(separator).append(item);
  return out + close;
}

std::string with_raw(const std::string& raw) { return event_with("[\"en\"]", raw); }

struct Shape {
  const char* name;
  std::function<std::string()> payload;
};

std::vector<Shape> adversarial_shapes() {
  return {
      {"small_numbers", [] { return with_raw(repeated("[", "0", "]")); }},
      {"deep_nesting", [] { return with_raw(repeated("[", std::string(125, '[') + std::string(125, ']'), "]")); }},
      {"short_strings", [] { return with_raw(repeated("[", "\"ab\"", "]")); }},
      {"short_members", [] { return with_raw(repeated("{", "\"k\":0", "}")); }},
      {"u_escapes", [] { return with_raw(repeated("\"", "\\u00e9", "\"", "")); }},
      {"newline_escapes", [] { return with_raw(repeated("\"", "\\n", "\"", "")); }},
      {"long_number", [] { return with_raw(repeated("1.", "2", "", "")); }},
      {"long_exponent", [] { return with_raw(repeated("1e-", "1", "", "")); }},
      // Not `raw`, but a list the summary keeps.
      {"many_languages", [] { return event_with(repeated("[", "\"EN\"", "]"), "null"); }},
  };
}

// About 1 MiB of events in one payload's `raw`: a large message that takes milliseconds to
// compress.
std::string large_payload() {
  std::string events = "[";
  for (std::size_t i = 0; events.size() + corpus()[i % corpus().size()].size() + 2 < kAdversarialBytes - 512; ++i) {
    if (i > 0) events += ',';
    events += corpus()[i % corpus().size()];
  }
  return with_raw(events + "]");
}

// Ordinary events compressed on this thread while another thread compresses large payloads
// without pause: with one locked context every small message queues behind a large one.
template <class Compressor>
void compress_beside_large(benchmark::State& state, Compressor& compressor) {
  const auto& events = corpus();
  const std::string large = large_payload();
  std::atomic<bool> stop{false};
  std::thread background([&] {
    while (!stop.load()) benchmark::DoNotOptimize(compressor.compress_payload(large));
  });
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(compressor.compress_payload(events[2000 + i++ % 2000]));
  stop = true;
  background.join();
  state.SetItemsProcessed(state.iterations());
}

void BM_CompressBesideLarge_OneLockedContext(benchmark::State& state) {
  LockedContext compressor;
  compress_beside_large(state, compressor);
}
BENCHMARK(BM_CompressBesideLarge_OneLockedContext)->UseRealTime();

void BM_CompressBesideLarge_ContextPerThread(benchmark::State& state) {
  auto compressor = compressor_with_dictionary();
  compress_beside_large(state, *compressor);
}
BENCHMARK(BM_CompressBesideLarge_ContextPerThread)->UseRealTime();

// One adversarial event per iteration through `read`; MB/s of payload.
template <class Read>
void run_adversarial(benchmark::State& state, const std::string& payload, Read read) {
  if (!decode_event(payload).event) state.SkipWithError("the payload does not decode");
  for (auto _ : state) {
    auto s = read(payload);
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}

void register_adversarial() {
  for (const Shape& shape : adversarial_shapes()) {
    auto payload = std::make_shared<std::string>(shape.payload());
    auto add = [&](const char* path, auto read) {
      benchmark::RegisterBenchmark((std::string(path) + shape.name).c_str(), [payload, read](benchmark::State& state) {
        run_adversarial(state, *payload, read);
      });
    };
    add("BM_Adversarial_Summary/", [](const std::string& p) { return summarize_payload(p); });
    add("BM_Adversarial_FullDecode/", [](const std::string& p) { return decode_event(p); });
  }
}

}  // namespace

int main(int argc, char** argv) {
  register_adversarial();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
