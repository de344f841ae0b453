<?php

/** @generate-function-entries */

/** @return string */
function noctil_hello_world() {}

/**
 * @param string $name
 * @param bool $format
 * @return null
 */
function noctil_begin_user_step($name, $format = true) {}

/** @return null */
function noctil_end_user_step() {}

/**
 * @param string $name
 * @return null
 */
function noctil_begin_daemon_tx($name) {}

/** @return null */
function noctil_end_daemon_tx() {}

/** @return array */
function noctil_mtrace_getopt() {}

/** @return int|null */
function noctil_mtid() {}
