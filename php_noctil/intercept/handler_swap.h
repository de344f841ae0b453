// php_noctil/intercept: putting a wrapper in place of an internal function's handler, and back.
//
// The methods of internal classes are shared by every thread of a thread-safe interpreter, so the
// first thread that replaces a method's handler does so while other threads may be calling it.
// Every access to a handler slot here is therefore atomic (std::atomic_ref on the interpreter's
// own field), and the handler that a wrapper replaced is published in its `saved` slot before the
// wrapper goes in: saved (release), then the handler slot (release), read by the wrapper with an
// acquire load, so a thread that calls the wrapper always finds what it must call on. Every
// thread that installs finds the same handler and stores the same value. Functions are per thread
// and need none of this, but go through the same operations.
//
// A slot only ever holds its function's own handler or its wrapper; a `saved` value is never a
// wrapper. Header-only so that a concurrency test can drive it without an interpreter.
#ifndef PHP_NOCTIL_INTERCEPT_HANDLER_SWAP_H_
#define PHP_NOCTIL_INTERCEPT_HANDLER_SWAP_H_

#include <atomic>

#include "php_noctil/core/php_headers.h"

namespace php_noctil::intercept {

using SavedHandler = std::atomic<zif_handler>;

inline zif_handler load_handler(zend_internal_function& function) {
  return std::atomic_ref<zif_handler>(function.handler).load(std::memory_order_acquire);
}

inline void store_handler(zend_internal_function& function, zif_handler handler) {
  std::atomic_ref<zif_handler>(function.handler).store(handler, std::memory_order_release);
}

// The handler a wrapper calls on; null until the wrapper's first installation.
inline zif_handler saved_handler(const SavedHandler& saved) {
  return saved.load(std::memory_order_acquire);
}

// Puts `wrapper` in place of the handler of an internal function. A user function bearing the
// name is never touched, and a slot that already holds the wrapper is left alone with its saved
// handler. True when the wrapper is in place afterwards.
inline bool override_handler(zend_function* function, SavedHandler& saved, zif_handler wrapper) {
  if (function == nullptr || function->type != ZEND_INTERNAL_FUNCTION) return false;
  zend_internal_function& internal = function->internal_function;
  const zif_handler current = load_handler(internal);
  if (current == wrapper) return true;
  saved.store(current, std::memory_order_release);
  store_handler(internal, wrapper);
  return true;
}

// Puts the saved handler back where the slot holds the wrapper.
inline void restore_handler(zend_function* function, const SavedHandler& saved,
                            zif_handler wrapper) {
  if (function == nullptr || function->type != ZEND_INTERNAL_FUNCTION) return;
  zend_internal_function& internal = function->internal_function;
  const zif_handler original = saved_handler(saved);
  if (original == nullptr || load_handler(internal) != wrapper) return;
  store_handler(internal, original);
}

}  // namespace php_noctil::intercept

#endif  // PHP_NOCTIL_INTERCEPT_HANDLER_SWAP_H_
