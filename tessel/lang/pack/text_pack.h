// TextPack (type 1792): dictionary texts. Each record binds a text hash to its text, so that other
// packs can carry the 32-bit hash instead of the text.
//
// Body after the header: the record count as Decimal, then for each record in list order its
// kind as Byte, its hash as Int and its text as Text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tessel/lang/pack/pack.h"

namespace tessel::pack {

// Text kinds (TextRec::Div). The pack itself accepts any byte as a kind.
inline constexpr uint8_t TEXT_SERVICE = 1;
inline constexpr uint8_t TEXT_SQL = 2;
inline constexpr uint8_t TEXT_DB_URL = 3;
inline constexpr uint8_t TEXT_HTTPC_URL = 4;
inline constexpr uint8_t TEXT_ERROR = 5;
inline constexpr uint8_t TEXT_METHOD = 6;
inline constexpr uint8_t TEXT_STACK_ELEMENTS = 7;
inline constexpr uint8_t TEXT_REFERER = 8;
inline constexpr uint8_t TEXT_USER_AGENT = 9;
inline constexpr uint8_t TEXT_HTTPC_HOST = 10;
inline constexpr uint8_t TEXT_MESSAGE = 11;
inline constexpr uint8_t TEXT_CRUD = 12;
inline constexpr uint8_t TEXT_ONAME = 13;
inline constexpr uint8_t TEXT_COMMAND = 14;
inline constexpr uint8_t TEXT_USER_AGENT_OS = 15;
inline constexpr uint8_t TEXT_USER_AGENT_BROWSER = 16;
inline constexpr uint8_t TEXT_CITY = 17;
inline constexpr uint8_t TEXT_LOGIN = 18;
inline constexpr uint8_t TEXT_SQL_PARAM = 19;
inline constexpr uint8_t TEXT_HTTP_DOMAIN = 20;
inline constexpr uint8_t TEXT_SYS_DEVICE_ID = 21;
inline constexpr uint8_t TEXT_SYS_MOUNT_POINT = 22;
inline constexpr uint8_t TEXT_SYS_FILE_SYSTEM = 23;
inline constexpr uint8_t TEXT_SYS_NET_DESC = 24;
inline constexpr uint8_t TEXT_SYS_PROC_CMD1 = 26;
inline constexpr uint8_t TEXT_SYS_PROC_CMD2 = 27;
inline constexpr uint8_t TEXT_SYS_PROC_USER = 28;
inline constexpr uint8_t TEXT_SYS_PROC_STATE = 29;
inline constexpr uint8_t TEXT_SYS_PROC_FILENAME = 30;
inline constexpr uint8_t TEXT_SM_LOG_FILE = 31;
inline constexpr uint8_t TEXT_DB_COUNTER_NAME = 41;
inline constexpr uint8_t TEXT_DB_COUNTER_UNIT = 42;
inline constexpr uint8_t TEXT_CW_AGENT_IP = 51;
inline constexpr uint8_t TEXT_CW_MXID = 52;
inline constexpr uint8_t TEXT_MTRACE_SPEC = 53;
inline constexpr uint8_t TEXT_MTRACE_CALLER_URL = 54;
inline constexpr uint8_t ADDIN_AID_NAME = 55;
inline constexpr uint8_t ADDIN_COUNT_NAME = 56;
inline constexpr uint8_t TEXT_OKIND = 57;
inline constexpr uint8_t KUBE_COUNT_NAME = 59;
inline constexpr uint8_t CONTAINER = 60;
inline constexpr uint8_t PODNAME = 61;
inline constexpr uint8_t CONTAINER_IMAGE = 62;
inline constexpr uint8_t ONODE_NAME = 63;
inline constexpr uint8_t CONTAINER_COMMAND = 64;
inline constexpr uint8_t REPLICASETNAME = 65;
inline constexpr uint8_t NAMESPACE = 66;

// One dictionary record. Hash is the text hash of Text (hash::HashStr).
struct TextRec {
  uint8_t Div = 0;
  int32_t Hash = 0;
  std::string Text;
};

using TextRecList = std::vector<TextRec>;

class TextPack final : public HeaderPack {
 public:
  TextPack();

  int16_t GetPackType() const override { return PACK_TEXT; }
  // Replaces the record list by a new list of the records read (a list shared through AddTexts
  // is left as it was). A count of 0 or less reads no record.
  void Read(io::DataInputX& in) override;
  // An absent record list or a text beyond a Blob raises io::WriteError before anything is
  // written.
  void Write(io::DataOutputX& out) override;

  // Appends one record.
  void AddText(TextRec rec);
  // Appends all of recs in order. When this pack's list is empty, recs itself becomes the list:
  // shared with the caller, not copied, so later appends show in both. nullptr adds nothing.
  void AddTexts(std::shared_ptr<TextRecList> recs);

  // The records in the order added. A new pack has an empty list with room for 32.
  std::shared_ptr<TextRecList> records;
};

}  // namespace tessel::pack
