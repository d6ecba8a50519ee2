// Turns the messages of a compressed subscription back into event text: one zstd frame each,
// made with the service's dictionary, never more than the largest frame the service relays.
#pragma once

#include "error.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

struct ZSTD_DCtx_s;
struct ZSTD_DDict_s;

namespace qw::tail {

// The service relays frames of at most 1 MiB; no message stands for more text than that.
inline constexpr std::size_t kMaxEventBytes = 1048576;

class MessageDecoder {
public:
  MessageDecoder();

  // Decodes with `dictionary` from now on ("" for none). Fails, keeping the previous one,
  // when zstd cannot load it.
  Status use_dictionary(std::string_view dictionary);
  // The ID zstd reads from the dictionary in use (0: none, or raw content).
  unsigned dictionary_id() const { return dictionary_id_; }

  struct Outcome {
    enum class Kind {
      text,                 // `text` holds the event (valid until the next call)
      dictionary_mismatch,  // the frame names a dictionary other than the one in use
      failed,               // `error` says why
    };
    Kind kind = Kind::failed;
    std::string_view text;
    std::string error;
    unsigned frame_dictionary_id = 0;
  };

  // A binary message: a zstd frame, or (when the service could not compress) the event
  // itself, recognised by the missing zstd magic number.
  Outcome decode(std::string_view message);

private:
  struct FreeContext {
    void operator()(ZSTD_DCtx_s* context) const;
  };
  struct FreeDictionary {
    void operator()(ZSTD_DDict_s* dictionary) const;
  };
  std::unique_ptr<ZSTD_DCtx_s, FreeContext> context_;
  std::unique_ptr<ZSTD_DDict_s, FreeDictionary> dictionary_;
  unsigned dictionary_id_ = 0;
  std::unique_ptr<char[]> output_;  // kMaxEventBytes, allocated on first use
};

}  // namespace qw::tail
