// The shared zstd compressor: one context at zstd's default level, optionally with the
// configured dictionary installed, used for every compressed message of the process.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

struct ZSTD_CCtx_s;

namespace qw {

class SharedCompressor {
public:
  // `dictionary`: the bytes installed in `context` ("" when none).
  explicit SharedCompressor(ZSTD_CCtx_s* context, std::string dictionary = {})
      : context_(context), dictionary_(std::move(dictionary)) {}
  ~SharedCompressor();
  SharedCompressor(const SharedCompressor&) = delete;
  SharedCompressor& operator=(const SharedCompressor&) = delete;

  // One complete zstd frame of `payload` (content size in the header, no checksum, the
  // dictionary's ID when it has one), or an unchanged copy when zstd reports an error.
  std::string compress_payload(std::string_view payload) const;

  // The dictionary file's bytes as installed at start; empty when compressing without one.
  const std::string& dictionary() const { return dictionary_; }

private:
  // Guards context_. Nothing that can fail runs while it is held, so it cannot be left
  // in a broken state.
  mutable std::mutex mutex_;
  ZSTD_CCtx_s* const context_;
  const std::string dictionary_;
};

// Reads the dictionary (if a path is configured) and creates the compressor, logging what
// it found; dictionary problems fall back to compression without one. Ends the process
// (status 101) only when zstd cannot create or configure a context at all.
std::shared_ptr<const SharedCompressor> load_compressor(const std::optional<std::string>& dictionary_path);

}  // namespace qw
