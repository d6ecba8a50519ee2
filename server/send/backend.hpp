// Picks how subscriber connections send: io_uring when the kernel allows it (or when the
// configuration asks for it), sendmsg otherwise; with the [server.send] table written, says
// which in an INFO record.
#pragma once

#include "send/settings.hpp"
#include "error.hpp"
#include "runtime.hpp"
#include "send/sender.hpp"

#include <memory>
#include <vector>

namespace qw::send {

struct Backend {
  // One sender per worker of the runtime, in its order; each lives as long as its worker.
  std::vector<Sender*> per_worker;
  std::unique_ptr<Sender> shared;  // the sendmsg sender every worker uses, when chosen
};

// An error only when io_uring is demanded and the kernel refuses it.
Result<Backend> start_backend(const SendSection& section, Runtime& runtime);

}  // namespace qw::send
