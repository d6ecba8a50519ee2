// What becomes of every payload a source (the translator link or a NATS edge) reads: seen by the
// opt-in diagnostics, prepared once (so no subscriber waits on another for its summary), and
// published on the ring, which drops it when nobody reads.
#pragma once

#include "diagnostics.hpp"
#include "ring.hpp"

#include <functional>
#include <memory>

namespace qw {

using PayloadSink = std::function<void(PayloadPtr)>;

PayloadSink publishing_sink(Ring& ring, std::shared_ptr<SourceDiagnostics> diagnostics = nullptr);

}  // namespace qw
