#pragma once
// Files and folders the agent makes for a session and removes itself once done with them (a
// folder archive, the hidden file a reception writes, the setup's private folder). Each one is
// entered here while it exists, so that an end that skips its owner's clean-up can still remove
// it. The process has one registry (ProcessSessionPaths), which any task may call.
//
// The forced end's clean-up runs while tasks may still be making paths. Once it has begun, what
// is entered is removed at once and nothing new is made; a path is made through the registry, so
// that one made while the clean-up begins is removed too, and the clean-up waits for makings
// under way (within its limit).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/commonutils/files/unique_fd.hpp"
#include "internal/commonutils/user/user_identity.hpp"

namespace rc::commonutils::user {

enum class SessionPathKind {
  File,    // removed by itself; a folder found there instead stays
  Folder,  // removed with everything in it
};

// The path made (a file's name, for one made in a folder held open), or why none was.
using MadeSessionPath = std::expected<std::string, std::string>;
using SessionPathMaker = std::function<MadeSessionPath()>;

class SessionPaths;

// A file made in a folder held open, entered until this goes (or Forget): its owner forgets it
// once it has removed or renamed it.
class SessionFile {
 public:
  SessionFile() = default;
  SessionFile(SessionPaths* paths, std::uint64_t id, std::string name)
      : paths_(paths), id_(id), name_(std::move(name)) {}
  SessionFile(SessionFile&& other) noexcept;
  SessionFile& operator=(SessionFile&& other) noexcept;
  ~SessionFile() { Forget(); }

  const std::string& name() const { return name_; }
  explicit operator bool() const { return paths_ != nullptr; }
  void Forget();

 private:
  SessionPaths* paths_ = nullptr;
  std::uint64_t id_ = 0;
  std::string name_;
};

class SessionPaths {
 public:
  SessionPaths() = default;
  SessionPaths(const SessionPaths&) = delete;
  SessionPaths& operator=(const SessionPaths&) = delete;

  // Makes a path through `make` and enters it. Refused, making nothing, once the clean-up has
  // begun; a path made meanwhile is removed and refused.
  MadeSessionPath Make(SessionPathKind kind, const SessionPathMaker& make);
  // The same for a file that `make` makes in `folder` and names: it is removed relative to that
  // folder, held open while it is entered, whatever path leads there by then, and with the file
  // rights of `owner` when one is given (a file made in a folder of the desktop user's).
  std::expected<SessionFile, std::string> MakeFile(std::shared_ptr<const files::UniqueFd> folder,
                                                   const SessionPathMaker& make,
                                                   std::optional<UserIdentity> owner = std::nullopt);
  // Makes a new folder, 0700, from `pattern`, a path ending in "XXXXXX" (as mkdtemp); the error
  // says `what` failed.
  MadeSessionPath MakeFolder(std::string pattern, std::string_view what = {});
  // Enters a path that exists; once the clean-up has begun it is removed at once.
  void Remember(const std::string& path, SessionPathKind kind);
  // Its owner has removed or renamed it.
  void Forget(const std::string& path);

  // The clean-up: removes every path entered, and from now on what is entered or made; waits at
  // most `makingLimit` for makings under way. How many paths were removed.
  std::size_t RemoveAll(std::chrono::milliseconds makingLimit);

 private:
  friend class SessionFile;
  void Forget(std::uint64_t fileId);

  struct Entry {
    SessionPathKind kind = SessionPathKind::File;
    std::shared_ptr<const files::UniqueFd> folder;  // null: `path` is a whole path
    std::string path;
    std::optional<UserIdentity> owner;  // whose file rights remove it; none: this process's own
  };
  static bool Remove(const Entry& entry);
  // Runs `make` unless the clean-up has begun, then enters what it made as `entry`'s path (a file
  // in its folder under a new id, put in `fileId`) or, once the clean-up has begun, removes it.
  MadeSessionPath Making(const SessionPathMaker& make, Entry entry, std::uint64_t* fileId);

  std::mutex mu_;
  std::condition_variable madeCv_;
  bool cleaning_ = false;
  std::size_t making_ = 0;
  std::map<std::string, Entry> paths_;
  std::map<std::uint64_t, Entry> files_;
  std::uint64_t lastFile_ = 0;
};

// The process's own, which the forced end cleans up.
SessionPaths& ProcessSessionPaths();
// `paths`, or the process's own when none is given.
inline SessionPaths& SessionPathsOr(SessionPaths* paths) { return paths ? *paths : ProcessSessionPaths(); }

inline MadeSessionPath MakeSessionFolder(std::string pattern, std::string_view what = {}) {
  return ProcessSessionPaths().MakeFolder(std::move(pattern), what);
}
// Enters `path` until ForgetSessionPath.
inline void RememberSessionPath(const std::string& path, SessionPathKind kind) {
  ProcessSessionPaths().Remember(path, kind);
}
inline void ForgetSessionPath(const std::string& path) { ProcessSessionPaths().Forget(path); }
// How long the forced end's clean-up waits for a path being made.
inline constexpr std::chrono::milliseconds kSessionPathMakingLimit = std::chrono::seconds(2);
// Removes every path still entered and forgets them all; how many were removed.
inline std::size_t RemoveSessionPaths(std::chrono::milliseconds makingLimit = kSessionPathMakingLimit) {
  return ProcessSessionPaths().RemoveAll(makingLimit);
}

}  // namespace rc::commonutils::user
