#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tb::apppaths {

// The name of the operating system this program is built for, in the
// lower-case form the path rules test ("windows", "linux", "darwin", ...).
std::string_view SystemName();

// The user's cache directory as the platform defines it, or nullopt when it
// cannot be determined.
std::optional<std::string> UserCacheDir();

// Looks up the user's cache directory; injectable so the Windows rules can be
// exercised on any system.
using CacheDirFunc = std::function<std::optional<std::string>()>;

// The default data directory: unixDefault everywhere but on Windows, where it
// is a folder of the program's own in the local application-data folder.
std::string DataDir(std::string_view unixDefault, std::string_view folder);

// The configuration file to use: the flag value, then the environment
// variable envName, then localName if something of that name exists in the
// working directory, then the platform default. Creates nothing.
std::string ConfigFile(std::string_view flagValue, std::string_view envName,
                       std::string_view localName, std::string_view unixDefault,
                       std::string_view folder);

namespace detail {

// The rules behind DataDir and ConfigFile, with the system name and the value
// of LOCALAPPDATA passed in, so that tests can run the rules of any system.
std::string dataDirFor(std::string_view system, std::string_view localAppData,
                       std::string_view unixDefault, std::string_view folder,
                       const CacheDirFunc& userCacheDir = UserCacheDir);
std::string configFileFor(std::string_view system, std::string_view localAppData,
                          std::string_view envValue, std::string_view flagValue,
                          std::string_view localName, std::string_view unixDefault,
                          std::string_view folder, const CacheDirFunc& userCacheDir = UserCacheDir);

}  // namespace detail

}  // namespace tb::apppaths
