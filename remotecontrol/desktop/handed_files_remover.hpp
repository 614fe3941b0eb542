#pragma once
// The program that takes away the files a desktop user's program was handed (a page to open, a
// copy of the display's authority) once their time has passed. It runs as that user, in a session
// of its own, and waits by itself for the program to end: it does its work also when the agent
// ended, was killed or never reaps the program. Its arguments name the program's pid, the times
// and the folders' paths, never what the files hold.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace rc::desktop {

// The remover's name in its arguments, by which a process is known as one.
inline constexpr const char* kRemoverName = "quvotandor-remover";

// How long a program is given to read a page it was handed: an opener that stays as long as the
// browser it started must not keep a page with the session's secrets for as long.
inline constexpr std::chrono::seconds kPageReadTime{10};

// The remover's argv: `briefly` go `keep` after `program` ended or after `readTime` of its run,
// whichever comes first; `folders` go `keep` after it ended. A process that has ended and waits to
// be reaped counts as ended, as does another process given the same pid later.
std::vector<std::string> RemoverArgv(pid_t program, const std::vector<std::string>& briefly,
                                     std::chrono::milliseconds readTime, const std::vector<std::string>& folders,
                                     std::chrono::milliseconds keep);

// Whether `argv` is a remover's that takes away the folder `path`.
bool RemoverOf(const std::vector<std::string>& argv, const std::string& path);

}  // namespace rc::desktop
