#include "send_backend.hpp"

#include "log.hpp"

namespace qw {

namespace {

// Only an operator who wrote the [server.send] table is told; without it start-up says
// nothing beyond its usual records.
void announce(const SendSection& section, std::string_view backend, std::string_view reason) {
  if (section.present) {
    QW_INFO(log::target::ws_server, "subscriber send back-end", {"backend", backend}, {"reason", reason});
  }
}

}  // namespace

Result<std::vector<UringSender*>> start_send_backend(const SendSection& section, Runtime& runtime) {
  const SendBackendSetting setting = section.backend;
  std::vector<UringSender*> senders;
  if (setting == SendBackendSetting::sendmsg) {
    announce(section, "sendmsg", "configured");
    return senders;
  }
  for (std::size_t i = 0; i < runtime.size(); ++i) {
    auto sender = UringSender::create(runtime.worker(i));
    if (!sender) {
      if (setting == SendBackendSetting::io_uring) {
        return std::move(sender.error()).context("setting up io_uring for subscriber sends ([server.send] backend)");
      }
      // Refused (an old kernel, a sysctl, a seccomp filter): the plain path serves as well.
      announce(section, "sendmsg", sender.error().message());
      // (Senders already made for other workers stay idle until their loops go.)
      senders.clear();
      return senders;
    }
    senders.push_back(*sender);
  }
  announce(section, "io_uring", setting == SendBackendSetting::io_uring ? "configured" : "available");
  return senders;
}

}  // namespace qw
