#include "compression.hpp"

#include "error.hpp"
#include "log.hpp"
#include "utf8.hpp"

#include <zstd.h>


namespace qw {

SharedCompressor::~SharedCompressor() { ZSTD_freeCCtx(context_); }

std::string SharedCompressor::compress_payload(std::string_view payload) const {
  // Allocate before locking: the critical section is one call into zstd, which cannot throw.
  std::string out(ZSTD_compressBound(payload.size()), '\0');
  std::size_t n;
  {
    std::lock_guard lock(mutex_);
    n = ZSTD_compress2(context_, out.data(), out.size(), payload.data(), payload.size());
  }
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
  std::size_t rc = ZSTD_CCtx_setParameter(ctx, ZSTD_c_compressionLevel, 0);
  if (!ZSTD_isError(rc)) rc = ZSTD_CCtx_loadDictionary(ctx, dictionary.data(), dictionary.size());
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

std::shared_ptr<const SharedCompressor> load_compressor(const std::optional<std::string>& dictionary_path) {
  ZSTD_CCtx* ctx = nullptr;
  std::string installed;
  if (dictionary_path) {
    const std::string shown = utf8::lossy(*dictionary_path);
    std::string dictionary;
    Error failure("");
    if (!read_whole_file(*dictionary_path, dictionary, &failure)) {
      QW_WARN(log::target::compression, "zstd dict not readable", {"path", shown}, {"error", failure.message()});
    } else {
      ctx = context_with_dictionary(shown, dictionary);
      if (ctx != nullptr) installed = std::move(dictionary);
    }
  }
  if (ctx == nullptr) {
    QW_WARN(log::target::compression, "no zstd dict available; using dictless compression");
    ctx = create_context();
    std::size_t rc = ZSTD_CCtx_setParameter(ctx, ZSTD_c_compressionLevel, 0);
    if (ZSTD_isError(rc)) fatal(std::string("zstd Compressor::new: ") + ZSTD_getErrorName(rc));
  }
  return std::make_shared<const SharedCompressor>(ctx, std::move(installed));
}

}  // namespace qw
