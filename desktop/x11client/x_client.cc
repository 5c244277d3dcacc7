#include "desktop/x11client/x_client.h"

#include "base/log_format.h"
#include "desktop/x11client/x11_vtables.h"

#include <type_traits>
#include <utility>

namespace ksx11client {

static_assert(sizeof(XEventRecord) == sizeof(XEvent) && alignof(XEventRecord) >= alignof(XEvent));
static_assert(std::is_same_v<WindowId, ::Window> && std::is_same_v<AtomId, ::Atom>);

void XWindowProperty::Deleter::operator()(unsigned char* data) const { XlibVTable::Instance().XFree(data); }

std::vector<long> XWindowProperty::GetData32() const {
  if (m_Format != 32 || !HasData()) {
    return {};
  }
  const auto* items = reinterpret_cast<const long*>(m_Data.get());
  return std::vector<long>(items, items + m_ItemCount);
}

XClient::XClient() = default;

XClient::XClient(const std::string& displayName, unsigned maxRandRVersion) {
  const XlibVTable& xlib = XlibVTable::Instance();
  if (!xlib.IsAvailable()) {
    return;  // the table has logged what is missing
  }
  m_Display = xlib.XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str());
  if (m_Display == nullptr) {
    kslogging::Log(kslogging::Error, L"XClient: cannot open display \"%1%\"", displayName);
    return;
  }
  m_RandR = XRandR(m_Display, maxRandRVersion);
}

XClient::~XClient() {
  if (m_Display != nullptr) {
    XlibVTable::Instance().XCloseDisplay(m_Display);
  }
}

XClient::XClient(XClient&& other) noexcept
    : m_Display(std::exchange(other.m_Display, nullptr)), m_RandR(std::move(other.m_RandR)) {}

XClient& XClient::operator=(XClient&& other) noexcept {
  if (this != &other) {
    if (m_Display != nullptr) {
      XlibVTable::Instance().XCloseDisplay(m_Display);
    }
    m_Display = std::exchange(other.m_Display, nullptr);
    m_RandR = std::move(other.m_RandR);
  }
  return *this;
}

WindowId XClient::GetDefaultRootWindow() const { return m_Display ? DefaultRootWindow(m_Display) : 0; }

XScreen XClient::GetDefaultScreen() const {
  if (m_Display == nullptr) {
    return {};
  }
  const Screen* screen = DefaultScreenOfDisplay(m_Display);
  if (screen == nullptr) {
    return {};
  }
  return XScreen(screen->width, screen->height, screen->root_depth);
}

int XClient::GetScreenDPI(int screen) const {
  if (m_Display == nullptr) {
    return 0;
  }
  if (screen == -1) {
    screen = DefaultScreen(m_Display);
  }
  if (screen < 0 || screen >= ScreenCount(m_Display)) {
    return 0;
  }
  const Screen* s = ScreenOfDisplay(m_Display, screen);
  // Virtual servers may report no physical size; a division by it would
  // give no number at all.
  if (s->mwidth <= 0) {
    return 0;
  }
  const float dpi = static_cast<float>(s->width) * 25.4f / static_cast<float>(s->mwidth);
  return static_cast<int>(dpi);
}

void XClient::SelectInput(WindowId window, long mask) {
  if (m_Display != nullptr) {
    XlibVTable::Instance().XSelectInput(m_Display, window, mask);
  }
}

int XClient::EventsQueued(int mode) { return m_Display ? XlibVTable::Instance().XEventsQueued(m_Display, mode) : 0; }

XEventRecord XClient::NextEvent() {
  XEventRecord record;
  if (m_Display != nullptr) {
    XlibVTable::Instance().XNextEvent(m_Display, reinterpret_cast<XEvent*>(record.bytes));
  }
  return record;
}

int XClient::GetConnectionNumber() const {
  return m_Display ? XlibVTable::Instance().XConnectionNumber(m_Display) : -1;
}

AtomId XClient::InternAtom(const std::string& name, bool onlyIfExists) {
  if (m_Display == nullptr) {
    return 0;
  }
  return XlibVTable::Instance().XInternAtom(m_Display, name.c_str(), onlyIfExists ? True : False);
}

XWindowProperty XClient::GetWindowProperty(WindowId window, AtomId property, long offset, long length,
                                           bool deleteProperty, AtomId type) {
  if (m_Display == nullptr) {
    return {};
  }
  Atom actualType = None;
  int actualFormat = 0;
  unsigned long itemCount = 0;
  unsigned long bytesAfter = 0;
  unsigned char* data = nullptr;
  const int status = XlibVTable::Instance().XGetWindowProperty(m_Display, window, property, offset, length,
                                                               deleteProperty ? True : False, type, &actualType,
                                                               &actualFormat, &itemCount, &bytesAfter, &data);
  return XWindowProperty(status, actualType, actualFormat, itemCount, data);
}

ServerGrab::ServerGrab(XClient& client) : m_Display(client.m_Display) {
  if (m_Display != nullptr) {
    XlibVTable::Instance().XGrabServer(m_Display);
  }
}

ServerGrab::~ServerGrab() {
  if (m_Display != nullptr) {
    XlibVTable::Instance().XUngrabServer(m_Display);
    XlibVTable::Instance().XFlush(m_Display);
  }
}

}  // namespace ksx11client
