// A known folder's path (SHGetKnownFolderPath), for the Windows services that need one.
#pragma once
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <expected>
#include <filesystem>
#include <string>

namespace nimbra::platform {

std::expected<std::filesystem::path, std::string> known_folder(REFKNOWNFOLDERID id);

}  // namespace nimbra::platform
