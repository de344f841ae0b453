// php_noctil/core: the interpreter's C headers, included with C linkage from C++.
//
// Every file of the extension that needs the engine includes this header and no PHP header
// directly, so the order and the linkage stay the same everywhere.
#ifndef PHP_NOCTIL_CORE_PHP_HEADERS_H_
#define PHP_NOCTIL_CORE_PHP_HEADERS_H_

extern "C" {
#include "SAPI.h"
#include "ext/standard/info.h"
#include "php.h"
#include "php_ini.h"
#include "zend_exceptions.h"
#include "zend_observer.h"
}

#endif  // PHP_NOCTIL_CORE_PHP_HEADERS_H_
