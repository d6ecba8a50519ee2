/*
 * Turns one message at a time into event text of at most kMaxEventBytes. decode tells plain text
 * from a zstd frame by its first four bytes, compares the dictionary ID in the frame with the one
 * stored by use_dictionary, checks the declared size, and only then decompresses. The context, the
 * dictionary and the output buffer are kept from call to call, so decompressed text is overwritten
 * by a later decode.
 */
#include "message_decoder.hpp"

#include <zstd.h>
#include <zstd_errors.h>

namespace qw::tail {

void MessageDecoder::FreeContext::operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
void MessageDecoder::FreeDictionary::operator()(ZSTD_DDict* dictionary) const { ZSTD_freeDDict(dictionary); }

MessageDecoder::MessageDecoder() : context_(ZSTD_createDCtx()) {
  if (!context_) fatal("zstd returned null pointer when creating a decompression context");
}

Status MessageDecoder::use_dictionary(std::string_view dictionary) {
  if (dictionary.empty()) {
    dictionary_.reset();
    dictionary_id_ = 0;
    return Unit{};
  }
  // A dictionary with zstd's magic number must hold valid entropy tables; anything else is
  // raw content, as it is for the compressor.
  std::unique_ptr<ZSTD_DDict, FreeDictionary> loaded(ZSTD_createDDict(dictionary.data(), dictionary.size()));
  if (!loaded) return Error("zstd cannot load it as a dictionary");
  // Reached only after a successful load, so the pointer and the ID change together. zstd keeps
  // its own copy of the bytes, and the caller may drop them.
  dictionary_ = std::move(loaded);
  dictionary_id_ = ZSTD_getDictID_fromDDict(dictionary_.get());
  return Unit{};
}

MessageDecoder::Outcome MessageDecoder::decode(std::string_view message) {
  Outcome out;
  constexpr std::string_view magic("\x28\xB5\x2F\xFD", 4);
  if (!message.starts_with(magic)) {
    if (message.size() > kMaxEventBytes) {
      out.error = "an uncompressed message of " + std::to_string(message.size()) + " bytes is larger than any event";
      return out;
    }
    out.kind = Outcome::Kind::text;
    // This view points into the caller's message, not into output_, and lasts only as long as that
    // buffer.
    out.text = message;
    return out;
  }
  out.frame_dictionary_id = ZSTD_getDictID_fromFrame(message.data(), message.size());
  if (out.frame_dictionary_id != 0 && out.frame_dictionary_id != dictionary_id_) {
    out.kind = Outcome::Kind::dictionary_mismatch;
    return out;
  }
  // Check the size the frame declares before decoding: a hostile one may declare anything.
  const unsigned long long declared = ZSTD_getFrameContentSize(message.data(), message.size());
  // Both special values are huge as unsigned numbers and must be excluded before comparing. Frames
  // with either go on: the output capacity limits an unknown size, and decompression reports a
  // broken header.
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR && declared > kMaxEventBytes) {
    out.error = "the frame declares " + std::to_string(declared) + " bytes, more than the largest event (" +
                std::to_string(kMaxEventBytes) + ")";
    return out;
  }
  // The buffer is left uninitialised; only the n bytes that zstd wrote are ever exposed.
  if (!output_) output_ = std::make_unique_for_overwrite<char[]>(kMaxEventBytes);
  // A frame without a dictionary ID was made without a trained dictionary (or with raw content).
  const bool with_dictionary = dictionary_ && out.frame_dictionary_id == dictionary_id_;
  // A frame with ID 0 uses the dictionary only if that is raw content, whose ID is 0 too; with
  // trained dictionary 5 loaded it is decompressed without one.
  const std::size_t n =
      with_dictionary
          ? ZSTD_decompress_usingDDict(context_.get(), output_.get(), kMaxEventBytes, message.data(), message.size(),
                                       dictionary_.get())
          : ZSTD_decompressDCtx(context_.get(), output_.get(), kMaxEventBytes, message.data(), message.size());
  if (ZSTD_isError(n)) {
    out.error = ZSTD_getErrorCode(n) == ZSTD_error_dstSize_tooSmall
                    ? "it decompresses to more than the largest event (" + std::to_string(kMaxEventBytes) + " bytes)"
                    : std::string(ZSTD_getErrorName(n));
    return out;
  }
  out.kind = Outcome::Kind::text;
  out.text = std::string_view(output_.get(), n);
  return out;
}

}  // namespace qw::tail
