/*
 * Works out where the program keeps its data and which configuration file it reads, without
 * creating either. DataDir and ConfigFile gather the system name and environment values and hand
 * them to the functions in detail, which hold the rules. Those read no environment themselves
 * except through the cache lookup passed to them. The configuration default on Windows builds on
 * the data directory rule, so the two stay together.
 */
#include "apppaths/apppaths.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/text.h"

namespace tb::apppaths {

namespace fs = std::filesystem;

namespace {

// An unset variable and an empty one both give an empty string. The copy supplies the terminating
// NUL that a string_view need not have.
std::string getEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v == nullptr ? std::string() : std::string(v);
}

// Joined and cleaned, so a trailing separator in the base does not double.
std::string join(std::string_view base, std::string_view name) {
  // An absolute name would replace the base under the path operator, so name should be relative.
  return (fs::path(base) / fs::path(name)).lexically_normal().string();
}

}  // namespace

std::string_view SystemName() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(__FreeBSD__)
  return "freebsd";
#elif defined(__linux__)
  return "linux";
#else
  return "unix";
#endif
}

std::optional<std::string> UserCacheDir() {
  std::string dir;
  if (SystemName() == "windows") {
    dir = getEnv("LOCALAPPDATA");
  } else if (SystemName() == "darwin") {
    std::string home = getEnv("HOME");
    if (!home.empty()) dir = home + "/Library/Caches";
  } else {
    dir = getEnv("XDG_CACHE_HOME");
    // A relative XDG_CACHE_HOME counts as unset: with HOME=/home/u the result is then
    // /home/u/.cache.
    if (dir.empty() || dir[0] != '/') {
      std::string home = getEnv("HOME");
      dir = home.empty() ? std::string() : home + "/.cache";
    }
  }
  if (dir.empty()) return std::nullopt;
  return dir;
}

std::string DataDir(std::string_view unixDefault, std::string_view folder) {
  return detail::dataDirFor(SystemName(), getEnv("LOCALAPPDATA"), unixDefault, folder);
}

std::string ConfigFile(std::string_view flagValue, std::string_view envName,
                       std::string_view localName, std::string_view unixDefault,
                       std::string_view folder) {
  return detail::configFileFor(SystemName(), getEnv("LOCALAPPDATA"), getEnv(envName), flagValue,
                               localName, unixDefault, folder);
}

namespace detail {

std::string dataDirFor(std::string_view system, std::string_view localAppData,
                       std::string_view unixDefault, std::string_view folder,
                       const CacheDirFunc& userCacheDir) {
  if (system != "windows") return std::string(unixDefault);
  if (std::string_view local = TrimSpace(localAppData); !local.empty()) {
    return join(local, folder);
  }
  if (userCacheDir) {
    if (std::optional<std::string> cache = userCacheDir()) {
      // A blank cache path is passed over too, so the folder is not joined to mere spaces.
      if (!TrimSpace(*cache).empty()) return join(*cache, folder);
    }
  }
  // Last resort: a relative path, which resolves against the working directory.
  return std::string(folder);
}

std::string configFileFor(std::string_view system, std::string_view localAppData,
                          std::string_view envValue, std::string_view flagValue,
                          std::string_view localName, std::string_view unixDefault,
                          std::string_view folder, const CacheDirFunc& userCacheDir) {
  // A flag or environment value wins without an existence check, so a mistyped path is returned as
  // given instead of falling through to another file.
  if (std::string_view flag = TrimSpace(flagValue); !flag.empty()) return std::string(flag);
  if (std::string_view env = TrimSpace(envValue); !env.empty()) return std::string(env);
  if (!localName.empty()) {
    // Only existence counts: a directory of that name is chosen too, and the
    // loader then reports why it cannot be read.
    std::error_code ec;
    // The ec overload reports a failed lookup through the status instead of throwing.
    if (fs::exists(fs::status(fs::path(localName), ec))) return std::string(localName);
  }
  if (system != "windows") return std::string(unixDefault);
  // On Windows, local folder C:\L and folder app give C:\L\app\config.yml; unixDefault is not
  // used.
  return join(dataDirFor(system, localAppData, unixDefault, folder, userCacheDir), "config.yml");
}

}  // namespace detail

}  // namespace tb::apppaths
