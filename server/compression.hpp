// The shared zstd compressor: contexts at zstd's default level, each with the configured
// dictionary installed (when one loaded), used for every compressed message of the process.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

struct ZSTD_CCtx_s;

namespace qw {

// Threads compress at the same time, each with a context of its own: a context is taken from
// a pool of idle ones (or set up afresh when none is idle) for one message and given back,
// so no thread waits for another's compression, however large the message. Every context is
// set up like the first (level 0, the same dictionary bytes installed by copy), and zstd's
// output depends only on that set-up and the input, so each message's bytes are the same
// whichever context made them. The pool holds at most as many contexts as threads ever
// compressed at once.
class SharedCompressor {
public:
  // `first` is already set up with `dictionary` (nullopt: none installed).
  SharedCompressor(ZSTD_CCtx_s* first, std::optional<std::string> dictionary);
  ~SharedCompressor();
  SharedCompressor(const SharedCompressor&) = delete;
  SharedCompressor& operator=(const SharedCompressor&) = delete;

  // One complete zstd frame of `payload` (content size in the header, no checksum, the
  // dictionary's ID when it has one), or an unchanged copy when zstd reports an error
  // (including failing to set up one more context).
  std::string compress_payload(std::string_view payload) const;

  // The dictionary file's bytes as installed at start; empty when compressing without one.
  const std::string& dictionary() const;

private:
  struct Context;

  // An idle context, or a new one set up like the first; nullptr when zstd cannot make one.
  Context* acquire() const;
  void release(Context* context) const;

  const std::optional<std::string> dictionary_;
  // Guards idle_; held only to take or give back a context, never while compressing.
  mutable std::mutex idle_mutex_;
  mutable Context* idle_ = nullptr;  // a stack linked through Context::next
};

// Reads the dictionary (if a path is configured) and creates the compressor, logging what
// it found; dictionary problems fall back to compression without one. Ends the process
// (status 101) only when zstd cannot create or configure a context at all.
std::shared_ptr<const SharedCompressor> load_compressor(const std::optional<std::string>& dictionary_path);

}  // namespace qw
