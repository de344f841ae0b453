// What Process does to the texts of database steps before tracing sees them: password values in
// connection texts masked, statements that reached the extension's cut marked.
#pragma once

#include <string>

namespace tessel::udp {

// Masks the value of every "password" or "pwd" key (ASCII case ignored) in two passes over the
// key-value text, first with " " between tokens, then with ";". A text longer than the writer's
// cut (PACKET_DB_MAX_SIZE, 4096 bytes) is cut to it first. The masked value is the bytes
// after the "=" up to the first blank or ";" (which stay, with everything after them); they
// become "#". Rebuilding normalises the text: every token with an "=" comes back as its trimmed
// key, "=" and trimmed value; a key found in several tokens gets its last value in each. A
// rebuilt text is cut at 65,535 bytes, the longest a message can carry, so a text that repeats a
// key with a long value cannot grow with the square of its length; and a pass reads at most
// 4,096 tokens (dropping the rest), so a rebuild full of ";" cannot swell the second pass's token
// table. A text without "=" is left as it is.
void MaskConnectionText(std::string& dbc);

// A statement of UDP_PACKET_SQL_MAX_SIZE bytes or more gets "[QUERY TOO LONG]\r\n" in front; it
// is not cut.
void MarkLongSql(std::string& sql);

}  // namespace tessel::udp
