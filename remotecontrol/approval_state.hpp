#pragma once
// Whether a session may go on without asking the local user: an earlier approval of the same
// session key (remembered in the approval configuration file), an approved role change, or a
// mode and session type that never ask.

#include <string>

namespace rc::agent {

struct ApprovalDecision {
  bool continueWithoutConfirmation = false;
  bool roleChangeApproved = false;
  bool operator==(const ApprovalDecision&) const = default;
};

ApprovalDecision setValues(bool uiMode, const std::string& sessionType, const std::string& approvalConfigPath,
                           const std::string& roleChangeArgument, const std::string& sessionKey);

// The approval configuration file's text for a session key: {"Key":"<key>"}.
std::string ApprovalConfigText(const std::string& sessionKey);

}  // namespace rc::agent
