// The error description that tracing hands to the error statistics: an error message, or the
// error of a SQL, HTTP-call or connection step. Built by one handler under ctxLock, then shared
// read-only (the live transaction keeps the last one).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace noctild::stat {

struct ErrorThrowable {
  int32_t ErrorType = 0;
  std::string ErrorClassName;
  int64_t ErrorCode = 0;
  std::string ErrorMessage;
  std::vector<int32_t> ErrorStack;  // hashes of the stack lines
};

}  // namespace noctild::stat
