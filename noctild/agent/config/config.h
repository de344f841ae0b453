// The agent's one configuration record and its lazy singleton.
//
// `Config` has one field per key of key_table.h (the sub-records are base classes, so every field
// is reached by its name on the record: `GetConfig().StatTxMaxCount`), plus the fields no key
// feeds directly. Fields are cells (fields.h): read them from any thread without a lock; only a
// pass of apply (and the few writers named below) store into them.
//
// GetConfig makes the record on the first call: it computes the application type, sets the
// variable noctil.home in the environment layer, runs one pass of apply over an empty file image
// (environment values and defaults), then loads the configuration file. It starts no thread:
// the reload thread starts with Start (reload.h).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "noctild/agent/config/fields.h"
#include "noctild/agent/config/key_table.h"

namespace noctild::config {

// Field types of the table's types.
#define NOCTIL_CONFIG_CELL_Bool ::noctild::config::Scalar<bool>
#define NOCTIL_CONFIG_CELL_Int ::noctild::config::Scalar<int32_t>
#define NOCTIL_CONFIG_CELL_Long ::noctild::config::Scalar<int64_t>
#define NOCTIL_CONFIG_CELL_Float ::noctild::config::Scalar<float>
#define NOCTIL_CONFIG_CELL_Text ::noctild::config::TextCell
#define NOCTIL_CONFIG_CELL_List ::noctild::config::ListCell
#define NOCTIL_CONFIG_CELL_HostList ::noctild::config::ListCell
#define NOCTIL_CONFIG_CELL_TextSet ::noctild::config::StringSetCell
#define NOCTIL_CONFIG_CELL_HashSet ::noctild::config::IntSetCell
#define NOCTIL_CONFIG_CELL_HashCodeSet ::noctild::config::IntSetCell
#define NOCTIL_CONFIG_CELL_IntSet ::noctild::config::IntSetCell
#define NOCTIL_CONFIG_CELL_LongU16 ::noctild::config::Scalar<uint16_t>
#define NOCTIL_CONFIG_CELL_IntU8 ::noctild::config::Scalar<uint8_t>
#define NOCTIL_CONFIG_CELL_IntLong ::noctild::config::Scalar<int64_t>
#define NOCTIL_CONFIG_CELL_Seconds ::noctild::config::Scalar<::noctild::config::Duration>
#define NOCTIL_CONFIG_CELL_Millis ::noctild::config::Scalar<::noctild::config::Duration>

#define NOCTIL_CONFIG_DECLARE_Std(Type, Field) NOCTIL_CONFIG_CELL_##Type Field;
#define NOCTIL_CONFIG_DECLARE_Hook(Type, Field) NOCTIL_CONFIG_CELL_##Type Field;
#define NOCTIL_CONFIG_DECLARE_Alias(Type, Field)
#define NOCTIL_CONFIG_DECLARE(Rec, Key, Type, Default, Field, Needs, Read, Rule) \
  NOCTIL_CONFIG_DECLARE_##Read(Type, Field)

struct ConfStat {
  NOCTIL_CONFIG_KEYS_ConfStat(NOCTIL_CONFIG_DECLARE)
};
struct ConfPHP {
  NOCTIL_CONFIG_KEYS_ConfPHP(NOCTIL_CONFIG_DECLARE)
};
struct ConfCounter {
  NOCTIL_CONFIG_KEYS_ConfCounter(NOCTIL_CONFIG_DECLARE)
};
struct ConfLogSink {
  NOCTIL_CONFIG_KEYS_ConfLogSink(NOCTIL_CONFIG_DECLARE)
};
struct ConfFailover {
  NOCTIL_CONFIG_KEYS_ConfFailover(NOCTIL_CONFIG_DECLARE)
};
struct ConfDebugTest {
  NOCTIL_CONFIG_KEYS_ConfDebugTest(NOCTIL_CONFIG_DECLARE)
      // Registered by the collector link when it opens a session; called when debug_close_tcp
      // changes. Empty until then.
      FuncCell DebugCloseTcpFunc;
};
struct ConfGo {
  NOCTIL_CONFIG_KEYS_ConfGo(NOCTIL_CONFIG_DECLARE)
};
struct ConfGoGrpc {
  NOCTIL_CONFIG_KEYS_ConfGoGrpc(NOCTIL_CONFIG_DECLARE)
};
struct ConfProfile {
  NOCTIL_CONFIG_KEYS_ConfProfile(NOCTIL_CONFIG_DECLARE)
};
struct ConfFowarder {
  NOCTIL_CONFIG_KEYS_ConfFowarder(NOCTIL_CONFIG_DECLARE)
};
struct ConfTrace {
  NOCTIL_CONFIG_KEYS_ConfTrace(NOCTIL_CONFIG_DECLARE)
};
struct ConfOtel {
  NOCTIL_CONFIG_KEYS_ConfOtel(NOCTIL_CONFIG_DECLARE)
};
struct ConfOSS {
  NOCTIL_CONFIG_KEYS_ConfOSS(NOCTIL_CONFIG_DECLARE)
};

struct Config : ConfStat,
                ConfPHP,
                ConfCounter,
                ConfLogSink,
                ConfFailover,
                ConfDebugTest,
                ConfGo,
                ConfGoGrpc,
                ConfProfile,
                ConfFowarder,
                ConfTrace,
                ConfOtel,
                ConfOSS {
  NOCTIL_CONFIG_KEYS_Main(NOCTIL_CONFIG_DECLARE)

      // The project code and the object id, written by the agent identity.
      Scalar<int64_t> PCODE;
  Scalar<int64_t> OID;
  // Text hashes of OKIND_NAME / ONODE_NAME, 0 for an empty name.
  Scalar<int32_t> OKIND;
  Scalar<int32_t> ONODE;
  // Set by GetConfig; the program entry overwrites it with its own -t option.
  Scalar<int16_t> AppType;
  TextCell PodName;   // environment POD_NAME, else PODNAME
  TextCell EnvOKind;  // environment OKIND
  Scalar<bool> NoctilMicroEnabled;

  // Derived from keys by the rules of the pass.
  Scalar<int32_t> TraceUserUsingType;
  Scalar<bool> TraceUserHeaderTicketEnabled;
  Scalar<int32_t> MtraceSpecHash;
  Scalar<bool> EnableBizExceptions_;
  Scalar<bool> EnableIgnoreExceptions_;
  Scalar<bool> IsTraceIgnoreUrlPrefix;
  Scalar<int32_t> ApdexTime4T;
  Scalar<int32_t> InternalTraceCollectingMode;
  Scalar<int32_t> DebugGCPercentLast;

  Config() = default;
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;
};

// The record; made and loaded on the first call. Safe from any thread; never re-entered.
Config& GetConfig();

// The home directory: NOCTIL_HOME (else "."), replaced by NOCTIL_DOTNET_HOME for AppType 7 and
// 22, by NOCTIL_PHP_HOME for 4 and 21, when those are set.
std::string GetNoctilHome();
// The configuration file's path (see config.cpp for the order of the variables).
std::string GetConfFile();
// The same for a given application type (GetConfig uses it before the record exists).
std::string GetNoctilHome(int app_type);
std::string GetConfFile(int app_type);

// True when the URL is excluded from tracing: its text hash is in trace_ignore_url_set, or it
// begins with trace_ignore_url_prefix.
bool IsIgnoreTrace(int32_t url_hash, std::string_view url);
// True when some entry, trimmed and upper-cased, equals the text trimmed and upper-cased.
bool InArray(std::string_view text, std::span<const std::string> list);
// The text up to (not including) the last separator; "" when the text is empty, the separator
// does not occur, or occurs only at the very start.
std::string cutOut(std::string_view text, std::string_view sep);

// Registers the collector link's session closer: called when a pass changed debug_close_tcp, on
// the thread of the pass, once the configuration file lock is released (the closer may take the
// link's locks, under which a connecting thread calls SetValues).
void SetDebugCloseTcpFunc(std::function<void()> f);

}  // namespace noctild::config
