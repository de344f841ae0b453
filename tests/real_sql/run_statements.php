<?php
// Runs SQL statements against a test server, each in a transaction of its own that is rolled back.
//   php run_statements.php mysql <socket> <setup> <statements> <results>
//   php run_statements.php pgsql <port> <setup> <statements> <results>
// <setup>: statements run first, one per line, in database "noctil" (created for MariaDB).
// <statements>: statements separated by NUL bytes, sent as they stand.
// <results>: one line per statement, "ok" or "error " followed by the server's message.
mysqli_report(MYSQLI_REPORT_OFF);
[$self, $driver, $where, $setup_file, $statements_file, $results_file] = $argv;

if ($driver === 'mysql') {
  $db = new mysqli('localhost', 'root', '', '', 0, $where);
  if ($db->connect_errno) { fwrite(STDERR, $db->connect_error . "\n"); exit(1); }
  $db->query('CREATE DATABASE noctil');
  $db->select_db('noctil');
  $exec = fn($sql) => $db->query($sql) !== false ? null : $db->error;
  $after = null;
} else {
  $db = pg_connect("host=127.0.0.1 port=$where user=postgres dbname=postgres");
  if ($db === false) { fwrite(STDERR, "cannot connect\n"); exit(1); }
  $exec = fn($sql) => @pg_query($db, $sql) !== false ? null : pg_last_error($db);
  // Prepared statements outlive a rollback.
  $after = 'DEALLOCATE ALL';
}

foreach (explode("\n", trim(file_get_contents($setup_file))) as $sql) {
  if (($e = $exec($sql)) !== null) { fwrite(STDERR, "setup: $sql: $e\n"); exit(1); }
}
$out = [];
foreach (explode("\0", rtrim(file_get_contents($statements_file), "\0")) as $sql) {
  $exec('BEGIN');
  $e = $exec($sql);
  $exec('ROLLBACK');
  if ($after !== null) $exec($after);
  $out[] = $e === null ? 'ok' : 'error ' . str_replace("\n", ' ', $e);
}
file_put_contents($results_file, implode("\n", $out) . "\n");
