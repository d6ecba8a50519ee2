// quarrywind-server: start-up sequence and process exit.
#include "cli.hpp"
#include "compression.hpp"
#include "diagnostics.hpp"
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
#include <optional>
#include <utility>
#include <sys/resource.h>

namespace qw {
namespace {

// Starts `Part` when its settings are configured; an absent part is null and costs nothing.
template <class Part, class Settings, class... Args>
Result<std::unique_ptr<Part>> start_when(const Settings* settings, Args&&... args) {
  if (settings == nullptr) return std::unique_ptr<Part>();
  return Part::start(*settings, std::forward<Args>(args)...);
}
template <class Part, class Settings, class... Args>
Result<std::unique_ptr<Part>> start_when(const std::optional<Settings>& settings, Args&&... args) {
  return start_when<Part>(settings ? &*settings : nullptr, std::forward<Args>(args)...);
}

// The configuration file, with the NATS credentials the environment gives.
Result<Config> load_service_config(const std::string& path) {
  auto config = load_config(path);
  if (config && config->nats) {
    if (auto checked = apply_nats_environment(*config->nats, [](const char* name) { return std::getenv(name); });
        !checked) {
      return std::move(checked.error()).context("loading config from " + utf8::lossy(path));
    }
  }
  if (!config) return std::move(config.error()).context("loading config from " + utf8::lossy(path));
  return config;
}

// Start-up after the command line and logging: the configuration, then each part in the order
// the others need it; returns when the subscriber listener stops or start-up fails.
Status run(const Args& args, Runtime& runtime, const Status& workers_from_env) {
  if (!workers_from_env) return workers_from_env.error();
  auto limits = http::Limits::from_env();
  if (!limits) return std::move(limits.error());
  auto config = load_service_config(args.config);
  if (!config) return std::move(config.error());
  const ServerSection& server = config->server;

  QW_INFO(log::target::main, "quarrywind-server starting", {"ws_bind", server.ws_bind.to_string()},
          {"ipc", utf8::lossy(server.ipc_socket_path)});

  auto translator_connected = std::make_shared<std::atomic<bool>>(false);
  if (auto started = start_metrics_server(runtime, server.metrics.bind, translator_connected, *limits); !started) {
    return std::move(started.error());
  }
  auto compressor = load_compressor(server.zstd_dict_path);

  // The ring, and a hub on every worker through which its subscribers wait for it.
  auto ring = Ring::create(server.per_subscriber_buffer);
  if (!ring) return std::move(ring.error());
  std::vector<std::unique_ptr<Hub>> hubs;
  for (std::size_t i = 0; i < runtime.size(); ++i) {
    hubs.push_back(std::make_unique<Hub>(runtime.worker(i), **ring));
    (*ring)->add_hub(*hubs.back());
  }

  // Readers of the ring on threads of their own join it before the first publication, so
  // they see everything published; they outlive the tasks that publish and replay.
  auto history = start_when<History>(config->history, **ring);
  if (!history) return std::move(history.error());
  auto senders = send::start_backend(server.send, runtime);
  if (!senders) return std::move(senders.error());
  auto forwarder = start_when<NatsForwarder>(nats_in_mode(config->nats, NatsMode::publish), **ring);
  if (!forwarder) return std::move(forwarder.error());

  Runtime::StopOnExit stop_tasks_first{runtime};

  // The source: an edge takes its events from NATS in place of the translator's socket.
  PayloadSink publish = publishing_sink(**ring, SourceDiagnostics::when_enabled(server.diagnostics));
  auto edge = start_when<NatsEdge>(nats_in_mode(config->nats, NatsMode::edge), publish, translator_connected);
  if (!edge) return std::move(edge.error());
  if (!*edge) spawn_translator_link(runtime.next_worker(), server.ipc_socket_path, std::move(publish), translator_connected);

  // The subscriber listener accepts on the main thread for the life of the process.
  auto state = std::make_shared<SubscribeState>();
  state->events = ring->get();
  state->compressor = std::move(compressor);
  for (auto& hub : hubs) state->hubs.push_back(hub.get());
  state->senders = senders->per_worker;
  state->history = history->get();
  state->log_connection_ends = server.diagnostics;
  state->stalls = StallPolicy::configured(server.diagnostics, server.subscriber_socket.stall_timeout_secs);
  state->caps = ConnectionCaps::configured(server.subscriber_limits);
  state->filter_updates = server.filter_updates;
  state->event_stream = server.event_stream;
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
