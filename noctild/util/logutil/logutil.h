// The call forms of the message-coded log. Every form writes one line "[code] text" through the
// process logger (logger.h); the code comes first, one call per code, so that tests and operators
// find a line by its code.
//
//   Println(code, values...)           cooled down; values joined (format.h)
//   Printf(code, format, values...)    cooled down
//   PrintlnError(code, text, error)    cooled down; the text followed directly by the error's text
//   Infoln(code, values...)            never held back
//   Infof / Debugf(code, format, ...)  never held back; Debugf writes exactly like Infof
//   Errorf(code, format, values...)    never held back; "[code] text" in red
//
// A cooled-down form checks the code's cool-down before it formats anything, so a line held back
// costs one table lookup.
#pragma once

#include <exception>
#include <string_view>
#include <system_error>

#include "noctild/util/logutil/format.h"
#include "noctild/util/logutil/logger.h"

namespace noctild::logutil {

template <class... A>
void Println(std::string_view code, const A&... values) {
  Logger& l = GetLogger();
  if (l.Pass(code)) l.WriteCoded(code, format::Join(values...));
}

template <class... A>
void Printf(std::string_view code, std::string_view fmt, const A&... values) {
  Logger& l = GetLogger();
  if (l.Pass(code)) l.WriteCoded(code, format::Sprintf(fmt, values...));
}

template <class E>
void PrintlnError(std::string_view code, std::string_view text, const E& error) {
  Logger& l = GetLogger();
  if (!l.Pass(code)) return;
  std::string line(text);
  format::AppendJoinedOne(line, format::MakeArg(error));
  l.WriteCoded(code, line);
}

template <class... A>
void Infoln(std::string_view code, const A&... values) {
  GetLogger().WriteCoded(code, format::Join(values...));
}

template <class... A>
void Infof(std::string_view code, std::string_view fmt, const A&... values) {
  GetLogger().WriteCoded(code, format::Sprintf(fmt, values...));
}

template <class... A>
void Debugf(std::string_view code, std::string_view fmt, const A&... values) {
  GetLogger().WriteCoded(code, format::Sprintf(fmt, values...));
}

template <class... A>
void Errorf(std::string_view code, std::string_view fmt, const A&... values) {
  GetLogger().WriteCoded(code, format::Sprintf(fmt, values...), /*red=*/true);
}

// Settings the configuration pushes in with every pass, on the process logger.
inline void SetLogInterval(int32_t seconds) {
  GetLogger().SetLogInterval(seconds);
}
inline void SetLogRotationEnabled(bool on) {
  GetLogger().SetLogRotationEnabled(on);
}
inline void SetLogKeepDays(int32_t days) {
  GetLogger().SetLogKeepDays(days);
}
inline void SetLogStdoutEnabled(bool on) {
  GetLogger().SetLogStdoutEnabled(on);
}

// The remote log list and read, on the process logger.
inline std::shared_ptr<tessel::value::MapValue> GetLogFiles() {
  return GetLogger().GetLogFiles();
}
inline std::optional<LogData> Read(std::string_view name, int64_t position, int64_t length) {
  return GetLogger().Read(name, position, length);
}

}  // namespace noctild::logutil
