/* platform/shm: the 136-byte record that the agent and every PHP worker of the host share, and the
 * one table of its switch bits.
 *
 * The record is the byte format of the block: little-endian, natural alignment, offsets and
 * padding fixed. The struct is plain C so that both deliverables (the agent and the extension,
 * which is built against the interpreter's C headers) include the same definition; the C++ part
 * below adds the word access that both sides use on the shared view.
 *
 * Who writes what: the extension moves the levels (ActiveStat, CurrentCount) and adds to the
 * counters (TpsCount ... IgnoreRespSum); the agent writes CurrentTime, Oid and the switch words,
 * reads and clears the counters, and zeroes everything on a reset. Every read-modify-write of the
 * record happens under the block's named mutex; only Oid, Config and Config1 are read without it
 * (at request start), which is why every store into the shared view is a whole aligned word. */
#ifndef PLATFORM_SHM_SHM_DATA_H_
#define PLATFORM_SHM_SHM_DATA_H_

#include <stddef.h>
#include <stdint.h>

struct NoctilShmData {
  /* Requests in progress by the kind of work they last began: [0] PHP code, [1] HTTP client
   * call, [2] SQL statement, [3] database connect, [4] socket. */
  int64_t ActiveStat[5];
  uint64_t CurrentTime;  /* agent's wall clock at its last cycle, ms since 1970 */
  uint32_t CurrentCount; /* requests in progress over all slots */
  uint32_t pad0;
  uint64_t LastTime; /* reserved: nobody sets it */
  int32_t Oid;       /* the agent's object id */
  uint32_t pad1;
  uint64_t Config;  /* switch word 1; bit 0 marks it valid */
  uint64_t Config1; /* switch word 2; bit 0 marks it valid */
  uint64_t Config2; /* reserved: always 0 */
  uint32_t TpsCount;
  uint32_t SatisfiedCount;
  uint32_t ToleratedCount;
  uint32_t ReqCount;
  uint64_t RespSum;
  uint32_t BasetimeCount;
  uint32_t IgnoreCount;
  uint64_t IgnoreRespSum;
};

#ifdef __cplusplus
#define NOCTIL_SHM_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#define NOCTIL_SHM_ALIGNOF(type) alignof(type)
#else
#define NOCTIL_SHM_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#define NOCTIL_SHM_ALIGNOF(type) _Alignof(type)
#endif

NOCTIL_SHM_STATIC_ASSERT(sizeof(struct NoctilShmData) == 136, "the record is 136 bytes");
NOCTIL_SHM_STATIC_ASSERT(NOCTIL_SHM_ALIGNOF(struct NoctilShmData) == 8,
                         "the record is 8-byte aligned");
NOCTIL_SHM_STATIC_ASSERT(offsetof(struct NoctilShmData, ActiveStat) == 0, "ActiveStat at 0");
NOCTIL_SHM_STATIC_ASSERT(offsetof(struct NoctilShmData, CurrentTime) == 40, "CurrentTime at 40");
NOCTIL_SHM_STATIC_ASSERT(offsetof(struct NoctilShmData, CurrentCount) == 48, "CurrentCount at 48");
NOCTIL_SHM_STATIC_ASSERT(offsetof(struct NoctilShmData, LastTime) == 56, "LastTime at 56");
NOCTIL_SHM_STATIC_ASSERT(offsetof(struct NoctilShmData, Oid) == 64, "Oid at 64");
NOCTIL_SHM_STATIC_ASSERT(offsetof(struct NoctilShmData, Config) == 72, "Config at 72");
NOCTIL_SHM_STATIC_ASSERT(offsetof(struct NoctilShmData, Config1) == 80, "Config1 at 80");
NOCTIL_SHM_STATIC_ASSERT(offsetof(struct NoctilShmData, Config2) == 88, "Config2 at 88");
NOCTIL_SHM_STATIC_ASSERT(offsetof(struct NoctilShmData, TpsCount) == 96, "TpsCount at 96");
NOCTIL_SHM_STATIC_ASSERT(offsetof(struct NoctilShmData, SatisfiedCount) == 100,
                         "SatisfiedCount at 100");
