#pragma once
// How a task or job that did not return is reported.
#include <exception>
#include <string>
#include <string_view>

namespace tavrin::runtime {

// The texts of a task or blocking job that could not complete.
inline constexpr std::string_view kTaskCancelledMessage = "A background task was cancelled.";
inline constexpr std::string_view kTaskFailedMessage = "A background task failed.";

namespace detail {
// kTaskCancelledMessage for a task that ended by the abort it was asked for, else
// "A background task failed: " and the exception's text (kTaskFailedMessage without one).
std::string task_failure_text(std::exception_ptr failure, bool abort_requested);
}  // namespace detail

}  // namespace tavrin::runtime
