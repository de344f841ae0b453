// php_noctil/core: the INI entries generated from the settings table, their handlers and the
// information-page display of the two secrets.
#include <string_view>
#include <type_traits>
#include <utility>

#include "php_noctil/core/php_noctil.h"

#define NOCTIL_NO_VALUE nullptr

namespace php_noctil {

namespace {

// Counts derived from the table, checked at compile time.
#define NOCTIL_IS_FLAG_FLAG 1
#define NOCTIL_IS_FLAG_LONG 0
#define NOCTIL_IS_FLAG_TEXT 0
#define NOCTIL_IS_BLOCK_BLOCK 1
#define NOCTIL_IS_BLOCK_LOCAL 0
#define NOCTIL_IS_SYSTEM_SYSTEM 1
#define NOCTIL_IS_SYSTEM_ALL 0
#define NOCTIL_COUNT_ALL(kind, field, name, def, access, block, treat) +1
#define NOCTIL_COUNT_BLOCK(kind, field, name, def, access, block, treat) +NOCTIL_IS_BLOCK_##block
#define NOCTIL_COUNT_SYSTEM(kind, field, name, def, access, block, treat) +NOCTIL_IS_SYSTEM_##access
#define NOCTIL_COUNT_BLOCK_NOT_FLAG(kind, field, name, def, access, block, treat) \
  +(NOCTIL_IS_BLOCK_##block && !NOCTIL_IS_FLAG_##kind)
#define NOCTIL_NAME(kind, field, name, def, access, block, treat) std::string_view(name),

constexpr int kSettingCount = 0 NOCTIL_SETTINGS(NOCTIL_COUNT_ALL);
static_assert(kSettingCount == 122, "the extension registers 122 settings");
static_assert(0 NOCTIL_SETTINGS(NOCTIL_COUNT_BLOCK) == 79, "79 flags follow the block's switches");
static_assert(0 NOCTIL_SETTINGS(NOCTIL_COUNT_SYSTEM) == 7, "7 flags are system-only");
static_assert(0 NOCTIL_SETTINGS(NOCTIL_COUNT_BLOCK_NOT_FLAG) == 0,
              "the block overrides only flags");

constexpr std::string_view kNames[] = {NOCTIL_SETTINGS(NOCTIL_NAME)};
constexpr bool NamesAreDistinct() {
  for (size_t i = 0; i < std::size(kNames); ++i) {
    for (size_t j = i + 1; j < std::size(kNames); ++j) {
      if (kNames[i] == kNames[j]) return false;
    }
  }
  return true;
}
static_assert(NamesAreDistinct(), "every setting has a key of its own");

// The rows of the writer's and the serialiser's settings are the members of their records: each
// row names a member of its kind, and each record has as many members as it has rows, so no member
// is left without an INI entry.
#define NOCTIL_TYPE_FLAG bool
#define NOCTIL_TYPE_LONG zend_long
#define NOCTIL_TYPE_TEXT char*
#define NOCTIL_CHECK_MEMBER(kind, field, name, def, access, block, treat)                       \
  static_assert(                                                                                \
      std::is_same_v<decltype(std::declval<zend_noctil_globals&>().field), NOCTIL_TYPE_##kind>, \
      "the member behind noctil." name " has the kind of its setting");
NOCTIL_UDP_SETTINGS(NOCTIL_CHECK_MEMBER)
NOCTIL_MESSAGE_SETTINGS(NOCTIL_CHECK_MEMBER)

struct AnyValue {
  template <class T>
  operator T() const;
};
template <class T, size_t... I>
constexpr bool InitialisableFrom(std::index_sequence<I...>) {
  return requires {
    T{(void(I), AnyValue{})...};
  };
}
template <class T, size_t N>
constexpr bool HasMembers() {
  return InitialisableFrom<T>(std::make_index_sequence<N>()) &&
         !InitialisableFrom<T>(std::make_index_sequence<N + 1>());
}
static_assert(HasMembers<core::UdpSettings, 0 NOCTIL_UDP_SETTINGS(NOCTIL_COUNT_ALL)>(),
              "every member of the writer's settings has its row");
static_assert(HasMembers<core::MessageSettings, 0 NOCTIL_MESSAGE_SETTINGS(NOCTIL_COUNT_ALL)>(),
              "every member of the serialiser's settings has its row");

// Keeps the configured value of a flag that request start restores. A script's ini_set (stage
// RUNTIME) changes only the field; every other stage (start-up, per-directory configuration, the
// interpreter's restore at request end) is a configured value.
ZEND_INI_MH(OnUpdateConfiguredFlag) {
  if (OnUpdateBool(entry, new_value, mh_arg1, mh_arg2, mh_arg3, stage) != SUCCESS) return FAILURE;
  if (stage != ZEND_INI_STAGE_RUNTIME) {
    char* base = ZEND_INI_GET_BASE();
    *reinterpret_cast<bool*>(base + reinterpret_cast<size_t>(mh_arg3)) =
        *reinterpret_cast<bool*>(base + reinterpret_cast<size_t>(mh_arg1));
  }
  return SUCCESS;
}

// A percentage: below 0 is taken as 0, above 100 as 100.
ZEND_INI_MH(OnUpdatePercent) {
  if (OnUpdateLong(entry, new_value, mh_arg1, mh_arg2, mh_arg3, stage) != SUCCESS) return FAILURE;
  zend_long* value = reinterpret_cast<zend_long*>(ZEND_INI_GET_ADDR());
  if (*value < 0) *value = 0;
  if (*value > 100) *value = 100;
  return SUCCESS;
}

// The access key carries the key bytes of the collector link: the information page shows only
// whether a value is set. ini_get still returns it to the script.
ZEND_INI_DISP(DisplaySecret) {
  zend_string* value = (type == ZEND_INI_DISPLAY_ORIG && ini_entry->modified)
                           ? ini_entry->orig_value
                           : ini_entry->value;
  if (value != nullptr && ZSTR_LEN(value) > 0) {
    PUTS("********");
  } else if (sapi_module.phpinfo_as_text) {
    PUTS("no value");
  } else {
    PUTS("<i>no value</i>");
  }
}

constexpr uint32_t DefaultLength(const char* text) {
  uint32_t n = 0;
  if (text != nullptr) {
    while (text[n] != '\0') ++n;
  }
  return n;
}

#ifdef ZTS
#define NOCTIL_GLOBALS_ARG reinterpret_cast<void*>(&noctil_globals_id)
#else
#define NOCTIL_GLOBALS_ARG reinterpret_cast<void*>(&noctil_globals)
#endif

#define NOCTIL_PLAIN_FLAG OnUpdateBool
#define NOCTIL_PLAIN_LONG OnUpdateLong
#define NOCTIL_PLAIN_TEXT OnUpdateString
#define NOCTIL_HANDLER_PLAIN(kind) NOCTIL_PLAIN_##kind
#define NOCTIL_HANDLER_CONFIGURED(kind) OnUpdateConfiguredFlag
#define NOCTIL_HANDLER_PERCENT(kind) OnUpdatePercent
#define NOCTIL_HANDLER_SECRET(kind) OnUpdateString

#define NOCTIL_DISPLAY_FLAG zend_ini_boolean_displayer_cb
#define NOCTIL_DISPLAY_LONG nullptr
#define NOCTIL_DISPLAY_TEXT nullptr
#define NOCTIL_DISPLAYER_PLAIN(kind) NOCTIL_DISPLAY_##kind
#define NOCTIL_DISPLAYER_CONFIGURED(kind) NOCTIL_DISPLAY_##kind
#define NOCTIL_DISPLAYER_PERCENT(kind) NOCTIL_DISPLAY_##kind
#define NOCTIL_DISPLAYER_SECRET(kind) DisplaySecret

#define NOCTIL_ARG3_PLAIN(field) nullptr
#define NOCTIL_ARG3_PERCENT(field) nullptr
#define NOCTIL_ARG3_SECRET(field) nullptr
#define NOCTIL_ARG3_CONFIGURED(field) \
  reinterpret_cast<void*>(XtOffsetOf(zend_noctil_globals, configured_##field))

#define NOCTIL_ACCESS_ALL ZEND_INI_ALL
#define NOCTIL_ACCESS_SYSTEM ZEND_INI_SYSTEM

#define NOCTIL_INI_ENTRY(kind, field, name, def, access, block, treat) \
  {"noctil." name,                                                     \
   NOCTIL_HANDLER_##treat(kind),                                       \
   reinterpret_cast<void*>(XtOffsetOf(zend_noctil_globals, field)),    \
   NOCTIL_GLOBALS_ARG,                                                 \
   NOCTIL_ARG3_##treat(field),                                         \
   def,                                                                \
   NOCTIL_DISPLAYER_##treat(kind),                                     \
   DefaultLength(def),                                                 \
   static_cast<uint16_t>(sizeof("noctil." name) - 1),                  \
   NOCTIL_ACCESS_##access},

const zend_ini_entry_def kIniEntries[] = {NOCTIL_SETTINGS(NOCTIL_INI_ENTRY){
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, 0}};

}  // namespace

void RegisterSettings(int module_type, int module_number) {
  zend_register_ini_entries_ex(kIniEntries, module_number, module_type);
}

void UnregisterSettings(int module_type, int module_number) {
  zend_unregister_ini_entries_ex(module_number, module_type);
}

void RestoreConfiguredSwitches() {
  NOCTIL_G(ext_trace_enabled) = NOCTIL_G(configured_ext_trace_enabled);
  NOCTIL_G(ext_profile_enabled) = NOCTIL_G(configured_ext_profile_enabled);
}

}  // namespace php_noctil
