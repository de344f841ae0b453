// noctild::counter: the guard every counter task runs its turn under, so that one task's failure
// leaves the others of the loop running; the pack keeps what the task set before it failed.
#pragma once

#include <exception>
#include <string_view>

#include "noctild/util/logutil/logutil.h"

namespace noctild::counter {

// Runs fill; a failure is logged under the task's code as `text` and the failure (with the
// failure's stack on a line of its own when `with_stack`).
template <class F>
void GuardTask(std::string_view code, std::string_view text, F&& fill, bool with_stack = false) {
  try {
    fill();
  } catch (const std::exception& e) {
    if (with_stack) {
      logutil::Println(code, text, std::current_exception());
    } else {
      logutil::Println(code, text, e.what());
    }
  } catch (...) {
    if (with_stack) {
      logutil::Println(code, text, std::current_exception());
    } else {
      logutil::Println(code, text, "unknown failure");
    }
  }
}

}  // namespace noctild::counter
