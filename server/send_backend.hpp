// Picks how subscriber connections send: io_uring when the kernel allows it (or when the
// configuration asks for it), sendmsg otherwise; with the [server.send] table written, says
// which in an INFO record.
#pragma once

#include "config.hpp"
#include "error.hpp"
#include "runtime.hpp"
#include "send_uring.hpp"

#include <vector>

namespace qw {

// One io_uring sender per worker of `runtime` (each owned by its worker's event loop), or
// none for sendmsg. An error only when io_uring is demanded and the kernel refuses it.
Result<std::vector<UringSender*>> start_send_backend(const SendSection& section, Runtime& runtime);

}  // namespace qw
