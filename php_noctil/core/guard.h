// php_noctil/core: runs extension code so that no C++ exception reaches the interpreter.
//
// The callable must not keep objects with destructors alive across a call back into PHP: the
// interpreter leaves a failing script by longjmp, which skips destructors.
#ifndef PHP_NOCTIL_CORE_GUARD_H_
#define PHP_NOCTIL_CORE_GUARD_H_

namespace php_noctil {

// Runs `f`; a failure inside it is dropped, so the request goes on as if the extension were absent.
template <class F>
void Guarded(F&& f) noexcept {
  try {
    f();
  } catch (...) {
  }
}

}  // namespace php_noctil

#endif  // PHP_NOCTIL_CORE_GUARD_H_
