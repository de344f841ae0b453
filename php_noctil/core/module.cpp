// php_noctil/core: the module entry, module start-up and shutdown, the information page and the
// per-thread globals constructor and destructor.
#include <cstring>

#include "php_noctil/core/engine_hooks.h"
#include "php_noctil/core/guard.h"

#include "php_noctil/core/php_noctil.h"
#include "php_noctil/core/shm_link.h"
#include "php_noctil/core/transport.h"
#include "php_noctil/intercept/hook_table.h"
// The PHP functions' argument information and entries (ext_functions), generated from
// noctil.stub.php; the functions are defined in php_functions.cpp.
#include "php_noctil/core/arginfo/noctil_arginfo.h"
#ifdef NOCTIL_TEST_PROBE
#include "php_noctil/tests/probe/probe.h"
#endif

ZEND_DECLARE_MODULE_GLOBALS(noctil)

#if defined(ZTS) && defined(COMPILE_DL_NOCTIL)
ZEND_TSRMLS_CACHE_DEFINE()
#endif

namespace {

void ClearRequestArea() {
  std::memset(&NOCTIL_G(request), 0, sizeof(NOCTIL_G(request)));
}

}  // namespace

// The interpreter allocates a thread's record (uninitialised memory on thread-safe builds) and
// calls this before the settings are stored into it.
void globals_ctor(void* record) {
#if defined(ZTS) && defined(COMPILE_DL_NOCTIL)
  ZEND_TSRMLS_CACHE_UPDATE();
#endif
  auto* g = static_cast<zend_noctil_globals*>(record);
  std::memset(g, 0, sizeof(*g));
  g->shm_mapping = -1;
  g->shm_mutex = nullptr;
}

// Sends what the thread's buffer still holds and closes the shared-block descriptors that the
// thread opened.
void globals_dtor(void* record) {
  auto* g = static_cast<zend_noctil_globals*>(record);
  php_noctil::FlushEndingThread(g);
  php_noctil::CloseShmHandles(g);
}

static PHP_MINIT_FUNCTION(noctil) {
  php_noctil::Guarded([&] {
    php_noctil::RegisterSettings(type, module_number);
    // The step timers' readings are settled from the time-stamp counter where the kernel itself
    // trusts it; a reading of the clock costs several times more.
    php_noctil::core::set_counter_settling(php_noctil::core::kernel_clock_is_tsc());
    php_noctil::OpenTransport();
    php_noctil::intercept::prepare_handler_overrides();
    php_noctil::InstallEngineHooks(NOCTIL_G(ext_hook_zend_execute_ex_enabled),
                                   NOCTIL_G(ext_hook_zend_execute_internal_enabled),
                                   NOCTIL_G(ext_error_enabled), NOCTIL_G(ext_exception_enabled));
    ClearRequestArea();
    php_noctil::core::udp_reset_buffer(NOCTIL_G(send));
    if (NOCTIL_G(shm_enabled)) {
      NOCTIL_G(request).shm_view = nullptr;
      shm_close();
      shm_mutex_close();
      shm_mutex_open();
      shm_open();
    }
#ifdef NOCTIL_TEST_PROBE
    php_noctil::ProbeStartup(type);
#endif
  });
  return SUCCESS;
}

static PHP_MSHUTDOWN_FUNCTION(noctil) {
  php_noctil::Guarded([&] {
#ifdef NOCTIL_TEST_PROBE
    php_noctil::ProbeShutdown();
#endif
    const bool shm_enabled = NOCTIL_G(shm_enabled);
    php_noctil::UnregisterSettings(type, module_number);
    php_noctil::CloseTransport();
    if (shm_enabled) {
      shm_close();
      shm_mutex_close();
    }
    php_noctil::RemoveEngineHooks();
    php_noctil::intercept::release_handler_keys();
  });
  return SUCCESS;
}

static PHP_MINFO_FUNCTION(noctil) {
  php_info_print_table_start();
  php_info_print_table_header(2, "Noctil", PHP_NOCTIL_VERSION);
  php_info_print_table_row(2, "Noctil support", "enabled");
  php_info_print_table_row(2, "Version", PHP_NOCTIL_VERSION);
  php_info_print_table_end();
  DISPLAY_INI_ENTRIES();
}

// Defined in request.cpp.
PHP_RINIT_FUNCTION(noctil);
PHP_RSHUTDOWN_FUNCTION(noctil);

zend_module_entry noctil_module_entry = {
    STANDARD_MODULE_HEADER,
    PHP_NOCTIL_EXTNAME,
    ext_functions,
    PHP_MINIT(noctil),
    PHP_MSHUTDOWN(noctil),
    PHP_RINIT(noctil),
    PHP_RSHUTDOWN(noctil),
    PHP_MINFO(noctil),
    PHP_NOCTIL_VERSION,
    PHP_MODULE_GLOBALS(noctil),
    globals_ctor,
    globals_dtor,
    nullptr,
    STANDARD_MODULE_PROPERTIES_EX,
};

extern "C" ZEND_DLEXPORT zend_module_entry* get_module() {
  return &noctil_module_entry;
}
