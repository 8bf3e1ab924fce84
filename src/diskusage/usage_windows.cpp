#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>

#include "diskusage/usage.h"

namespace tb::diskusage {

namespace {

// The path as UTF-8 for messages; path::string() would throw for characters
// outside the active code page.
std::string utf8(const std::wstring& w) {
  if (w.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                nullptr, nullptr);
  if (n <= 0) return "?";
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr,
                        nullptr);
  return out;
}

}  // namespace

Result<uint64_t> Usage(const std::filesystem::path& path) {
  const std::wstring& p = path.native();
  if (p.find(L'\0') != std::wstring::npos) {
    return Fail("GetDiskFreeSpaceExW " + utf8(p) + ": ongeldig pad");
  }
  // The first out value is the space available to the calling user, which
  // honours disk quotas; the volume's total and overall free space are not
  // needed.
  ULARGE_INTEGER avail{};
  if (!::GetDiskFreeSpaceExW(p.c_str(), &avail, nullptr, nullptr)) {
    DWORD code = ::GetLastError();
    return Fail("GetDiskFreeSpaceExW " + utf8(p) + ": systeemfout " +
                std::to_string(static_cast<unsigned long>(code)));
  }
  return static_cast<uint64_t>(avail.QuadPart);
}

}  // namespace tb::diskusage
