#pragma once

// The framework's IPC command handlers (control, meeting, session and the
// agent's own commands). They register themselves with the IPC object when
// made; the daemon's core only keeps them alive until its shutdown. They come
// with the command-handler work.

namespace ksvornick {

class ControlCommandHandler {
 public:
  virtual ~ControlCommandHandler() = default;
};

class MeetingCommandHandler {
 public:
  virtual ~MeetingCommandHandler() = default;
};

class SessionCommandHandler {
 public:
  virtual ~SessionCommandHandler() = default;
};

class KSCommandHandler {
 public:
  virtual ~KSCommandHandler() = default;
};

}  // namespace ksvornick
