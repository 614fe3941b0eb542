#include "remotecontrol/desktop/handed_files_remover.hpp"

#include <algorithm>
#include <cstdint>

namespace rc::desktop {

namespace {

// Arguments before the folders: the shell's, the script's name and the four numbers it reads.
constexpr std::size_t kFixedArgs = 8;

// The program is looked at once a second: it is alive while /proc shows it, not ended and
// waiting to be reaped, with the start time it had when the remover began (a pid given to another
// process later is not the program). Pages go in a sub-shell of their own when the program still
// runs after its read time; the remover waits for that sub-shell, so that it lives as long as
// anything it must remove is left. What is left once the program ended waits the kept time only
// while some of it is still there: a remover whose files all went ends with its program.
constexpr const char* kScript =
    "set -f\n"
    "pid=$1 read=$2 keep=$3 n=$4\n"
    "shift 4\n"
    "look() {\n"
    "  state= started=\n"
    "  read -r line 2>/dev/null < \"/proc/$pid/stat\" || return 0\n"
    "  set -- ${line##*) }\n"
    "  state=$1 started=${20}\n"
    "}\n"
    "there() {\n"
    "  for f; do [ -e \"$f\" ] || [ -h \"$f\" ] && return 0; done\n"
    "  return 1\n"
    "}\n"
    "look\n"
    "born=$started\n"
    "polls=0\n"
    "while look && [ -n \"$state\" ] && [ \"$state\" != Z ] && [ \"$started\" = \"$born\" ]; do\n"
    "  if [ \"$n\" -gt 0 ] && [ \"$polls\" -ge \"$read\" ]; then\n"
    "    (/bin/sleep \"$keep\"; i=0; for f; do [ \"$i\" -lt \"$n\" ] && /bin/rm -rf -- \"$f\"; i=$((i+1)); done) &\n"
    "    shift \"$n\"\n"
    "    n=0\n"
    "  fi\n"
    "  /bin/sleep 1\n"
    "  polls=$((polls+1))\n"
    "done\n"
    "if there \"$@\"; then\n"
    "  /bin/sleep \"$keep\"\n"
    "  /bin/rm -rf -- \"$@\"\n"
    "fi\n"
    "wait\n";

std::string Seconds(std::chrono::milliseconds d) {
  const auto ms = std::max<std::int64_t>(0, d.count());
  std::string fraction = std::to_string(ms % 1000);
  fraction.insert(0, 3 - fraction.size(), '0');
  return std::to_string(ms / 1000) + "." + fraction;
}

}  // namespace

std::vector<std::string> RemoverArgv(pid_t program, const std::vector<std::string>& briefly,
                                     std::chrono::milliseconds readTime, const std::vector<std::string>& folders,
                                     std::chrono::milliseconds keep) {
  // The read time in whole looks at the program, rounded up: never shorter than asked.
  const auto looks = (std::max<std::int64_t>(0, readTime.count()) + 999) / 1000;
  std::vector<std::string> argv = {"/bin/sh", "-c", kScript, kRemoverName, std::to_string(program),
                                   std::to_string(looks), Seconds(keep), std::to_string(briefly.size())};
  argv.insert(argv.end(), briefly.begin(), briefly.end());
  argv.insert(argv.end(), folders.begin(), folders.end());
  return argv;
}

bool RemoverOf(const std::vector<std::string>& argv, const std::string& path) {
  return argv.size() > kFixedArgs && argv[3] == kRemoverName &&
         std::find(argv.begin() + kFixedArgs, argv.end(), path) != argv.end();
}

}  // namespace rc::desktop
