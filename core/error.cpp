/*
 * Turns failures into text, ends the process on a fatal one, and reads files whole.
 * Operating-system errors go through describe_os_error, whether they come as a number or a Boost
 * code, so they read alike; Error::report then lays out the chain.
 */
#include "error.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <cstdlib>
#include <cstring>

namespace qw {

std::string describe_os_error(int errnum) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* text = ::strerror_r(errnum, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

std::string describe_exception(std::exception_ptr failure) {
  try {
    // Rethrowing a null pointer is undefined, so a null one drops through to the generic text.
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown error";
}

void fatal(const std::string& message) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", message.c_str());
  // _Exit runs no destructors or exit handlers and need not flush stdio, hence the flush of stdout
  // above.
  std::_Exit(101);
}

bool read_whole_file(const std::string& path, std::string& out, Error* error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = Error::os(errno);
    return false;
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = Error::os(errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    // Appends, so earlier contents of `out` stay, and a failed read leaves what came before it.
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return true;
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
        // Right-aligns the number in five columns: cause 0 gets four spaces before "0: ", seven
        // characters in all, matching the indent of its further lines.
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
