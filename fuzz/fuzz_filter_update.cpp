// Arbitrary subscriber messages as filter updates: never a crash; a refusal's reason fits a
// close frame and is UTF-8; an accepted update's sets are never present and empty.
#include "subscribe/filter_update.hpp"
#include "utf8.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view message(reinterpret_cast<const char*>(data), size);
  auto lists = qw::parse_filter_update(message);
  if (!lists) {
    const std::string& reason = lists.error().message();
    if (reason.size() > qw::kMaxCloseReason || !qw::utf8::valid(reason)) std::abort();
    return 0;
  }
  const qw::Filters f = qw::with_lists(qw::Filters{}, *lists);
  if ((f.languages && f.languages->empty()) || (f.include_instances && f.include_instances->empty()) ||
      (f.exclude_instances && f.exclude_instances->empty()) || (f.kinds && f.kinds->empty()) ||
      (f.visibilities && f.visibilities->empty())) {
    std::abort();
  }
  return 0;
}
