#pragma once
// Small shared operations of the agent: hand-over file writing, URL escaping, random port-like
// numbers, removal of an installation tree, timed program runs and the pointer nudge.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rc::utils {

// Replaces `path` with `text`, readable and writable by the owner only (the files it serves hold
// the session key). An empty text on success, else what failed (also logged).
std::string WriteFile(std::string_view text, const std::string& path);

// Percent-decoding as for one path segment: "%" and two hex digits give a byte; "+" stays.
std::expected<std::string, std::string> UrlDecoder(std::string_view text);
// The text read as a URL and written back in canonical form, each part escaped as it requires.
std::expected<std::string, std::string> UrlEncoded(std::string_view text);
// One query value escaped as a form value: unreserved characters stay, a blank becomes "+",
// every other byte %XX.
std::string QueryEscape(std::string_view value);

// Text from outside on its way into a UI line: without control characters (bytes below 0x20
// and DEL) it can neither end its line early nor start a line of its own.
std::string WithoutControlChars(std::string_view text);

// n numbers, each 10024 plus a pseudo-random number from 0 to n - 1.
std::vector<int> RandomArrayGenerator(int n);

// Removes every directory below `root` (printing its path) and every file of `root` whose name
// is not in `keep`. Links are removed, never followed, at any depth; a `root` that is a link, or
// a folder of another user than the effective one, is left whole (logged). Folders nested deeper
// than 64 levels below `root` are left.
void DoSelectiveUninstall(const std::string& root, const std::vector<std::string>& keep);

// Removes the desktop entry `home`/.local/share/applications/tandor.desktop through descriptors:
// each folder below the home is opened from the one before it without following a link, and the
// home and each of those folders must belong to one of `owners`. Why not when the entry may be
// there and was not removed; nothing there is no failure.
std::expected<void, std::string> RemoveDesktopEntry(const std::string& home, std::span<const uid_t> owners);

// Runs `program` with `arguments` for at most `seconds`: commonutils::process::TimedRun's status (its exit
// status, -1 when it could not be started or did not exit normally, 500 when the limit passed
// first, at once when `seconds` is not positive).
int timeOutFunction(const std::string& program, int seconds, const std::vector<std::string>& arguments);

// Nudges the pointer through the display probe, when a display or an authority file is known.
void InvokeMouse(const std::string& probePath, const std::string& display, const std::string& xauthority);

}  // namespace rc::utils
