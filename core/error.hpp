// Error values with a chain of context messages, and the text forms users see.
#pragma once

#include <boost/system/error_code.hpp>

#include <exception>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace qw {

// "{description} (os error {number})", the form every operating-system error takes in
// log records and error reports.
std::string describe_os_error(int errnum);

// Display text of an error code: operating-system errors as above, the service's own
// categories by their message alone.
std::string describe(const boost::system::error_code& ec);

// What an exception caught as `std::exception_ptr` says: its what() text, or "unknown error".
std::string describe_exception(std::exception_ptr failure);

// A failure carried up to start-up: the outermost message first, then its causes.
class Error {
public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  static Error os(int errnum) { return Error(describe_os_error(errnum)); }
  static Error from(const boost::system::error_code& ec) { return Error(describe(ec)); }

  // Wraps this error in one more outer message.
  Error context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
  }

  const std::vector<std::string>& chain() const { return chain_; }
  const std::string& message() const { return chain_.front(); }

  // The report written to standard error when start-up fails:
  //   Error: outer
  //
  //   Caused by:
  //       0: cause
  //       1: root cause
  std::string report() const;

private:
  std::vector<std::string> chain_;
};

// Ends the process after a fault it cannot continue from: the message on standard error,
// status 101.
[[noreturn]] void fatal(const std::string& message);

// Reads a whole file; on failure the operating system's error, as "{description} (os error N)".
bool read_whole_file(const std::string& path, std::string& out, Error* error);

// A value or an Error; the start-up path returns these instead of throwing.
template <class T>
class Result {
public:
  Result(T value) : v_(std::move(value)) {}
  Result(Error error) : v_(std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  T* operator->() { return &value(); }
  Error& error() { return std::get<1>(v_); }
  const Error& error() const { return std::get<1>(v_); }

private:
  std::variant<T, Error> v_;
};

struct Unit {};
using Status = Result<Unit>;

}  // namespace qw
