/*
 * abort_all copies the controls under the mutex and aborts them only after releasing it; size
 * counts the tasks whose entries have not been erased yet.
 */
#include "runtime/task_set.h"

#include <vector>

namespace tavrin::runtime {

void TaskSet::abort_all() {
  std::vector<std::shared_ptr<detail::TaskControl>> running;
  {
    std::lock_guard lock(state_->mutex);
    for (auto& [id, control] : state_->running) running.push_back(control);
  }
  for (auto& control : running) control->abort();
}

std::size_t TaskSet::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->running.size();
}

}  // namespace tavrin::runtime