NOCTIL_SHM_STATIC_ASSERT(offsetof(struct NoctilShmData, ToleratedCount) == 104,
                         "ToleratedCount at 104");
NOCTIL_SHM_STATIC_ASSERT(offsetof(struct NoctilShmData, ReqCount) == 108, "ReqCount at 108");
NOCTIL_SHM_STATIC_ASSERT(offsetof(struct NoctilShmData, RespSum) == 112, "RespSum at 112");
NOCTIL_SHM_STATIC_ASSERT(offsetof(struct NoctilShmData, BasetimeCount) == 120,
                         "BasetimeCount at 120");
NOCTIL_SHM_STATIC_ASSERT(offsetof(struct NoctilShmData, IgnoreCount) == 124, "IgnoreCount at 124");
NOCTIL_SHM_STATIC_ASSERT(offsetof(struct NoctilShmData, IgnoreRespSum) == 128,
                         "IgnoreRespSum at 128");

/* The switch bits, one row each: S(word, bit, extension setting, agent key, agent default).
 * word is CONFIG or CONFIG1. The extension setting is its INI key without the "noctil." prefix;
 * NOCTIL_SHM_AGENT_ONLY marks a bit that the extension does not read. The agent fills the bit from
 * its configuration key; the default column is that key's default for a PHP agent (bit 14 of
 * Config1 follows trace_sql_normalize_enabled, bit 18 is off for PHP). Bit 0 of each word is the
 * valid mark, always set by the agent and in no row; bits in no row are written 0 and ignored. */
#define NOCTIL_SHM_AGENT_ONLY 0

