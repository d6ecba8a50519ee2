#include "send/backend.hpp"

#include "log.hpp"
#include "send/sendmsg_sender.hpp"
#include "send/uring_sender.hpp"

namespace qw::send {

namespace {

// Only an operator who wrote the [server.send] table is told; without it start-up says
// nothing beyond its usual records.
void announce(const SendSection& section, std::string_view backend, std::string_view reason) {
  if (section.present) {
    QW_INFO(log::target::ws_server, "subscriber send back-end", {"backend", backend}, {"reason", reason});
  }
}

Backend plain(Runtime& runtime) {
  Backend backend;
  backend.shared = std::make_unique<SendmsgSender>();
  backend.per_worker.assign(runtime.size(), backend.shared.get());
  return backend;
}

}  // namespace

Result<Backend> start_backend(const SendSection& section, Runtime& runtime) {
  const SendBackendSetting setting = section.backend;
  if (setting == SendBackendSetting::sendmsg) {
    announce(section, "sendmsg", "configured");
    return plain(runtime);
  }
  Backend backend;
  for (std::size_t i = 0; i < runtime.size(); ++i) {
    auto sender = UringSender::create(runtime.worker(i));
    if (!sender) {
      if (setting == SendBackendSetting::io_uring) {
        return std::move(sender.error()).context("setting up io_uring for subscriber sends ([server.send] backend)");
      }
      // Refused (an old kernel, a sysctl, a seccomp filter): the plain path serves as well.
      // (Senders already made for other workers stay idle until their loops go.)
      announce(section, "sendmsg", sender.error().message());
      return plain(runtime);
    }
    backend.per_worker.push_back(*sender);
  }
  announce(section, "io_uring", setting == SendBackendSetting::io_uring ? "configured" : "available");
  return backend;
}

}  // namespace qw::send
