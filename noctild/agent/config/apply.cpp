// One pass of apply: every row of key_table.h in order, the rules at their rows, the main record
// first, then the sub-records in their order.
#include <exception>

#include "noctild/agent/config/pass.h"
#include "noctild/agent/config/rules.h"
#include "noctild/util/logutil/logutil.h"

namespace noctild::config {

namespace {

// When the row's gate is closed the field is still written, with the empty value of the reader's
// type, so no value from an earlier pass survives. decltype only names that type and reads
// nothing. The rule runs in both cases and sees the field already set.
#define NOCTIL_APPLY_Std(Key, Type, Default, Field, Needs, Rule) \
  if (p.Gate(Needs)) {                                           \
    p.c.Field.Set(p.Read##Type(Key, Default));                   \
  } else {                                                       \
    p.c.Field.Set(decltype(p.Read##Type(Key, Default)){});       \
  }                                                              \
  rules::Rule(p);
// Such a row writes no field; it only fixes the point in the order at which its rule runs.
#define NOCTIL_APPLY_Hook(Key, Type, Default, Field, Needs, Rule) rules::Rule(p);
// Expands to nothing, so the row stays in the table without any effect on a pass.
#define NOCTIL_APPLY_Alias(Key, Type, Default, Field, Needs, Rule)
#define NOCTIL_APPLY_ROW(Rec, Key, Type, Default, Field, Needs, Read, Rule) \
  NOCTIL_APPLY_##Read(Key, Type, Default, Field, Needs, Rule)

void ApplyMain(Pass& p){NOCTIL_CONFIG_KEYS_Main(NOCTIL_APPLY_ROW)}

#define NOCTIL_APPLY_RECORD(Rec)               \
  void Apply##Rec(Pass& p) {                   \
    NOCTIL_CONFIG_KEYS_##Rec(NOCTIL_APPLY_ROW) \
  }
NOCTIL_CONFIG_SUBRECORDS(NOCTIL_APPLY_RECORD)
#undef NOCTIL_APPLY_RECORD

}  // namespace

// An exception ends the pass at its row: fields set before it keep their new values, later rows
// and sub-records are not reached, and a session close requested by then is still returned.
bool RunApply(Config& config, const Properties* prop) {
  logutil::Println("NC216", "APP_TYPE", config.AppType.Get());
  Pass p(config, prop);
  try {
    ApplyMain(p);
#define NOCTIL_APPLY_CALL(Rec) Apply##Rec(p);
    NOCTIL_CONFIG_SUBRECORDS(NOCTIL_APPLY_CALL)
#undef NOCTIL_APPLY_CALL
  } catch (const std::exception& e) {
    logutil::Println("NC215", "apply recover ", e.what(), ", \n", "(no stack)");
  }
  return p.close_session;
}

}  // namespace noctild::config