#define NOCTIL_SHM_LIBRARY_SWITCHES(S, first, lib, ignore_empty_default)                    \
  S(CONFIG, first, "profile_" #lib "_return_enabled", "profile_" #lib "_return_enabled", 1) \
  S(CONFIG, first + 1, "profile_" #lib "_error_info_enabled",                               \
    "profile_" #lib "_error_info_enabled", 1)                                               \
  S(CONFIG, first + 2, "profile_" #lib "_error_ignore_empty",                               \
    "profile_" #lib "_error_ignore_empty", ignore_empty_default)

/* clang-format off */
#define NOCTIL_SHM_SWITCHES(S) \
  S(CONFIG,  1, "enabled",                                 "enabled",                                 1) \
  S(CONFIG,  2, "ext.error_enabled",                       "ext.error_enabled",                       1) \
  S(CONFIG,  3, "ext.exception_enabled",                   "ext.exception_enabled",                   1) \
  S(CONFIG,  4, "trace_user_enabled",                      "trace_user_enabled",                      1) \
  S(CONFIG,  5, "trace_user_using_ip",                     "trace_user_using_ip",                     0) \
  S(CONFIG,  6, "trace_user_set_cookie",                   "trace_user_set_cookie",                   0) \
  S(CONFIG,  7, "profile_method_enabled",                  "profile_method_enabled",                  1) \
  S(CONFIG,  8, "profile_method_stack_enabled",            "profile_method_stack_enabled",            0) \
  S(CONFIG,  9, "profile_internal_method_enabled",         "profile_internal_method_enabled",         0) \
  S(CONFIG, 10, "profile_internal_method_param_enabled",   "profile_internal_method_param_enabled",   0) \
  S(CONFIG, 11, "profile_http_parameter_enabled",          "profile_http_parameter_enabled",          0) \
  S(CONFIG, 12, "profile_http_header_enabled",             "profile_http_header_enabled",             0) \
  S(CONFIG, 13, "profile_compile_file_enabled",            "profile_compile_file_enabled",            0) \
  S(CONFIG, 14, "profile_session_enabled",                 "profile_session_enabled",                 1) \
  S(CONFIG, 15, "active_stat_enabled",                     "active_stat_enabled",                     1) \
  S(CONFIG, 16, "mtrace_enabled",                          "mtrace_enabled",                          0) \
  NOCTIL_SHM_LIBRARY_SWITCHES(S, 17, curl, 1) \
  NOCTIL_SHM_LIBRARY_SWITCHES(S, 20, mysql, 1) \
  NOCTIL_SHM_LIBRARY_SWITCHES(S, 23, mysqli, 1) \
  NOCTIL_SHM_LIBRARY_SWITCHES(S, 26, pdo, 1) \
  NOCTIL_SHM_LIBRARY_SWITCHES(S, 29, pgsql, 1) \
  NOCTIL_SHM_LIBRARY_SWITCHES(S, 32, oci8, 1) \
  NOCTIL_SHM_LIBRARY_SWITCHES(S, 35, mssql, 1) \
  NOCTIL_SHM_LIBRARY_SWITCHES(S, 38, sqlsrv, 1) \
  NOCTIL_SHM_LIBRARY_SWITCHES(S, 41, redis, 0) \
  NOCTIL_SHM_LIBRARY_SWITCHES(S, 44, cubrid, 1) \
  S(CONFIG, 47, "trace_http_client_ip_header_key_enabled", "trace_http_client_ip_header_key_enabled", 1) \
  NOCTIL_SHM_LIBRARY_SWITCHES(S, 50, odbc, 1) \
  S(CONFIG, 53, "net_udp_flush_start",                     "net_udp_flush_start",                     1) \
  S(CONFIG, 54, "net_udp_flush_end",                       "net_udp_flush_end",                       1) \
  S(CONFIG, 55, "net_udp_flush_error",                     "net_udp_flush_error",                     0) \
  S(CONFIG, 56, "trace_useragent_enabled",                 "trace_useragent_enabled",                 0) \
  S(CONFIG, 57, "trace_referer_enabled",                   "trace_referer_enabled",                   0) \
  S(CONFIG, 58, "net_udp_profile_basetime_enabled",        "net_udp_profile_basetime_enabled",        0) \
  S(CONFIG, 59, "net_udp_trace_ignoretime_enabled",        "net_udp_trace_ignoretime_enabled",        0) \
  S(CONFIG, 60, "mtrace_auto_inject_enabled",              "mtrace_auto_inject_enabled",              1) \
  S(CONFIG1,  1, "profile_file_enabled",                   "profile_file_enabled",                    1) \
  S(CONFIG1,  2, "profile_file_return_enabled",            "profile_file_return_enabled",             0) \
  S(CONFIG1,  3, "profile_file_write_enabled",             "profile_file_write_enabled",              0) \
  S(CONFIG1,  4, "profile_file_write_return_enabled",      "profile_file_write_return_enabled",       0) \
  S(CONFIG1,  5, "profile_file_write_repeat_check_enabled", "profile_file_write_repeat_check_enabled", 0) \
  S(CONFIG1,  6, "profile_file_read_enabled",              "profile_file_read_enabled",               0) \
  S(CONFIG1,  7, "profile_file_read_return_enabled",       "profile_file_read_return_enabled",        0) \
  S(CONFIG1,  8, "profile_file_read_repeat_check_enabled", "profile_file_read_repeat_check_enabled",  0) \
  S(CONFIG1,  9, "ext.trace_enabled",                      "ext.trace_enabled",                       1) \
  S(CONFIG1, 10, "ext.profile_enabled",                    "ext.profile_enabled",                     1) \
  S(CONFIG1, 11, "ext.profile_sql_enabled",                "ext.profile_sql_enabled",                 1) \
  S(CONFIG1, 12, "ext.profile_httpc_enabled",              "ext.profile_httpc_enabled",               1) \
  S(CONFIG1, 13, "ext.profile_socket_enabled",             "ext.profile_socket_enabled",              1) \
  S(CONFIG1, 14, "profile_sql_param_enabled",              "profile_sql_param_enabled",               0) \
  S(CONFIG1, 15, "ext.profile_sql_resource_enabled",       "profile_sql_resource_enabled",            0) \
  S(CONFIG1, 16, "ext.profile_method_resource_enabled",    "profile_method_resource_enabled",         0) \
  S(CONFIG1, 17, "ext.profile_httpc_resource_enabled",     "profile_httpc_resource_enabled",          0) \
  S(CONFIG1, 18, "active_stack_enabled",                   "active_stack_enabled",                    0) \
  S(CONFIG1, 19, "ext.active_stack_resp_time_enabled",     "ext.active_stack_resp_time_enabled",      1) \
  S(CONFIG1, 20, "ext.active_stack_clock_enabled",         "ext.active_stack_clock_enabled",          1) \
  S(CONFIG1, 21, "ext.active_stack_shm_time_enabled",      "ext.active_stack_shm_time_enabled",       1) \
  S(CONFIG1, 22, NOCTIL_SHM_AGENT_ONLY,                    "ext.active_stack_external_enabled",       1) \
  S(CONFIG1, 23, NOCTIL_SHM_AGENT_ONLY,                    "ext.active_stack_internal_enabled",       1)
/* clang-format on */

#ifdef __cplusplus

#include <array>
#include <atomic>
#include <bit>
#include <cstring>

namespace platform::shm {

inline constexpr size_t kRecordSize = sizeof(NoctilShmData);
inline constexpr size_t kRecordWords = kRecordSize / 8;

// Word indexes of the fields that are read or written one word at a time.
inline constexpr size_t kWordOid = offsetof(NoctilShmData, Oid) / 8;
inline constexpr size_t kWordConfig = offsetof(NoctilShmData, Config) / 8;
inline constexpr size_t kWordConfig1 = offsetof(NoctilShmData, Config1) / 8;

// Which switch word a row belongs to.
enum SwitchWord : uint8_t { CONFIG = 0, CONFIG1 = 1 };

struct ShmSwitch {
  SwitchWord word;
  uint8_t bit;
  const char* setting;  // the extension's key without "noctil.", or null for an agent-only bit
  const char* agent_key;
  bool agent_default;
};

#define NOCTIL_SHM_SWITCH_ROW(word, bit, setting, agent_key, agent_default) \
  ShmSwitch{word, bit, setting, agent_key, agent_default != 0},
inline constexpr ShmSwitch kShmSwitches[] = {NOCTIL_SHM_SWITCHES(NOCTIL_SHM_SWITCH_ROW)};
#undef NOCTIL_SHM_SWITCH_ROW

inline constexpr uint64_t kValidMark = 1;

// The view is the mapped record seen as 17 aligned 64-bit words. Every access to it is a relaxed
// atomic word access: the mutex orders the read-modify-writes, and the atomic word stores keep the
// unlocked reads of Oid, Config and Config1 from seeing a torn value.
inline uint64_t LoadWord(const void* view, size_t index) {
  auto* words = static_cast<uint64_t*>(const_cast<void*>(view));
  return std::atomic_ref<uint64_t>(words[index]).load(std::memory_order_relaxed);
}

inline void StoreWord(void* view, size_t index, uint64_t value) {
  auto* words = static_cast<uint64_t*>(view);
  std::atomic_ref<uint64_t>(words[index]).store(value, std::memory_order_relaxed);
}

// The whole record, word by word, into a local image.
inline NoctilShmData LoadRecord(const void* view) {
  std::array<uint64_t, kRecordWords> words;
  for (size_t i = 0; i < kRecordWords; ++i) words[i] = LoadWord(view, i);
  return std::bit_cast<NoctilShmData>(words);
}

// A local image over the whole record, word by word.
inline void StoreRecord(void* view, const NoctilShmData& image) {
  const auto words = std::bit_cast<std::array<uint64_t, kRecordWords>>(image);
  for (size_t i = 0; i < kRecordWords; ++i) StoreWord(view, i, words[i]);
}

// Oid is the low half of its word (little-endian); the other half is padding.
inline int32_t LoadOid(const void* view) {
  return static_cast<int32_t>(static_cast<uint32_t>(LoadWord(view, kWordOid)));
}

}  // namespace platform::shm

#endif /* __cplusplus */

#endif /* PLATFORM_SHM_SHM_DATA_H_ */
