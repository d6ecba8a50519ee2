#include "send_backend.hpp"

#include "log.hpp"

namespace qw {

Result<std::vector<UringSender*>> start_send_backend(SendBackendSetting setting, Runtime& runtime) {
  std::vector<UringSender*> senders;
  if (setting == SendBackendSetting::sendmsg) {
    QW_INFO(log::target::ws_server, "subscriber send back-end", {"backend", "sendmsg"}, {"reason", "configured"});
    return senders;
  }
  for (std::size_t i = 0; i < runtime.size(); ++i) {
    auto sender = UringSender::create(runtime.worker(i));
    if (!sender) {
      if (setting == SendBackendSetting::io_uring) {
        return std::move(sender.error()).context("setting up io_uring for subscriber sends ([server.send] backend)");
      }
      // Refused (an old kernel, a sysctl, a seccomp filter): the plain path serves as well.
      QW_INFO(log::target::ws_server, "subscriber send back-end", {"backend", "sendmsg"},
              {"reason", sender.error().message()});
      // (Senders already made for other workers stay idle until their loops go.)
      senders.clear();
      return senders;
    }
    senders.push_back(*sender);
  }
  QW_INFO(log::target::ws_server, "subscriber send back-end", {"backend", "io_uring"},
          {"reason", setting == SendBackendSetting::io_uring ? "configured" : "available"});
  return senders;
}

}  // namespace qw
