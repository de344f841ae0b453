// php_noctil/intercept: the recorders of the Redis class (DbType 80).
//
// Connections are keyed by the call's object id, so every command on a Redis object finds the
// "host:port" text that its connect registered. A command has no SQL text of its own: its step
// carries the call written out, "Redis::get("k")", within the SQL text's bound. Arguments that
// authenticate are never written: auth shows an empty argument list, and command or rawcommand of
// AUTH, HELLO, ACL, CONFIG or MIGRATE (any case) shows only that first argument. Each recorder
// follows the protocol of recorder.h.
#ifndef PHP_NOCTIL_INTERCEPT_REDIS_RECORDERS_H_
#define PHP_NOCTIL_INTERCEPT_REDIS_RECORDERS_H_

#include "php_noctil/intercept/recorder.h"

namespace php_noctil::intercept {

// Redis::connect and ::pconnect; the commands auth, get, set, mset, mget, command and rawcommand;
// Redis::close.
NOCTIL_RECORDER(record_redis_connect);
NOCTIL_RECORDER(record_redis_command);
NOCTIL_RECORDER(record_redis_close);

}  // namespace php_noctil::intercept

#endif  // PHP_NOCTIL_INTERCEPT_REDIS_RECORDERS_H_
