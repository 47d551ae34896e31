#pragma once
// Unpacking a verified engine archive into the engine directory.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/expected.h"

namespace tavrin::engine {

inline constexpr std::string_view kEngineDirUnavailableMessage = "The streaming engine directory is unavailable.";
inline constexpr std::string_view kInvalidArchivePathMessage = "Invalid Moonlight archive path.";
inline constexpr std::string_view kMissingEngineFilesMessage =
    "The downloaded Moonlight release is missing required files.";
inline constexpr std::string_view kTooManyEntriesMessage = "The downloaded Moonlight release holds too many entries.";

// Blocking; runs on the blocking pool, under the engine-setup lock. First removes the
// temporary folders that killed installations left beside `engine_dir`. Then unpacks the
// zip `archive` into a staging folder inside a new temporary folder (".tmp" and six
// random letters or digits), writes the marker `.verified-archive` holding `digest`,
// makes Moonlight.exe executable for its owner, checks that the engine is complete,
// flushes it all to disk at once and renames the staging folder to `engine_dir`. The
// folders above `engine_dir` that are missing are made for the user alone (0700). An
// existing `engine_dir` is never replaced: the rename refuses it. The temporary folder is
// removed on every return, so a failure leaves nothing behind; where its removal cannot
// finish (remove_folder_tree), the failure's own message is followed by what stays
// ("<temporary folder> is left behind: ..."), after a space when the message ends with a
// full stop and after "; " otherwise, and the next installation tries to remove it
// again. Every folder inside the engine gets the staging folder's mode, whatever the
// umask.
//
// The archive is read by our own scan before the zip reader sees it (archive_scan.h),
// and refused before anything is written when it does not read one way, when entries
// overlap, when it counts more than kMaxArchiveEntries entries (kTooManyEntriesMessage)
// or declares more than a few times its own size, when its folders lie deeper or are
// more than the limits of archive_folders.h allow, when a name is refused, or when two
// entries would land in one place. An entry that inflates past the size it declares is
// stopped there; one that ends short of it, or does not match its CRC-32, is refused as
// inconsistent. Failures give the file system's or the zip reader's text,
// kDownloadTooLargeMessage for an archive that would unpack to too much (bytes or
// folders), or one of the messages above.
Result<void> extract_engine_archive(std::filesystem::path engine_dir, std::string archive, std::string digest);

}  // namespace tavrin::engine
