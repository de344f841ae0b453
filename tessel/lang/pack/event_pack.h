// EventPack: one alert for the collection server (a hit-map alert, for instance): a level, a
// title, a message and free text attributes. The event sender stamps the header, fills Uuid when
// it is empty and sends it.
//
// Four fields travel as reserved attributes among the free ones: "_uuid_" (only when Uuid is not
// empty), "_esca_", "_status_" and "_otype_". Write stores them into Attr before writing, so a
// written pack keeps them there; a key already in Attr keeps its place, new keys go to the end.
// Read takes them out of Attr again into their fields.
#pragma once

#include <cstdint>
#include <string>

#include "tessel/lang/pack/pack.h"
#include "tessel/util/hmap/string_key_linked_map.h"

namespace tessel::pack {

// Event levels.
inline constexpr uint8_t FATAL = 30;
inline constexpr uint8_t WARNING = 20;
inline constexpr uint8_t INFO = 10;
inline constexpr uint8_t NONE = 0;

// Object types of an event.
inline constexpr int32_t OTYPE_AP = 1;
inline constexpr int32_t OTYPE_SM = 2;
inline constexpr int32_t OTYPE_DB = 4;
inline constexpr int32_t OTYPE_VR = 8;
inline constexpr int32_t OTYPE_CL = 16;
inline constexpr int32_t OTYPE_KVR = 17;
inline constexpr int32_t OTYPE_WC = 18;

// Most attributes an event carries, reserved ones included: the count travels in one byte.
inline constexpr int64_t kMaxEventAttributes = 255;

class EventPack : public HeaderPack {
 public:
  int16_t GetPackType() const override { return PACK_EVENT; }

  // Stores the reserved attributes into Attr, then writes the header, Level (Byte), Title and
  // Message (Texts), the attribute count (Byte) and each attribute as two Texts in map order.
  // Raises io::WriteError, with Attr unchanged and nothing written, when the attributes with the
  // reserved ones would exceed kMaxEventAttributes.
  void Write(io::DataOutputX& out) override;
  // Reads the fields, puts every attribute into Attr, then moves the reserved ones into their
  // fields: "_esca_" is true only for the text "true"; "_otype_" and "_status_" take the decimal
  // number of the whole text, 0 when it is no int32 number. An absent reserved attribute leaves
  // its field as it was.
  void Read(io::DataInputX& in) override;

  // When Uuid is empty, sets it to a new random UUID text.
  void SetUuid();
  // Estimate of the written size: title and message lengths, 20 per attribute, plus 1.
  int64_t Size() const;
  // "ALERT " then the header text, level, title, message and attributes, for log lines.
  std::string ToString() const override;

  std::string Uuid;
  bool Escalation = false;
  uint8_t Level = NONE;
  std::string Title;
  std::string Message;
  int32_t Status = 0;
  int32_t Otype = 0;
  // Capacity 101, load factor 0.75.
  hmap::StringKeyLinkedMap<std::string> Attr;
  // Kept in memory only.
  int64_t Eid = 0;
};

}  // namespace tessel::pack
