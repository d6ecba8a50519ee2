// quarrywind-server: start-up sequence and process exit.
#include "cli.hpp"
#include "compression.hpp"
#include "config.hpp"
#include "error.hpp"
#include "history/history.hpp"
#include "ipc_client.hpp"
#include "log.hpp"
#include "metrics/endpoint.hpp"
#include "nats/edge.hpp"
#include "nats/forwarder.hpp"
#include "hub.hpp"
#include "runtime.hpp"
#include "send/backend.hpp"
#include "utf8.hpp"
#include "subscribe/listener.hpp"

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sys/resource.h>

namespace qw {
namespace {

// Start-up after the command line and logging: the configuration, then each part in the order
// the others need it; returns when the subscriber listener stops or start-up fails.
Status run(const Args& args, Runtime& runtime, const Status& workers_from_env) {
  if (!workers_from_env) return workers_from_env.error();
  auto limits = http::Limits::from_env();
  if (!limits) return std::move(limits.error());

  auto config = load_config(args.config);
  if (!config) return std::move(config.error()).context("loading config from " + utf8::lossy(args.config));
  const ServerSection& server = config->server;
  std::optional<NatsSection>& nats = config->nats;
  if (nats) {
    auto checked = apply_nats_environment(*nats, [](const char* name) { return std::getenv(name); });
    if (!checked) return std::move(checked.error()).context("loading config from " + utf8::lossy(args.config));
  }

  QW_INFO(log::target::main, "quarrywind-server starting", {"ws_bind", server.ws_bind.to_string()},
          {"ipc", utf8::lossy(server.ipc_socket_path)});

  auto translator_connected = std::make_shared<std::atomic<bool>>(false);

  if (auto started = start_metrics_server(runtime, server.metrics.bind, translator_connected, *limits); !started) {
    return std::move(started.error());
  }

  auto compressor = load_compressor(server.zstd_dict_path);

  auto ring = Ring::create(server.per_subscriber_buffer);
  if (!ring) return std::move(ring.error());
  std::vector<std::unique_ptr<Hub>> hubs;
  for (std::size_t i = 0; i < runtime.size(); ++i) {
    hubs.push_back(std::make_unique<Hub>(runtime.worker(i), **ring));
    (*ring)->add_hub(*hubs.back());
  }

  // The history reads the ring from before the first publication, so it keeps everything
  // the source reads; it outlives the tasks that publish and replay.
  std::unique_ptr<History> history;
  if (config->history) {
    auto started = History::start(*config->history, **ring);
    if (!started) return std::move(started.error());
    history = std::move(*started);
  }

  auto senders = send::start_backend(server.send, runtime);
  if (!senders) return std::move(senders.error());

  // A publishing node forwards to NATS what the link publishes, reading the ring like a
  // subscriber; it outlives the tasks that publish.
  std::unique_ptr<NatsForwarder> forwarder;
  if (nats && nats->mode == NatsMode::publish) {
    auto started = NatsForwarder::start(*nats, **ring);
    if (!started) return std::move(started.error());
    forwarder = std::move(*started);
  }

  Runtime::StopOnExit stop_tasks_first{runtime};

  auto diagnostics = server.diagnostics ? std::make_shared<SourceDiagnostics>(metrics::global()) : nullptr;
  PayloadSink publish = publishing_sink(**ring, std::move(diagnostics));

  // An edge takes its events from NATS in place of the translator's socket.
  std::unique_ptr<NatsEdge> edge;
  if (nats && nats->mode == NatsMode::edge) {
    auto started = NatsEdge::start(*nats, std::move(publish), translator_connected);
    if (!started) return std::move(started.error());
    edge = std::move(*started);
  } else {
    spawn_translator_link(runtime.next_worker(), server.ipc_socket_path, std::move(publish), translator_connected);
  }

  // The subscriber listener accepts on the main thread for the life of the process.
  auto state = std::make_shared<SubscribeState>();
  state->events = ring->get();
  state->compressor = std::move(compressor);
  for (auto& hub : hubs) state->hubs.push_back(hub.get());
  state->log_connection_ends = server.diagnostics;
  state->stalls.count = server.diagnostics;
  state->stalls.timeout = std::chrono::seconds(server.subscriber_socket.stall_timeout_secs);
  if (server.diagnostics) metrics::global().subscribers_stalled.set(0);
  state->history = history.get();
  state->senders = senders->per_worker;
  boost::asio::io_context main_context(1);
  if (auto served = serve_ws(main_context, runtime, server.ws_bind, state, *limits, server.subscriber_socket,
                             server.serve_zstd_dict);
      !served) {
    return std::move(served.error());
  }
  run_event_loop(main_context, "subscriber listener");
  return Unit{};
}

}  // namespace
}  // namespace qw

int main(int argc, char** argv) {
  using namespace qw;
  // A peer that vanishes must give a write error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Every subscriber is a descriptor: allow as many as the hard limit permits.
  if (rlimit limit{}; ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }

  // A bad worker count is reported once start-up can report errors; the runtime is built
  // with the default meanwhile.
  auto workers = Runtime::workers_from_env();
  Status workers_ok = Unit{};
  if (!workers) workers_ok = std::move(workers.error());
  Runtime runtime(workers ? *workers : Runtime::cpu_count());
  if (auto started = runtime.start(); !started) {
    fatal("Failed building the Runtime: " + started.error().message());
  }

  auto parsed = parse_args(argc, argv);
  if (auto* exit = std::get_if<CliExit>(&parsed)) {
    runtime.stop();
    std::fputs(exit->text.c_str(), exit->status == 0 ? stdout : stderr);
    return exit->status;
  }

  log::install(log::settings_from_env());

  Status result = run(std::get<Args>(parsed), runtime, workers_ok);
  runtime.stop();
  std::fflush(stdout);
  if (!result) {
    std::fputs(result.error().report().c_str(), stderr);
    return 1;
  }
  return 0;
}
