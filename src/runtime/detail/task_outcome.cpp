/*
 * Maps the exception that ended a task to the text its handle reports, falling back to
 * kTaskFailedMessage when the exception carries no text or is not a std::exception.
 */
#include "runtime/detail/task_outcome.h"

#include <asio/error.hpp>
#include <system_error>

namespace tavrin::runtime::detail {
namespace {
std::string failed_with(const char* what) {
  if (what == nullptr || *what == '\0') return std::string(kTaskFailedMessage);
  return "A background task failed: " + std::string(what);
}
}  // namespace

std::string task_failure_text(std::exception_ptr failure, bool abort_requested) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::system_error& error) {
    // An operation_aborted with no abort requested is reported as an ordinary failure, with its
    // text.
    if (abort_requested && error.code() == asio::error::operation_aborted) return std::string(kTaskCancelledMessage);
    return failed_with(error.what());
  } catch (const std::exception& error) {
    return failed_with(error.what());
  } catch (...) {
    return std::string(kTaskFailedMessage);
  }
}

}  // namespace tavrin::runtime::detail
