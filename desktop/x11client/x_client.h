#pragma once

// The connection to an X server. libX11 is bound at run time: without it, or
// without a server, the client is closed and every query answers with zero,
// -1 or an invalid object.
//
// Threads: one connection may be used from several threads (Xlib is told so
// before the first connection opens); objects handed out must not outlive the
// client.

#include "desktop/x11client/xrandr.h"

#include <memory>
#include <string>
#include <vector>

struct _XDisplay;

namespace ksx11client {

class XScreen {
 public:
  XScreen() = default;
  XScreen(int width, int height, int depth) : m_Valid(true), m_Width(width), m_Height(height), m_Depth(depth) {}

  bool IsValid() const { return m_Valid; }
  int GetWidth() const { return m_Width; }
  int GetHeight() const { return m_Height; }
  int GetDepth() const { return m_Depth; }

 private:
  bool m_Valid = false;
  int m_Width = 0;
  int m_Height = 0;
  int m_Depth = 0;
};

// A window property as the server returned it; frees Xlib's copy.
class XWindowProperty {
 public:
  struct Deleter {
    void operator()(unsigned char* data) const;
  };

  XWindowProperty() = default;
  XWindowProperty(int status, AtomId type, int format, unsigned long itemCount, unsigned char* data)
      : m_Status(status), m_Type(type), m_Format(format), m_ItemCount(itemCount), m_Data(data) {}

  // 0 (Success) when the request went through.
  int GetStatus() const { return m_Status; }
  bool HasData() const { return m_Data != nullptr && m_ItemCount > 0; }
  int GetFormat() const { return m_Format; }
  AtomId GetType() const { return m_Type; }
  unsigned long GetItemCount() const { return m_ItemCount; }
  // The items of a format-32 property (Xlib hands them over as longs);
  // empty for any other format.
  std::vector<long> GetData32() const;

 private:
  int m_Status = 1;
  AtomId m_Type = 0;
  int m_Format = 0;
  unsigned long m_ItemCount = 0;
  std::unique_ptr<unsigned char, Deleter> m_Data;
};

class XClient {
 public:
  // Xlib's XEventsQueued modes.
  static constexpr int kQueuedAlready = 0;
  static constexpr int kQueuedAfterReading = 1;
  static constexpr int kQueuedAfterFlush = 2;

  // A closed client.
  XClient();
  // Opens the display (empty: the one $DISPLAY names). RandR is used up to
  // maxRandRVersion (normalised as XRandR::NormaliseVersion), so that a
  // caller can keep to an older protocol level.
  explicit XClient(const std::string& displayName, unsigned maxRandRVersion = XRandR::kVersion14);
  ~XClient();
  XClient(XClient&& other) noexcept;
  XClient& operator=(XClient&& other) noexcept;
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;

  bool IsOpen() const { return m_Display != nullptr; }
  // 0 when closed.
  WindowId GetDefaultRootWindow() const;
  // Invalid when closed.
  XScreen GetDefaultScreen() const;
  XRandR& GetXRandR() { return m_RandR; }
  const XRandR& GetXRandR() const { return m_RandR; }
  // Width in pixels × 25.4 ÷ width in millimetres, truncated (screen -1: the
  // default one). 0 when closed, for an unknown screen, or when the server
  // reports no physical width.
  int GetScreenDPI(int screen = -1) const;
  void SelectInput(WindowId window, long mask);
  // 0 when closed.
  int EventsQueued(int mode);
  // Blocks until an event arrives; an empty record when closed.
  XEventRecord NextEvent();
  // The connection's file descriptor; -1 when closed.
  int GetConnectionNumber() const;
  // 0 when closed or (with onlyIfExists) when the atom does not exist.
  AtomId InternAtom(const std::string& name, bool onlyIfExists);
  XWindowProperty GetWindowProperty(WindowId window, AtomId property, long offset, long length, bool deleteProperty,
                                    AtomId type);

 private:
  friend class ServerGrab;

  _XDisplay* m_Display = nullptr;
  XRandR m_RandR;
};

// Holds the server grabbed for the scope: other clients' requests wait, so a
// sequence of reads and changes sees no concurrent change.
class ServerGrab {
 public:
  explicit ServerGrab(XClient& client);
  ~ServerGrab();
  ServerGrab(const ServerGrab&) = delete;
  ServerGrab& operator=(const ServerGrab&) = delete;

 private:
  _XDisplay* m_Display = nullptr;
};

}  // namespace ksx11client
