// php_noctil/tests/probe: PHP functions that let tests read and write the fields of the calling
// thread's ext_globals. Compiled only into the test build of the extension (php_noctil_probe.so);
// the shipped library has none of them.
#ifndef PHP_NOCTIL_TESTS_PROBE_PROBE_H_
#define PHP_NOCTIL_TESTS_PROBE_PROBE_H_

#include "php_noctil/core/php_headers.h"

namespace php_noctil {

// Registers noctil_probe_settings(), noctil_probe_set(), noctil_probe_request(),
// noctil_probe_shm(), noctil_probe_call_stack() and noctil_probe_send_step(), and the functions
// of ProbeCallFunctions() and ProbeInterceptFunctions().
void ProbeStartup(int module_type);
void ProbeShutdown();

// The probes of the call record, the value texts and the value helpers (probe_calls.cpp).
const zend_function_entry* ProbeCallFunctions();

// The probes of the call recorders' error texts (probe_intercept.cpp).
const zend_function_entry* ProbeInterceptFunctions();

}  // namespace php_noctil

#endif  // PHP_NOCTIL_TESTS_PROBE_PROBE_H_
