/*
 * Tracks paths created during a session so they can be removed when it ends. Entries live under
 * mu_ in two maps: paths_, keyed by path, and files_, keyed by an increasing id and tied to a
 * SessionFile handle that can Forget its entry. Making brackets each creation with making_.
 * RemoveAll sets cleaning_, takes both maps, removes what they hold, then waits up to a limit for
 * creations still running. Anything made or remembered once cleaning_ is set is removed at once
 * and never stored.
 */
#include "internal/commonutils/user/session_paths.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>
#include <utility>

#include "internal/commonutils/files/errno_text.hpp"
#include "internal/commonutils/user/user_rights.hpp"

namespace rc::commonutils::user {

using files::ErrnoText;
using files::UniqueFd;

namespace {
constexpr const char* kCleaning = "the session's clean-up has begun";
}  // namespace

// The source's paths_ becomes null, so its later Forget does nothing.
SessionFile::SessionFile(SessionFile&& other) noexcept
    : paths_(std::exchange(other.paths_, nullptr)), id_(other.id_), name_(std::move(other.name_)) {}

SessionFile& SessionFile::operator=(SessionFile&& other) noexcept {
  if (this != &other) {
    // The entry this handle held stops being tracked before it takes the other's, so that file
    // will not be removed at clean-up.
    Forget();
    paths_ = std::exchange(other.paths_, nullptr);
    id_ = other.id_;
    name_ = std::move(other.name_);
  }
  return *this;
}

void SessionFile::Forget() {
  if (auto* paths = std::exchange(paths_, nullptr)) paths->Forget(id_);
}

// A folder goes with everything in it, and errors are ignored. A file is unlinked relative to its
// folder descriptor (or the working directory) under the owner's rights. Without AT_REMOVEDIR, a
// directory at a file's path stays.
bool SessionPaths::Remove(const Entry& entry) {
  if (entry.kind == SessionPathKind::Folder) {
    std::error_code ec;
    return std::filesystem::remove_all(entry.path, ec) > 0;
  }
  const int folder = entry.folder ? entry.folder->get() : AT_FDCWD;
  // A file in a user's folder goes as that user could remove it, or stays.
  const ScopedUserRights rights(entry.owner);
  return rights && ::unlinkat(folder, entry.path.c_str(), 0) == 0;
}

MadeSessionPath SessionPaths::Making(const SessionPathMaker& make, Entry entry, std::uint64_t* fileId) {
  {
    std::lock_guard lock(mu_);
    // No new creation starts once clean-up has begun.
    if (cleaning_) return std::unexpected(std::string(kCleaning));
    ++making_;
  }
  MadeSessionPath made = std::unexpected(std::string());
  try {
    made = make();
  } catch (...) {
    std::lock_guard lock(mu_);
    --making_;
    madeCv_.notify_all();
    throw;
  }
  std::unique_lock lock(mu_);
  if (made) entry.path = *made;
  if (made && !cleaning_) {
    if (fileId) {
      *fileId = ++lastFile_;
      files_.emplace(*fileId, std::move(entry));
    } else {
      paths_[*made] = std::move(entry);
    }
  } else if (made) {
    // Made as the clean-up began: gone before the clean-up ends.
    lock.unlock();
    Remove(entry);
    lock.lock();
    made = std::unexpected(std::string(kCleaning));
  }
  // making_ drops only after the entry is stored or removed, so RemoveAll's wait ends once nothing
  // can still be added.
  --making_;
  madeCv_.notify_all();
  return made;
}

MadeSessionPath SessionPaths::Make(SessionPathKind kind, const SessionPathMaker& make) {
  return Making(make, Entry{kind, nullptr, {}, std::nullopt}, nullptr);
}

std::expected<SessionFile, std::string> SessionPaths::MakeFile(std::shared_ptr<const UniqueFd> folder,
                                                               const SessionPathMaker& make,
                                                               std::optional<UserIdentity> owner) {
  std::uint64_t id = 0;
  auto made = Making(make, Entry{SessionPathKind::File, std::move(folder), {}, std::move(owner)}, &id);
  if (!made) return std::unexpected(made.error());
  return SessionFile(this, id, *made);
}

void SessionPaths::Remember(const std::string& path, SessionPathKind kind) {
  {
    std::lock_guard lock(mu_);
    if (!cleaning_) {
      paths_[path] = Entry{kind, nullptr, path, std::nullopt};
      return;
    }
  }
  // During clean-up the path is removed at once instead of being stored.
  Remove(Entry{kind, nullptr, path, std::nullopt});
}

void SessionPaths::Forget(const std::string& path) {
  std::lock_guard lock(mu_);
  paths_.erase(path);
}

void SessionPaths::Forget(std::uint64_t fileId) {
  std::lock_guard lock(mu_);
  files_.erase(fileId);
}

// Swapping under the lock empties both maps, so later calls take the cleaning paths. The count
// covers only this function's own removals. It returns after makingLimit even if making_ is not
// yet 0.
std::size_t SessionPaths::RemoveAll(std::chrono::milliseconds makingLimit) {
  std::map<std::string, Entry> paths;
  std::map<std::uint64_t, Entry> files;
  {
    std::lock_guard lock(mu_);
    cleaning_ = true;
    paths.swap(paths_);
    files.swap(files_);
  }
  std::size_t removed = 0;
  // paths in key order first, then files in id order.
  for (const auto& [path, entry] : paths) removed += Remove(entry) ? 1 : 0;
  for (const auto& [id, entry] : files) removed += Remove(entry) ? 1 : 0;
  std::unique_lock lock(mu_);
  madeCv_.wait_for(lock, makingLimit, [&] { return making_ == 0; });
  return removed;
}

MadeSessionPath SessionPaths::MakeFolder(std::string pattern, std::string_view what) {
  return Make(SessionPathKind::Folder, [&]() -> MadeSessionPath {
    // mkdtemp replaces the pattern's trailing characters in place, and the lambda returns that
    // changed copy as the path.
    if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(ErrnoText(what));
    return pattern;
  });
}

// Built on first use and shared by every caller in the process.
SessionPaths& ProcessSessionPaths() {
  // Never destroyed: tasks still running at the process's end may still call in.
  static auto* paths = new SessionPaths;
  return *paths;
}

}  // namespace rc::commonutils::user
