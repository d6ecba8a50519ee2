// The shared compressor used from several threads at once: each message's bytes are exactly
// those of one context at zstd's default level with the dictionary loaded by copy.
#include "compression.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zdict.h>
#include <zstd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

namespace qw {
namespace {

std::string sample_event(int i) {
  return "{\"time_us\":" + std::to_string(1700000000000000 + i) +
         ",\"kind\":\"create\",\"source_instance\":\"relay.example\",\"author_instance\":\"node-" +
         std::to_string(i % 13) + ".example\",\"text\":\"sample text number " + std::to_string(i * 7919) +
         "\",\"languages\":[\"en\"],\"sensitive\":false,\"visibility\":\"public\",\"media_count\":0}";
}

std::string trained_dictionary() {
  std::string samples;
  std::vector<std::size_t> sizes;
  for (int i = 0; i < 1000; ++i) {
    const std::string e = sample_event(i);
    samples += e;
    sizes.push_back(e.size());
  }
  std::string dict(8 * 1024, '\0');
  const std::size_t n = ZDICT_trainFromBuffer(dict.data(), dict.size(), samples.data(), sizes.data(),
                                              static_cast<unsigned>(sizes.size()));
  EXPECT_FALSE(ZDICT_isError(n)) << ZDICT_getErrorName(n);
  dict.resize(ZDICT_isError(n) ? 0 : n);
  return dict;
}

// What one context made the documented way gives for `payload`.
std::string reference_frame(const std::optional<std::string>& dictionary, const std::string& payload) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 3);
  if (dictionary) ZSTD_CCtx_loadDictionary(c, dictionary->data(), dictionary->size());
  std::string out(ZSTD_compressBound(payload.size()), '\0');
  out.resize(ZSTD_compress2(c, out.data(), out.size(), payload.data(), payload.size()));
  ZSTD_freeCCtx(c);
  return out;
}

TEST(SharedCompressor, ThreadsCompressingAtOnceGetTheBytesOfOneDefaultContext) {
  const auto dir = std::filesystem::temp_directory_path() / ("qw-compression-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::vector<std::pair<std::string, std::optional<std::string>>> dictionaries = {
      {"none", std::nullopt},
      {"trained", trained_dictionary()},
      {"raw content", sample_event(5) + sample_event(6)},
  };
  // Small events and large ones, so that compressions overlap and several contexts are used.
  std::vector<std::string> payloads;
  for (int i = 2000; i < 2040; ++i) payloads.push_back(sample_event(i));
  std::string large;
  for (int i = 0; i < 3000; ++i) large += sample_event(i);
  payloads.push_back(large);
  payloads.push_back("");

  for (const auto& [name, dictionary] : dictionaries) {
    std::optional<std::string> path;
    if (dictionary) {
      path = (dir / "dict").string();
      std::ofstream(*path, std::ios::binary) << *dictionary;
    }
    auto compressor = load_compressor(path);
    std::vector<std::string> expected;
    for (const auto& p : payloads) expected.push_back(reference_frame(dictionary, p));

    constexpr int kThreads = 4;
    std::vector<std::vector<std::size_t>> mismatches(kThreads);  // payload indexes, per thread
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int round = 0; round < 3; ++round) {
          for (std::size_t i = 0; i < payloads.size(); ++i) {
            // Each thread in its own order, so different contexts meet different payloads.
            const std::size_t k = (i + static_cast<std::size_t>(t) * 11) % payloads.size();
            if (compressor->compress_payload(payloads[k]) != expected[k]) mismatches[t].push_back(k);
          }
        }
      });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(mismatches[t].empty()) << name << ", thread " << t;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qw
