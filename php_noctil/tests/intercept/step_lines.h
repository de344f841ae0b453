// Test helper (header only): the messages of an interpreter run with intercepted database calls,
// each described as one line:
//   "start", "end"
//   "2 <Dbc>"                    a connect
//   "4 <Dbc> | <Sql>"            an SQL step
//   "14 <Dbc> | <Sql> | <Param>" an SQL step with parameters
//   "10 <ErrorType>"             an error step (an exception thrown, a fatal error)
// followed by " ! <ErrorType> ! <ErrorMessage>" when the step failed. An expected line that ends
// in "*" matches every line that begins with what precedes it (message_lines.h).
#ifndef PHP_NOCTIL_TESTS_INTERCEPT_STEP_LINES_H_
#define PHP_NOCTIL_TESTS_INTERCEPT_STEP_LINES_H_

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "php_noctil/tests/datagram/message_lines.h"
#include "php_noctil/tests/datagram/message_reader.h"
#include "php_noctil/tests/datagram/php_run.h"

namespace php_noctil::testing {

inline const std::map<int, std::vector<std::string>> kFieldNames = {
    {2, {"Dbc", "ErrorType", "ErrorMessage", "Stack"}},
    {4, {"Dbc", "Sql", "ErrorType", "ErrorMessage", "Stack"}},
    {14, {"Dbc", "Sql", "Param", "ErrorType", "ErrorMessage", "Stack"}},
};

inline std::map<std::string, std::string> Fields(const Message& m) {
  std::map<std::string, std::string> fields;
  const auto names = kFieldNames.find(m.type);
  if (names == kFieldNames.end()) return fields;
  for (size_t i = 0; i < names->second.size() && i < m.texts.size(); ++i) {
    fields[names->second[i]] = m.texts[i];
  }
  return fields;
}

inline std::string Describe(const Message& m) {
  if (m.type == 1) return "start";
  if (m.type == 255) return "end";
  if (m.type == 10) return "10 " + (m.texts.empty() ? std::string() : m.texts[0]);
  std::map<std::string, std::string> f = Fields(m);
  std::string line = std::to_string(m.type);
  if (m.type == 2) line += " " + f["Dbc"];
  if (m.type == 4) line += " " + f["Dbc"] + " | " + f["Sql"];
  if (m.type == 14) line += " " + f["Dbc"] + " | " + f["Sql"] + " | " + f["Param"];
  if (!f["ErrorType"].empty() || !f["ErrorMessage"].empty()) {
    line += " ! " + f["ErrorType"] + " ! " + f["ErrorMessage"];
  }
  if (!f["Stack"].empty()) line += " ! stack " + f["Stack"];
  return line;
}

// Every message of the run, described; all of one transaction and well formed.
inline std::vector<std::string> Describe(const RunResult& run) {
  return DescribeMessages(run, [](const Message& m) { return Describe(m); });
}

struct Case {
  const char* name;
  std::vector<std::string> ini;
  std::string script;
  std::vector<std::string> messages;
  std::string output = "";
  // Further checks of the messages, when the lines do not show what matters.
  std::function<void(const std::vector<Message>&)> check = nullptr;
};

}  // namespace php_noctil::testing

#endif  // PHP_NOCTIL_TESTS_INTERCEPT_STEP_LINES_H_
