/*
 * Builds the callback that passes a source's payloads to the ring, which it holds by reference and
 * which must therefore outlive it.
 */
#include "publishing.hpp"

namespace qw {

PayloadSink publishing_sink(Ring& ring, std::shared_ptr<SourceDiagnostics> diagnostics) {
  if (!diagnostics) {
    return [&ring](PayloadPtr payload) {
      if (ring.wanted()) ring.publish(prepared(std::move(payload)));
    };
  }
  return [&ring, diagnostics = std::move(diagnostics)](PayloadPtr payload) {
    payload->prepare();
    diagnostics->observe(*payload);
    if (ring.wanted()) ring.publish(std::move(payload));
  };
}

}  // namespace qw
