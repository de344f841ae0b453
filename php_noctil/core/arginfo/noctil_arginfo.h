/* This is a generated file, edit the .stub.php file instead.
 * Stub hash: c76c76326bb56d81a112c94d4e67e03e0a30752b */

ZEND_BEGIN_ARG_INFO_EX(arginfo_noctil_hello_world, 0, 0, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_noctil_begin_user_step, 0, 0, 1)
	ZEND_ARG_INFO(0, name)
	ZEND_ARG_INFO_WITH_DEFAULT_VALUE(0, format, "true")
ZEND_END_ARG_INFO()

#define arginfo_noctil_end_user_step arginfo_noctil_hello_world

ZEND_BEGIN_ARG_INFO_EX(arginfo_noctil_begin_daemon_tx, 0, 0, 1)
	ZEND_ARG_INFO(0, name)
ZEND_END_ARG_INFO()

#define arginfo_noctil_end_daemon_tx arginfo_noctil_hello_world

#define arginfo_noctil_mtrace_getopt arginfo_noctil_hello_world

#define arginfo_noctil_mtid arginfo_noctil_hello_world


ZEND_FUNCTION(noctil_hello_world);
/* Takes one required argument, name; format may be left out, and its default is given as PHP
   source text for reflection. */
ZEND_FUNCTION(noctil_begin_user_step);
ZEND_FUNCTION(noctil_end_user_step);
ZEND_FUNCTION(noctil_begin_daemon_tx);
ZEND_FUNCTION(noctil_end_daemon_tx);
ZEND_FUNCTION(noctil_mtrace_getopt);
ZEND_FUNCTION(noctil_mtid);


/* Pairs each script function with its handler and argument description; the five that take no
   arguments share one description. The list must end with ZEND_FE_END, since the engine walks it
   until that empty entry. Being static, the table is separate in each source file that includes
   this header. */
static const zend_function_entry ext_functions[] = {
	ZEND_FE(noctil_hello_world, arginfo_noctil_hello_world)
	ZEND_FE(noctil_begin_user_step, arginfo_noctil_begin_user_step)
	ZEND_FE(noctil_end_user_step, arginfo_noctil_end_user_step)
	ZEND_FE(noctil_begin_daemon_tx, arginfo_noctil_begin_daemon_tx)
	ZEND_FE(noctil_end_daemon_tx, arginfo_noctil_end_daemon_tx)
	ZEND_FE(noctil_mtrace_getopt, arginfo_noctil_mtrace_getopt)
	ZEND_FE(noctil_mtid, arginfo_noctil_mtid)
	ZEND_FE_END
};
