#include "error.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qw {

std::string describe_os_error(int errnum) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* text = ::strerror_r(errnum, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

void fatal(const std::string& message) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", message.c_str());
  std::_Exit(101);
}

std::string describe(const boost::system::error_code& ec) {
  const auto& cat = ec.category();
  if (cat == boost::system::system_category() || cat == boost::system::generic_category()) {
    return describe_os_error(ec.value());
  }
  return ec.message();
}

namespace {
// Appends text, continuing each further line with the given indent.
void append_indented(std::string& out, const std::string& text, const char* indent) {
  for (char c : text) {
    out.push_back(c);
    if (c == '\n') out += indent;
  }
}
}  // namespace

std::string Error::report() const {
  std::string out = "Error: " + chain_.front();
  if (chain_.size() > 1) {
    out += "\n\nCaused by:";
    const bool numbered = chain_.size() > 2;
    for (std::size_t i = 1; i < chain_.size(); ++i) {
      out += '\n';
      if (numbered) {
        std::string number = std::to_string(i - 1);
        out += std::string(number.size() < 5 ? 5 - number.size() : 0, ' ') + number + ": ";
        append_indented(out, chain_[i], "       ");
      } else {
        out += "    ";
        append_indented(out, chain_[i], "    ");
      }
    }
  }
  out += '\n';
  return out;
}

}  // namespace qw
