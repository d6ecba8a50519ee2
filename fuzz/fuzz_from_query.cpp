// Arbitrary query strings: never a crash; present sets are never empty; the debug form
// is always produced.
#include "filters.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view query(reinterpret_cast<const char*>(data), size);
  auto f = qw::from_query(query);
  if (!f) return 0;
  if ((f->languages && f->languages->empty()) || (f->include_instances && f->include_instances->empty()) ||
      (f->exclude_instances && f->exclude_instances->empty()) || (f->kinds && f->kinds->empty()) ||
      (f->visibilities && f->visibilities->empty())) {
    std::abort();
  }
  if (f->debug().empty()) std::abort();
  qw::EventSummary e;
  e.valid = true;
  e.author_instance = "node-a.example";
  e.languages = {"en"};
  (void)qw::matches(*f, e);
  return 0;
}
