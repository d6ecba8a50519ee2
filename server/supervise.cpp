/*
 * Turns the end of a long-lived task into a logged error and process exit.
 */
#include "supervise.hpp"

#include "error.hpp"
#include "log.hpp"

namespace qw {

std::function<void(std::exception_ptr)> fatal_when_ended(std::string_view target, std::string message) {
  // `target` is captured as a view, so its text must outlive the handler.
  return [target, message = std::move(message)](std::exception_ptr failure) {
    const std::string what = failure ? describe_exception(failure) : "the task returned";
    QW_ERROR(target, message, {"error", what});
    fatal(message + ": " + what);
  };
}

}  // namespace qw
