// Reading a file up to a limit, and replacing a file while keeping its previous version.
// Nothing here logs; every operation may run on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessel::fileutil {

// A failure: the whole message and the underlying error it wraps.
struct FileError {
  std::string message;
  std::string cause;
};

struct ReadResult {
  std::string bytes;
  int64_t count = 0;
  std::optional<FileError> error;
  bool Ok() const { return !error.has_value(); }
};

// At most `max` bytes from the start of the file, read in pieces of at most 4096 bytes. An open
// failure gives no bytes and the error; an error after some bytes gives those bytes and the
// error; an empty file gives no bytes, count 0 and no error.
ReadResult ReadFile(const std::string& path, int64_t max);

// Replaces the file's content with `text`: the text goes to a new temporary file in the same
// directory ("temp-*.tmp", synced, with the target's permissions), the current file (when there
// is one) is linked or copied to path + ".old" (replacing an earlier one), and the temporary file
// is renamed over the target. The target is never missing on the way; after a failure it holds
// either its old or its new content, and no temporary file is left.
std::optional<FileError> ReplaceFileWithOldBackup(const std::string& path, std::string_view text);

// Writes `text` to a new temporary file beside `path` (prefix, then six random characters, then
// suffix), syncs it, gives it `mode`, and renames it over `path`; then syncs the directory.
// For files that must never be seen half-written.
std::optional<FileError> WriteFileAtomically(const std::string& path, std::string_view text,
                                             unsigned mode);

// The directory part of a path ("." when it has none).
std::string DirName(std::string_view path);

}  // namespace tessel::fileutil
