#include "sources/source_updater.h"

#include "engine/engine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/fileutil.h"
#include "base/unique_fd.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/settings.h"
#include "sources/downloader.h"
#include "sources/loader.h"
#include "sources/localdb.h"

namespace dz::sources {
namespace {

constexpr std::string_view kRblScheme = "rbl://";

// The fields of a source row the updater works with.
struct Source {
  int64_t id = 0;
  int64_t enabled = 0;
  std::string url;
  std::string md5;
  int64_t updated = 0;
};

std::optional<Source> ParseRow(std::string_view row) {
  const auto fields = SplitSourceRow(row);
  if (fields.size() < 7) return std::nullopt;
  return Source{settings::StrToInt64(fields[0]), settings::StrToInt64(fields[2]), fields[3], fields[4],
                settings::StrToInt64(fields[6])};
}

// The last path element of the URL names the download; a name that would point at a
// directory falls back to the source ID.
std::string DownloadName(const Source& source) {
  const size_t slash = source.url.rfind('/');
  std::string name = slash == std::string::npos ? source.url : source.url.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::to_string(source.id);
  return name;
}

// Lists are fetched when never updated, stamped in the future, or 30 minutes old and more.
bool Due(int64_t minutes) { return minutes < 1 || minutes > 29; }

// A fresh file for the copy in the download area, mode 0644 like the lists copied before.
// Not in the sources directory: a load running meanwhile would delete it as an incorrect
// file. The unique name keeps a daemon run and a command-line run apart.
Result<std::string> MakePartFile(int64_t id) {
  std::string path = fmt::format("{}/.{}.XXXXXX", paths::DownloadDir(), id);
  UniqueFd fd(::mkstemp(path.data()));
  if (!fd) return Error{fmt::format("mkstemp {}: {}", path, std::strerror(errno))};
  if (::fchmod(fd.get(), 0644) != 0) {
    Error error{fmt::format("chmod {}: {}", path, std::strerror(errno))};
    std::remove(path.c_str());
    return error;
  }
  return path;
}

// Copies beside the sources directory and renames over the target, so neither a failed
// copy nor a load running at the same time ever sees a half-written list. The download
// area is the sources directory's sibling, so the rename stays on one file system; when
// an administrator mounted them apart, the list is copied in place instead.
Status InstallSource(const std::string& download, const std::string& target, int64_t id) {
  auto part = MakePartFile(id);
  if (!part) return part.error();
  if (Status st = copyFile(download, *part); !st) {
    std::remove(part->c_str());
    return st;
  }
  if (std::rename(part->c_str(), target.c_str()) == 0) return {};
  const int err = errno;
  std::remove(part->c_str());
  if (err == EXDEV) return copyFile(download, target);
  return Error{fmt::format("rename {} {}: {}", *part, target, std::strerror(err))};
}

// Same list as last time: new stamp, record count refreshed, nothing copied.
void KeepUnchanged(engine::Engine& engine, const Source& source, const std::string& download,
                   const std::string& md5) {
  if (log::DebugOn()) log::Debug().Msg("SKIP");
  if (Status st = dbset_SourceUpdate(source.id, md5); !st) {
    log::Error().Msgf("SQL Error on id:{} {}", source.id, st.error().text);
  }
  const sources::FileLoad counted = sources::LoadFileInMem(engine, download, false);
  if (!counted.status) {
    log::Error().Msgf("{} {}", source.id, counted.status.error().text);
    return;
  }
  if (counted.records <= 0) return;
  if (Status st = dbset_SourceUpdateRecords(source.id, counted.records); !st) {
    log::Error().Msgf("SQL Error on id:{} {}", source.id, st.error().text);
  }
}

// A changed list replaces the source file; true when the source counts as updated.
bool InstallChanged(const Source& source, const std::string& download, const std::string& name,
                    const std::string& md5) {
  const std::string target = fmt::format("{}/{}", paths::SourcesDir(), source.id);
  if (Status st = InstallSource(download, target, source.id); !st) {
    log::Error().Msgf("Copy file failed {} {}", target, st.error().text);
    return false;
  }
  if (Status st = dbset_SourceUpdate(source.id, md5); !st) {
    log::Error().Msgf("SQL Error on id:{} {}", source.id, st.error().text);
    return false;
  }
  const std::string size = FileHumanSize(target);
  if (log::DebugOn()) log::Debug().Msgf("{} Success {}", target, size);
  log::Info().Msgf("Success updating source {} ({})", name, size);
  return true;
}

// Downloads one due source and installs it when it changed; true when it was updated.
bool FetchSource(engine::Engine& engine, const Downloader& downloads, const Source& source) {
  const std::string name = DownloadName(source);
  const std::string download = fmt::format("{}/{}", paths::DownloadDir(), name);
  if (Status st = downloads.GetFile(source.url, download); !st) {
    const std::string text = fmt::format("Download failed {} {}", source.url, st.error().text);
    if (log::DebugOn()) std::cout << text << "\n";
    log::Info().Msg(text);
    return false;
  }
  auto md5 = FileMD5(download);
  if (!md5) {
    log::Error().Msgf("Calculate MD5 failed {} {}", download, md5.error().text);
    return false;
  }
  if (log::DebugOn()) log::Debug().Msgf("Old: {} New:{}\n", source.md5, *md5);
  // A missing source file is restored even when the list itself did not change.
  const bool installed = file_exists(fmt::format("{}/{}", paths::SourcesDir(), source.id));
  if (*md5 == source.md5 && installed) {
    KeepUnchanged(engine, source, download, *md5);
    return false;
  }
  return InstallChanged(source, download, name, *md5);
}

// Applies the skip rules to one row; true when its list was updated.
bool UpdateRow(engine::Engine& engine, const Downloader& downloads, const std::string& row, int64_t now) {
  auto source = ParseRow(row);
  if (!source) {
    log::Error().Msgf("Unreadable source row {}", row);
    return false;
  }
  std::string date = "Not Updated";
  int64_t minutes = 0;
  if (source->updated > 0) {
    date = TimeStampToDateStr(source->updated);
    minutes = DistanceInMins(now, source->updated);
  }
  if (source->url.size() > 5 && source->url.starts_with(kRblScheme)) return false;
  if (log::DebugOn()) {
    std::cout << fmt::format("Checking: id:{} Updated on: {}/{}mn Enabled:{}, url:{}\n", source->id, date,
                             minutes, source->enabled, source->url);
  }
  if (source->enabled == 0) return false;
  if (!Due(minutes)) {
    if (log::DebugOn()) std::cout << fmt::format("Updated on: {}/{}mn SKIP\n", date, minutes);
    return false;
  }
  return FetchSource(engine, downloads, *source);
}

}  // namespace

void UpdateSources(engine::Engine& engine, const Downloader& downloads, const std::function<void()>& reload) {
  // A directory that cannot be made shows up as the failure of each download or copy.
  (void)CreateDir(paths::DownloadDir());
  (void)CreateDir(paths::SourcesDir());
  const int64_t now = std::time(nullptr);
  auto rows = ListSources();
  if (!rows) {
    log::Info().Msg(rows.error().text);
    std::cout << fmt::format("Panic: Unable to list ressources {}\n", rows.error().text);
    return;
  }
  log::Info().Msgf("Checking {} sources", rows->size());
  int updated = 0;
  for (const std::string& row : *rows) {
    if (UpdateRow(engine, downloads, row, now)) ++updated;
  }
  if (updated == 0) return;
  log::Info().Msgf("{} updated sources, refresh caches and databases", updated);
  if (reload) reload();
}

}  // namespace dz::sources
