// php_noctil/core: the extension's side of the shared block.
#include "php_noctil/core/shm_link.h"

#include <array>
#include <cstddef>
#include <string_view>

#include "platform/shm/named_object.h"
#include "platform/shm/shm_data.h"

namespace {

namespace shm = platform::shm;

// Where each setting lives in the thread's record, by its key.
struct SettingSlot {
  // The text is the key without its "noctil." prefix, because the table's name column is copied as
  // it stands.
  std::string_view name;
  // Counted from the start of zend_noctil_globals, so this one constant table serves every
  // thread's record.
  size_t offset;
  bool block_flag;  // a flag that the switch words may set
};

#define NOCTIL_IS_FLAG_FLAG true
#define NOCTIL_IS_FLAG_LONG false
#define NOCTIL_IS_FLAG_TEXT false
#define NOCTIL_IS_BLOCK_BLOCK true
#define NOCTIL_IS_BLOCK_LOCAL false
#define NOCTIL_SETTING_SLOT(kind, field, name, def, access, block, treat) \
  SettingSlot{name, offsetof(zend_noctil_globals, field),                 \
              NOCTIL_IS_FLAG_##kind && NOCTIL_IS_BLOCK_##block},
constexpr SettingSlot kSettingSlots[] = {NOCTIL_SETTINGS(NOCTIL_SETTING_SLOT)};

// The largest size_t value, which no index into the table can reach.
constexpr size_t kNoSlot = static_cast<size_t>(-1);

// Linear search, used here only while constants are built, so its cost falls on the compiler and
// not on a request.
constexpr size_t FindSlot(std::string_view name) {
  for (size_t i = 0; i < std::size(kSettingSlots); ++i) {
    if (kSettingSlots[i].name == name) return i;
  }
  return kNoSlot;
}

// One switch bit and the flag it sets.
struct FlagSwitch {
  shm::SwitchWord word;
  uint8_t bit;
  size_t offset;
};

// Adds 1 for each row that names a setting; rows with a null setting set no flag of the extension
// and are passed over.
constexpr size_t CountExtensionSwitches() {
  size_t n = 0;
  for (const shm::ShmSwitch& s : shm::kShmSwitches) n += s.setting != nullptr;
  return n;
}

constexpr size_t kFlagSwitchCount = CountExtensionSwitches();
static_assert(kFlagSwitchCount == 79, "the switch words set 58 + 21 flags");

// Every switch row names a flag that the block may set, no flag twice; with 79 of each, every such
// flag has its bit.
constexpr bool SwitchesMatchTheSettings() {
  std::array<bool, std::size(kSettingSlots)> used{};
  for (const shm::ShmSwitch& s : shm::kShmSwitches) {
    if (s.setting == nullptr) continue;
    const size_t i = FindSlot(s.setting);
    if (i == kNoSlot || !kSettingSlots[i].block_flag || used[i]) return false;
    used[i] = true;
  }
  size_t block_flags = 0;
  for (const SettingSlot& slot : kSettingSlots) block_flags += slot.block_flag;
  return block_flags == kFlagSwitchCount;
}
static_assert(SwitchesMatchTheSettings(),
              "each switch bit sets one block-governed flag of the settings table");

// Resolves each row's key to an offset once, so that applying a word needs no text comparison. The
// result of FindSlot is used as an index without a test: SwitchesMatchTheSettings has already
// ruled out kNoSlot.
constexpr std::array<FlagSwitch, kFlagSwitchCount> BuildFlagSwitches() {
  std::array<FlagSwitch, kFlagSwitchCount> out{};
  size_t n = 0;
  for (const shm::ShmSwitch& s : shm::kShmSwitches) {
    if (s.setting == nullptr) continue;
    out[n++] = FlagSwitch{s.word, s.bit, kSettingSlots[FindSlot(s.setting)].offset};
  }
  return out;
}
constexpr std::array<FlagSwitch, kFlagSwitchCount> kFlagSwitches = BuildFlagSwitches();

// Without the valid mark the word changes nothing and the flags keep their INI values. With it,
// clear bits count as much as set ones: a flag whose bit is 0 is turned off even if the INI turned
// it on. For bit 5, (bits >> 5) & 1 is the new value.
void ApplyWord(shm::SwitchWord word, uint64_t bits) {
  if ((bits & shm::kValidMark) == 0) return;
  char* base = reinterpret_cast<char*>(ZEND_MODULE_GLOBALS_BULK(noctil));
  for (const FlagSwitch& s : kFlagSwitches) {
    if (s.word == word) *reinterpret_cast<bool*>(base + s.offset) = ((bits >> s.bit) & 1) != 0;
  }
}

int32_t ShmKey() {
  // The extension's key is a 32-bit number; the agent meets it only with the same value.
  return static_cast<int32_t>(NOCTIL_G(shm_key));
}

}  // namespace

// A negative descriptor means "not open", so a failed attempt is tried again on the next call. The
// name has to be put in shm_name first, since OpenObject looks the block up by it.
void shm_open() {
  if (NOCTIL_G(shm_mapping) >= 0) return;
  shm::BlockName(ShmKey(), NOCTIL_G(shm_name));
  shm::ObjectStatus status;
  NOCTIL_G(shm_mapping) = shm::OpenObject(NOCTIL_G(shm_name), shm::kRecordSize, status);
  if (NOCTIL_G(shm_mapping) < 0) NOCTIL_G(request).shm_view = nullptr;
}

// Uses the descriptor left by shm_open, so it belongs after that call. The resulting view is what
// shm_read_config and active_state_update test before they touch the record.
void shm_map() {
  NOCTIL_G(request).shm_view = shm::MapObject(NOCTIL_G(shm_mapping), shm::kRecordSize);
}

void shm_unmap() {
  // A reference, so that the null below lands in the request's own field and later readers return
  // early instead of using an unmapped address.
  void*& view = NOCTIL_G(request).shm_view;
  shm::UnmapObject(view, shm::kRecordSize);
  view = nullptr;
}

void shm_close() {
  shm::CloseObject(NOCTIL_G(shm_mapping));
  NOCTIL_G(shm_name)[0] = '\0';
}

// Same pattern as shm_open, with a null pointer in place of the negative descriptor.
void shm_mutex_open() {
  if (NOCTIL_G(shm_mutex) != nullptr) return;
  shm::MutexName(ShmKey(), NOCTIL_G(shm_mutex_name));
  shm::ObjectStatus status;
  NOCTIL_G(shm_mutex) = shm::OpenMutex(NOCTIL_G(shm_mutex_name), status);
}

void shm_mutex_close() {
  shm::CloseMutex(NOCTIL_G(shm_mutex));
  NOCTIL_G(shm_mutex) = nullptr;
  NOCTIL_G(shm_mutex_name)[0] = '\0';
}

int shm_mutex_trylock() {
  if (NOCTIL_G(shm_mutex) == nullptr) return -1;
  // TryLock needs somewhere to put its error number; callers see only 0 or -1.
  int error_number = 0;
  return shm::Held(shm::TryLock(NOCTIL_G(shm_mutex), error_number)) ? 0 : -1;
}

int shm_mutex_unlock() {
  if (NOCTIL_G(shm_mutex) == nullptr) return -1;
  return shm::Unlock(NOCTIL_G(shm_mutex)) == 0 ? 0 : -1;
}

void shm_read_config() {
  const void* view = NOCTIL_G(request).shm_view;
  if (view == nullptr) return;
  // The object id is taken whether or not the words carry their valid marks; the marks guard only
  // the flags.
  NOCTIL_G(oid) = shm::LoadOid(view);
  ApplyWord(shm::CONFIG, shm::LoadWord(view, shm::kWordConfig));
  ApplyWord(shm::CONFIG1, shm::LoadWord(view, shm::kWordConfig1));
}

void active_state_update(int begin, ActiveState state) {
  if (!NOCTIL_G(active_stat_enabled)) return;
  noctil_request_area& a = NOCTIL_G(request);
  // Request end passes whatever `begin` is. Other states count only on entry, only when they
  // differ from the current state, and not while a curl multi transfer is open: a second SQL call
  // in a row, for example, returns here.
  if (state != ACTIVE_STATE_END &&
      (begin != 1 || state == a.active_state || a.steps.curl_multi.open != 0)) {
    return;
  }
  if (a.shm_view == nullptr) return;
  if (state != ACTIVE_STATE_END) {
    shm::UpdateActiveState(a.shm_view, NOCTIL_G(shm_mutex), a.active_state, state, nullptr);
    return;
  }
  // Only the end of a request carries figures, so the elapsed time is worked out here and not on
  // each state change.
  const php_noctil::core::RequestRecord& r = a.record;
  const shm::RequestEndFigures end{php_noctil::core::request_elapsed_ms(r), NOCTIL_G(apdex_time),
                                   r.ignored, r.ignored_elapsed_ms, r.below_basetime};
  shm::UpdateActiveState(a.shm_view, NOCTIL_G(shm_mutex), a.active_state, state, &end);
}

namespace php_noctil {

// Works on the record passed in and not through NOCTIL_G, unlike the other functions here.
void CloseShmHandles(zend_noctil_globals* globals) {
  shm::CloseObject(globals->shm_mapping);
  shm::CloseMutex(globals->shm_mutex);
  globals->shm_mutex = nullptr;
}

}  // namespace php_noctil
