// Picks how subscriber connections send: io_uring when the kernel allows it (or when the
// configuration asks for it), sendmsg otherwise, and says which in an INFO record.
#pragma once

#include "config.hpp"
#include "error.hpp"
#include "runtime.hpp"
#include "send_uring.hpp"

#include <memory>
#include <vector>

namespace qw {

// One io_uring sender per worker of `runtime`, or none for sendmsg. An error only when
// io_uring is demanded and the kernel refuses it.
Result<std::vector<std::unique_ptr<UringSender>>> start_send_backend(SendBackendSetting setting, Runtime& runtime);

}  // namespace qw
