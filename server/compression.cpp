/*
 * Compresses messages with zstd contexts that are borrowed from a free list and handed back after
 * use. load_compressor() makes the first context at start-up and acquire() adds more on demand;
 * both configure them through set_up(), which is what keeps the output identical between contexts.
 * Start-up failures are logged and end in dictionary-free compression or in fatal(), whereas a
 * failure on a single message yields that message uncompressed.
 */
#include "compression.hpp"

#include "error.hpp"
#include "log.hpp"
#include "utf8.hpp"

#include <zstd.h>

#include <new>

namespace qw {

namespace {

// Sets a fresh context up: zstd's default level (0), and the dictionary bytes installed by
// copy when there are any. A zstd result code.
std::size_t set_up(ZSTD_CCtx* ctx, const std::optional<std::string>& dictionary) {
  std::size_t rc = ZSTD_CCtx_setParameter(ctx, ZSTD_c_compressionLevel, 0);
  if (!ZSTD_isError(rc) && dictionary) rc = ZSTD_CCtx_loadDictionary(ctx, dictionary->data(), dictionary->size());
  return rc;
}

}  // namespace

// Belongs to the idle list while linked there and to the caller of acquire() until release();
// `next` is stale in between.
struct SharedCompressor::Context {
  ZSTD_CCtx* zstd;
  Context* next = nullptr;
};

SharedCompressor::SharedCompressor(ZSTD_CCtx_s* first, std::optional<std::string> dictionary)
    : dictionary_(std::move(dictionary)), idle_(new Context{first}) {}

// Frees just the idle contexts and takes no lock, so every compress_payload() call must have
// returned before destruction.
SharedCompressor::~SharedCompressor() {
  while (idle_ != nullptr) {
    Context* c = idle_;
    idle_ = c->next;
    ZSTD_freeCCtx(c->zstd);
    delete c;
  }
}

SharedCompressor::Context* SharedCompressor::acquire() const {
  {
    std::lock_guard lock(idle_mutex_);
    if (Context* c = idle_) {
      idle_ = c->next;
      return c;
    }
  }
  // Runs outside the lock, since creating a context and copying the dictionary into it would hold
  // up the other threads.
  ZSTD_CCtx* zstd = ZSTD_createCCtx();
  if (zstd == nullptr) return nullptr;
  auto* c = new (std::nothrow) Context{zstd};
  // A failed node allocation and a failed set-up share this exit: the zstd context is freed once,
  // and deleting a null `c` does nothing.
  if (c == nullptr || ZSTD_isError(set_up(zstd, dictionary_))) {
    ZSTD_freeCCtx(zstd);
    delete c;
    return nullptr;
  }
  return c;
}

void SharedCompressor::release(Context* context) const {
  std::lock_guard lock(idle_mutex_);
  context->next = idle_;
  idle_ = context;
}

std::string SharedCompressor::compress_payload(std::string_view payload) const {
  // The bound is zstd's worst case, so compression cannot fail for lack of room. Allocating before
  // acquire() means that a throwing allocation leaves no context checked out.
  std::string out(ZSTD_compressBound(payload.size()), '\0');
  Context* context = acquire();
  if (context == nullptr) return std::string(payload);
  const std::size_t n = ZSTD_compress2(context->zstd, out.data(), out.size(), payload.data(), payload.size());
  // Given back before the result is checked, so a failed compression does not lose the context;
  // ZSTD_compress2 starts a new frame on its next use.
  release(context);
  if (ZSTD_isError(n)) return std::string(payload);
  out.resize(n);
  out.shrink_to_fit();
  return out;
}

namespace {

ZSTD_CCtx* create_context() {
  ZSTD_CCtx* ctx = ZSTD_createCCtx();
  if (ctx == nullptr) fatal("zstd returned null pointer when creating new context");
  return ctx;
}

// A context with the dictionary installed, or nullptr (after a WARN) when zstd refuses it.
ZSTD_CCtx* context_with_dictionary(const std::string& shown_path, const std::string& dictionary) {
  ZSTD_CCtx* ctx = create_context();
  std::size_t rc = set_up(ctx, dictionary);
  if (ZSTD_isError(rc)) {
    QW_WARN(log::target::compression, "zstd dict load failed", {"path", shown_path},
            {"error", ZSTD_getErrorName(rc)});
    ZSTD_freeCCtx(ctx);
    return nullptr;
  }
  QW_INFO(log::target::compression, "loaded zstd dict from path", {"path", shown_path});
  return ctx;
}

}  // namespace

const std::string& SharedCompressor::dictionary() const {
  // The function returns a reference, so the empty case needs a string that outlives the call.
  static const std::string none;
  return dictionary_ ? *dictionary_ : none;
}

std::shared_ptr<const SharedCompressor> load_compressor(const std::optional<std::string>& dictionary_path) {
  if (dictionary_path) {
    const std::string shown = utf8::lossy(*dictionary_path);
    std::string dictionary;
    Error failure("");
    if (!read_whole_file(*dictionary_path, dictionary, &failure)) {
      QW_WARN(log::target::compression, "zstd dict not readable", {"path", shown}, {"error", failure.message()});
    } else if (ZSTD_CCtx* ctx = context_with_dictionary(shown, dictionary)) {
      return std::make_shared<const SharedCompressor>(ctx, std::move(dictionary));
    }
  }
  // Reached with no path, an unreadable file or a refused dictionary; the refused context is
  // already freed, so a fresh one is made.
  QW_WARN(log::target::compression, "no zstd dict available; using dictless compression");
  ZSTD_CCtx* ctx = create_context();
  std::size_t rc = set_up(ctx, std::nullopt);
  if (ZSTD_isError(rc)) fatal(std::string("zstd Compressor::new: ") + ZSTD_getErrorName(rc));
  return std::make_shared<const SharedCompressor>(ctx, std::nullopt);
}

}  // namespace qw
