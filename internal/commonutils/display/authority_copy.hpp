#pragma once
// The agent's own copy of the cookie of a user's X server. Such a server names an authority path
// of its owner's choosing, which the owner may swap for a link to a file only root can read once
// the display is found: the agent reads that path once, with the owner's rights, and from then on
// it and the X programs it runs as itself read the copy, in a folder only root can write.

#include <expected>
#include <string>

#include "internal/commonutils/display/display_env.hpp"

namespace rc::commonutils::display {

// What the agent reads for `named` (a display, the path its server named and the server's owner,
// server_xauthority empty): `named` itself when AuthorityReader gives no other identity; else
// `named` with xauthority a new 0600 file of the agent's own holding the display's cookie alone
// (empty when the owner finds none) and server_xauthority the path the server named.
std::expected<DisplayEnv, std::string> AgentsAuthority(DisplayEnv named);

// Removes the agent's copy that `env` holds, if it holds one.
void RemoveAuthorityCopy(const DisplayEnv& env);

// The same display, server, path named and cookie the agent sends.
bool SameAuthority(const DisplayEnv& a, const DisplayEnv& b);

}  // namespace rc::commonutils::display
