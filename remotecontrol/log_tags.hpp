#pragma once
// Log tags that more than one source file writes under: each names the handler a line belongs to.

namespace rc::agent {

inline constexpr const char* kHandleStringTag = "RemoteControlAgent::handleString::";
inline constexpr const char* kPipeResponseTag = "RemoteControlAgent::handlePipeResponseMessage::";
inline constexpr const char* kScreenLoopTag = "RemoteControlAgent::startScreenWriter::LOOP::";

}  // namespace rc::agent
