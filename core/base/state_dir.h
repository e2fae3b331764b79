// Where the log and receipts go when the working directory is not ours to write: an installed
// copy runs from Program Files or /usr/bin, which a normal user cannot write to.
#pragma once

#include <filesystem>

namespace orvel {

// The user's own folder for them: %LOCALAPPDATA%\orvel on Windows, $XDG_STATE_HOME/orvel or
// ~/.local/state/orvel elsewhere. Empty when the environment names no such place. Not created.
std::filesystem::path userStateDir();

// The folder for app_log.txt and receipts named without a folder: empty (the working directory)
// when a file can be created there, otherwise userStateDir(), created on the way. Empty as
// well when neither can be written; the caller's own failure handling then applies.
std::filesystem::path outputFolder();

// `path` as it should be opened: a bare relative name goes into outputFolder(); a path that
// names its folder, or an absolute one, is the caller's choice and stays as it is.
std::filesystem::path placeOutput(const std::filesystem::path& path);

}  // namespace orvel
