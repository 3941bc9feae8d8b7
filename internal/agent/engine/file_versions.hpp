#pragma once
// The versions of one file of the backup, on storage that keeps them, and the names a version
// restored beside the file is given.
#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace stv {

// The most versions of one file shown; older ones are told to exist.
inline constexpr std::size_t kMaxFileVersions = 100;

struct fileVersion {
  // The moment the storage took the version in, in Unix milliseconds: what a restore of it names.
  std::int64_t ID = 0;
  std::int64_t At = 0;  // the same moment in Unix seconds
  std::int64_t Size = 0;
  std::int64_t Modified = 0;  // the file's modification time, Unix seconds; 0 when unreadable
  bool Current = false;       // the version the backup holds now
  static const json::Fields<fileVersion>& jsonFields();
};

struct FileVersions {
  std::vector<fileVersion> rows;  // newest first
  bool more = false;              // older versions than rows exist
};

// The engine's filters that let through only the versions of the file called name, in the forms the
// engine lists them with versions shown: name itself for the current one, and the name with the
// version's moment before its extension for the older ones. Each is one "--include=..." argument with
// every character of name literal.
std::vector<std::string> versionFilters(const std::string& name);

// The engine's listing with versions of the folder holding the file called name (a JSON list of
// records, or null) as its versions, newest first, at most limit; records of other names are passed
// over. nullopt when the text is not such a listing. Any length is read in bounded memory.
std::optional<FileVersions> readFileVersions(std::istream& in, const std::string& name,
                                             std::size_t limit = kMaxFileVersions);

// Unix milliseconds of an RFC 3339 date and time (digits past milliseconds dropped); nullopt when it
// is not one.
std::optional<std::int64_t> rfc3339Millis(std::string_view text);

// The last instant of the millisecond ms as the engine takes a moment ("--s3-version-at"): the version
// taken in during that millisecond is the one current then, whatever digits the storage keeps past it.
std::string versionMoment(std::int64_t ms);

// name as a version restored beside the file calls it: with " (3 Jan 2027 14.05)", the moment at in the
// computer's time zone, when at is given, and " n" for n of 2 or more, before the extension (the part
// from the last "." that is neither first nor last); shortened within 255 bytes by cutting the name
// before its extension.
std::string versionFileName(const std::string& name, std::optional<std::int64_t> at, int n);

}  // namespace stv
