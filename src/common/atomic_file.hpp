// atomic_file.hpp
//
// Whole-file rewrites that never leave a half-written file: the bytes go to
// a temporary sibling, which is flushed to disk and then renamed over the
// target; finally the directory is flushed so the rename itself is durable.
// A reader sees either the old file or the new one.
//
// The temporary sibling takes the target's name with its extension replaced
// by "tmp-" and 32 hexadecimal digits of a random v4 UUID, e.g.
// "files/file_1.json" -> "files/file_1.tmp-3f2b...".
//
// Example:
//   Result<void> r = write_file_atomic(dir / "config.json", text, 0600);
//   if (!r) log(r.error().report());
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "common/error.hpp"

namespace morlith {

// temp_sibling_path()
//
// The temporary path that write_file_atomic uses for `target`, with a fresh
// random UUID each call.
[[nodiscard]] std::filesystem::path temp_sibling_path(const std::filesystem::path& target);

// temp_sibling_stem()
//
// For a file name of the form temp_sibling_path() gives ("<stem>.tmp-" and
// 32 lower-case hexadecimal digits), the stem; otherwise nothing.
// Example: temp_sibling_stem("file_1.tmp-3f2b...") == "file_1"
[[nodiscard]] std::optional<std::string_view> temp_sibling_stem(std::string_view file_name);

// remove_temp_siblings()
//
// Removes the regular files in `dir` whose names temp_sibling_stem() reads
// and whose stem `ours` accepts: the temporary files of writes that never
// finished (a process killed between creating and renaming one). Anything
// else stays, and a file that cannot be removed is passed over. Returns how
// many were removed. Only for start-up, while nothing writes into `dir`.
std::size_t remove_temp_siblings(const std::filesystem::path& dir,
                                 const std::function<bool(std::string_view stem)>& ours);

// write_file_atomic()
//
// Replaces `target` by a file holding exactly `bytes`. The parent directory
// must exist (it is not created).
//
// Mode: with `mode`, the new file has exactly that mode (the umask is not
// applied); without, it keeps the mode of the file it replaces, or gets 0644
// less the umask when there was none.
//
// Success: the target holds `bytes` and both the file and the rename have
// been synced to disk.
// Failure: an error naming the failed step and the path, caused by the
// system's error text. Unless the failure came after the rename (directory
// sync), the target is untouched and the temporary file has been removed.
//
// Thread safety: safe to call concurrently, also for the same target (the
// last rename wins). Blocking: call it on the blocking pool, not on an I/O
// thread.
[[nodiscard]] Result<void> write_file_atomic(const std::filesystem::path& target,
                                             std::string_view bytes,
                                             std::optional<mode_t> mode = std::nullopt);

}  // namespace morlith
