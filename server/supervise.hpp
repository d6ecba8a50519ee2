// Long-lived tasks never end silently: when one fails it is logged as an ERROR, then either
// its owner restarts it or the process ends with status 101.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>

namespace qw {

// A co_spawn completion handler for a task that must run for the life of the process.
// However the task ends (an exception, or returning), it logs `message` at ERROR under
// `target` with the cause as the field "error", then ends the process with status 101.
std::function<void(std::exception_ptr)> fatal_when_ended(std::string_view target, std::string message);

}  // namespace qw
