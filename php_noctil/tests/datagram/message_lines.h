// Test helper (header only): the messages of an interpreter run described one line each, and
// their comparison with the lines a test expects. An expected line that ends in "*" matches every
// line that begins with what precedes it.
#ifndef PHP_NOCTIL_TESTS_DATAGRAM_MESSAGE_LINES_H_
#define PHP_NOCTIL_TESTS_DATAGRAM_MESSAGE_LINES_H_

#include <sys/wait.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "php_noctil/tests/datagram/message_reader.h"
#include "php_noctil/tests/datagram/php_run.h"

namespace php_noctil::testing {

// Every message of the run described by `describe`; all of one transaction and well formed.
template <class Describe>
std::vector<std::string> DescribeMessages(const RunResult& run, Describe&& describe) {
  std::vector<std::string> lines;
  const std::vector<Message> messages = ParseAll(run.datagrams);
  for (const Message& m : messages) {
    EXPECT_TRUE(m.body_consumed) << "type " << m.type;
    EXPECT_EQ(m.txid, messages.front().txid) << "type " << m.type;
    EXPECT_NE(m.txid, 0) << "type " << m.type;
    lines.push_back(describe(m));
  }
  return lines;
}

inline bool LineMatches(const std::string& actual, const std::string& expected) {
  if (!expected.empty() && expected.back() == '*') {
    return actual.compare(0, expected.size() - 1, expected, 0, expected.size() - 1) == 0;
  }
  return actual == expected;
}

inline std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += "\n  " + line;
  return out;
}

inline void ExpectLines(const std::vector<std::string>& actual,
                        const std::vector<std::string>& expected, const std::string& name) {
  bool same = actual.size() == expected.size();
  for (size_t i = 0; same && i < actual.size(); ++i) same = LineMatches(actual[i], expected[i]);
  EXPECT_TRUE(same) << name << "\nmessages:" << Joined(actual) << "\nexpected:" << Joined(expected);
}

inline int ExitCode(const RunResult& run) {
  return WIFEXITED(run.status) ? WEXITSTATUS(run.status) : -1;
}

// `text` with every `from` replaced by `to`.
inline std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace php_noctil::testing

#endif  // PHP_NOCTIL_TESTS_DATAGRAM_MESSAGE_LINES_H_
