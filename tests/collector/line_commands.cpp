/*
 * Runs one line of text as an action on the server. RunLine takes the verb off the front, then the
 * verb's branch consumes its own words from what is left and makes the matching Collector call.
 * The words are views into the caller's line, so it must outlive the call. The result tells the
 * caller to go on, to show *err or to stop; *out is appended to, and just by help and summary.
 */
#include "tests/collector/line_commands.h"

#include <charconv>
#include <vector>

namespace collector {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // The carriage return is stripped too, so lines ending in CRLF parse like the others.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// The next blank-separated word; s keeps the rest.
std::string_view NextWord(std::string_view& s) {
  s = Trim(s);
  // For "close 3" the word is "close" and s becomes " 3". Without a blank the whole text is the
  // word and s becomes empty; an empty s gives an empty word, which callers treat as a missing
  // argument.
  const size_t end = s.find_first_of(" \t");
  std::string_view word = s.substr(0, end);
  s = end == std::string_view::npos ? std::string_view() : s.substr(end);
  return word;
}

bool ParseInt(std::string_view text, int64_t* v) {
  if (text == "true" || text == "on") {
    *v = 1;
    return true;
  }
  if (text == "false" || text == "off") {
    *v = 0;
    return true;
  }
  const char* end = text.data() + text.size();
  const auto r = std::from_chars(text.data(), end, *v);
  // The end check refuses trailing characters such as "12x", and a value too large for int64 fails
  // through r.ec.
  return !text.empty() && r.ec == std::errc() && r.ptr == end;
}

// An optional connection number as the only word left (0: every open connection).
bool ParseConn(std::string_view rest, int* conn, std::string* err) {
  const std::string_view word = NextWord(rest);
  int64_t v = 0;
  // Without a word v stays 0, which selects every open connection; a second word, as in "3 4", is
  // refused.
  if (!word.empty() && (!ParseInt(word, &v) || v < 0 || !Trim(rest).empty())) {
    *err = "expected at most a connection number";
    return false;
  }
  *conn = static_cast<int>(v);
  return true;
}

// The text in what completes the message: "send to" gives "no open connection to send to".
LineResult Acted(int n, const char* what, std::string* err) {
  if (n > 0) return LineResult::kOk;
  *err = std::string("no open connection to ") + what;
  return LineResult::kError;
}

}  // namespace

std::string LineHelp() {
  std::string s =
      "set NAME VALUE                        set a switch (below); booleans take 0 and 1\n"
      "command ID [code=N] [conn=N] [ARGS]   send a command; ARGS (the rest of the line) is a "
      "JSON\n"
      "                                      object of texts, integers and objects\n"
      "oversize [CONN]                       send a frame header announcing 8,388,609 bytes\n"
      "close-mid [CONN]                      send half a frame, then close the connection\n"
      "close [CONN]                          close the connections\n"
      "summary                               counts for people\n"
      "help                                  this text\n"
      "quit                                  stop the server and leave\n"
      "(CONN: one connection's number; without it, every open connection)\n"
      "switches:\n";
  for (const auto& sw : Switches()) {
    // Aligns the help texts: a name of 10 characters gets 26 blanks. Names must not exceed 36
    // characters, because the subtraction is unsigned and would wrap to a huge count.
    s += "  " + std::string(sw.name) + std::string(36 - std::string_view(sw.name).size(), ' ') +
         sw.help + "\n";
  }
  return s;
}

LineResult RunLine(Collector& server, std::string_view line, std::string* out, std::string* err) {
  std::string_view rest = Trim(line);
  // Blank lines and lines starting with # do nothing and succeed, so a script can hold comments.
  if (rest.empty() || rest.front() == '#') return LineResult::kOk;
  const std::string_view verb = NextWord(rest);
  if (verb == "quit" || verb == "exit") return LineResult::kQuit;
  if (verb == "help") {
    *out += LineHelp();
    return LineResult::kOk;
  }
  if (verb == "summary") {
    *out += server.Summary();
    return LineResult::kOk;
  }
  if (verb == "set") {
    const std::string name(NextWord(rest));
    const std::string_view value = NextWord(rest);
    int64_t v = 0;
    if (name.empty() || !ParseInt(value, &v) || !Trim(rest).empty()) {
      *err = "usage: set NAME VALUE";
      return LineResult::kError;
    }
    return server.Set(name, v, err) ? LineResult::kOk : LineResult::kError;
  }
  if (verb == "oversize" || verb == "close-mid" || verb == "close") {
    int conn = 0;
    if (!ParseConn(rest, &conn, err)) return LineResult::kError;
    if (verb == "oversize") return Acted(server.SendOversizedFrame(conn), "send to", err);
    if (verb == "close-mid") return Acted(server.CloseMidFrame(conn), "close", err);
    return Acted(server.CloseConnections(conn), "close", err);
  }
  if (verb == "command") {
    int64_t id = 0;
    if (!ParseInt(NextWord(rest), &id)) {
      *err = "usage: command ID [code=N] [conn=N] [ARGS]";
      return LineResult::kError;
    }
    CommandOptions opts;
    // Options may come in either order, and a repeated one overrides the earlier. The probe reads
    // one word ahead, and rest moves on only once that word proved to be an option, so the JSON
    // text stays whole, blanks included.
    for (;;) {
      rest = Trim(rest);
      std::string_view probe = rest;
      const std::string_view word = NextWord(probe);
      const bool is_code = word.starts_with("code="), is_conn = word.starts_with("conn=");
      if (!is_code && !is_conn) break;
      int64_t v = 0;
      // Both prefixes are five characters long, so the value starts at 5. The limit keeps the code
      // within its one byte: code=300 is refused, not cut to 44.
      if (!ParseInt(word.substr(5), &v) || v < 0 || (is_code && v > 255)) {
        *err = "bad option " + std::string(word);
        return LineResult::kError;
      }
      if (is_code) opts.code = static_cast<uint8_t>(v);
      if (is_conn) opts.conn = static_cast<int>(v);
      rest = probe;
    }
    // Stays a JSON null when the line has no ARGS, and is passed on like that.
    Json args;
    if (!rest.empty()) {
      // With exceptions turned off, a syntax error comes back as a discarded value, which the next
      // check catches together with arrays and plain numbers.
      args = Json::parse(rest, nullptr, false);
      if (args.is_discarded() || !args.is_object()) {
        *err = "ARGS is not a JSON object: " + std::string(rest);
        return LineResult::kError;
      }
    }
    // A result of 0 counts as failure, and err is handed on for the reason.
    return server.SendCommand(static_cast<int32_t>(id), args, opts, err) != 0 ? LineResult::kOk
                                                                              : LineResult::kError;
  }
  *err = "unknown command \"" + std::string(verb) + "\" (try help)";
  return LineResult::kError;
}

}  // namespace collector
