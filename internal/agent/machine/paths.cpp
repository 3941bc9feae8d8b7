/*
 * Translates local folder paths into slash-separated storage keys and back, by the path rules of
 * the system named in sys. Going in, a Windows drive path becomes its capital letter plus folders,
 * a share path goes under "UNC", and elsewhere the key is the cleaned path without its outer
 * slashes. keyToPath recognises these shapes by the first part of the key, so both directions must
 * change together. dedupeFolders compares folders through their keys, while remapDrive matches
 * them by the root driveOf gives.
 */
#include "agent/machine/paths.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/files.hpp"
#include "base/text.hpp"

namespace stv {

namespace {

constexpr std::string_view kWindows = "windows";

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Strips the whole run of c at both ends; a string made only of c, or an empty one, gives "".
std::string trim(std::string_view s, char c) {
  auto b = s.find_first_not_of(c);
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(c) - b + 1));
}

std::string replaced(std::string s, char from, char to) {
  std::replace(s.begin(), s.end(), from, to);
  return s;
}

bool hasDriveLetter(const std::string& p) { return p.size() >= 2 && p[1] == ':' && isAsciiLetter(p[0]); }

// Empty pieces are kept and even an empty string gives one part, so callers may read parts[0]
// unchecked.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    auto at = s.find(sep, start);
    // Without a further separator at is npos, and substr cuts the huge length down to what
    // remains.
    parts.push_back(s.substr(start, at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

std::string join(const std::vector<std::string>& parts, size_t from, char sep) {
  std::string out;
  for (size_t i = from; i < parts.size(); ++i) {
    if (i > from) out.push_back(sep);
    out += parts[i];
  }
  return out;
}

// Slashes are unified first, so "c:/Users/ann/" becomes "c:\Users\ann\" and then the key
// "C/Users/ann"; "\\srv\share" gives "UNC/srv/share". A bare "C:" is a whole drive and gives "C".
std::pair<std::string, Error> windowsPathToKey(const std::string& path) {
  std::string p = replaced(path, '/', '\\');
  if (p.starts_with("\\\\")) {
    std::string rest = trim(std::string_view(p).substr(2), '\\');
    if (rest.empty()) return {"", Error::fail(fmt::format("not a folder: {}", p))};
    std::string key = "UNC/";
    key += replaced(rest, '\\', '/');
    return {key, {}};
  }
  if (hasDriveLetter(p)) {
    std::string folder = trim(std::string_view(p).substr(2), '\\');
    std::string key(1, upper(p[0]));
    if (!folder.empty()) {
      key.push_back('/');
      key += replaced(folder, '\\', '/');
    }
    return {key, {}};
  }
  return {"", Error::fail(fmt::format("not a full path: {}", p))};
}

}  // namespace

std::pair<std::string, Error> pathToKey(std::string_view sys, const std::string& path) {
  if (sys == kWindows) return windowsPathToKey(path);
  if (path.empty() || path[0] != '/') return {"", Error::fail(fmt::format("not a full path: {}", path))};
  std::string key = trim(cleanPath(path), '/');
  if (key.empty()) return {"", Error::fail("the whole disk (/) cannot be selected; choose folders inside it")};
  return {key, {}};
}

std::pair<std::string, Error> keyToPath(std::string_view sys, const std::string& key) {
  std::string trimmed = trim(key, '/');
  if (trimmed.empty()) return {"", Error::fail("empty path")};
  auto parts = split(trimmed, '/');
  const std::string& first = parts[0];
  const bool oneLetter = first.size() == 1 && isAsciiLetter(first[0]);
  if (sys == kWindows) {
    // A share needs a server and a share name after "UNC", hence at least three parts.
    if (first == "UNC" && parts.size() > 2) return {"\\\\" + join(parts, 1, '\\'), {}};
    // For the key "C" join has nothing to add, which leaves the drive root "C:\".
    if (oneLetter) return {first + ":\\" + join(parts, 1, '\\'), {}};
    return {"", Error::fail("this backup comes from a different kind of system; choose a folder to restore into")};
  }
  // Only a capital counts as a drive, as windowsPathToKey writes no other kind; "a/b" stays the
  // folder "/a/b".
  if (oneLetter && first[0] >= 'A' && first[0] <= 'Z') {
    return {"", Error::fail("this backup comes from a Windows computer; choose a folder to restore into")};
  }
  return {"/" + trimmed, {}};
}

std::string driveOf(std::string_view sys, const std::string& path) {
  if (sys != kWindows || !hasDriveLetter(path)) return "";
  return std::string(1, upper(path[0])) + ":\\";
}

std::vector<std::string> dedupeFolders(std::string_view sys, const std::vector<std::string>& folders) {
  struct fk {
    std::string path;
    std::string key;
  };
  std::vector<fk> pairs;
  for (const auto& f : folders) {
    // A folder that has no key is left out silently; the caller gets no error for it.
    auto [key, err] = pathToKey(sys, f);
    if (!err) pairs.push_back({f, std::move(key)});
  }
  // Shortest first puts a parent ahead of the folders inside it, so one pass is enough. Being
  // stable, the sort lets the first of two equal folders win.
  std::stable_sort(pairs.begin(), pairs.end(), [](const fk& a, const fk& b) { return a.key.size() < b.key.size(); });
  std::vector<std::string> accepted;  // lower-cased keys followed by "/"
  std::vector<std::string> out;
  for (const auto& p : pairs) {
    // The closing slash limits matches to whole folder names: "users/ann/" covers
    // "users/ann/docs/" but not "users/anna/".
    std::string mine = lower(p.key) + "/";
    bool covered =
        std::any_of(accepted.begin(), accepted.end(), [&](const std::string& a) { return mine.starts_with(a); });
    if (covered) continue;
    accepted.push_back(std::move(mine));
    out.push_back(p.path);
  }
  return out;
}

bool validBackupKey(std::string_view key) {
  if (!key.starts_with("data/") || key.size() > 2000) return false;
  // The length is passed because the set begins with NUL, which would otherwise end the literal at
  // once.
  if (key.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) return false;
  for (const auto& part : split(std::string(key), '/')) {
    if (part == "." || part == "..") return false;
  }
  return true;
}

std::string remapDrive(std::string_view sys, const std::string& path,
                       const std::map<std::string, std::string>& folderVolumes,
                       const std::function<std::vector<Volume>()>& connected) {
  std::string drive = driveOf(sys, path);
  if (drive.empty()) return path;
  // The drive root as typed may differ in letter case or lack its backslash ("c:", "c:x").
  std::string rest = path.substr(lower(path.substr(0, 3)) == lower(drive) ? 3 : 2);
  if (rest.starts_with('\\')) rest.erase(0, 1);
  std::vector<Volume> volumes = connected();
  // Any configured folder on the same drive letter can supply the serial; the first one whose
  // volume is connected decides. v.Path has to end in its separator, since rest has lost its own.
  for (const auto& [folder, serial] : folderVolumes) {
    if (serial.empty() || driveOf(sys, folder) != drive) continue;
    for (const auto& v : volumes) {
      if (v.Serial == serial) return v.Path + rest;
    }
  }
  return path;
}

}  // namespace stv
