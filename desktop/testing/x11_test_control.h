#pragma once

// A second X client for tests, doing what a user or a window manager would:
// adding modes, switching the CRTC, setting root window properties and
// reading gamma ramps back. Its own connection stays open for the test, so
// the modes it creates live as long as it does. Bound at run time like the
// product code; include it from test sources only (Xlib's macros).

#include "system/latebinding/late_binding.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace ksdesktop::testing {

class XTestControl {
 public:
  explicit XTestControl(const std::string& displayName) {
    if (!m_Xlib.IsAvailable() || !m_RandR.IsAvailable()) {
      throw std::runtime_error("libX11 or libXrandr missing");
    }
    m_Display = m_Xlib.XOpenDisplay(displayName.c_str());
    if (m_Display == nullptr) {
      throw std::runtime_error("cannot open " + displayName);
    }
    m_Root = DefaultRootWindow(m_Display);
    ::XRRScreenResources* resources = m_RandR.XRRGetScreenResources(m_Display, m_Root);
    if (resources != nullptr && resources->ncrtc > 0 && resources->noutput > 0) {
      m_Crtc = resources->crtcs[0];
      m_Output = resources->outputs[0];
    }
    if (resources != nullptr) {
      m_RandR.XRRFreeScreenResources(resources);
    }
  }
  ~XTestControl() { m_Xlib.XCloseDisplay(m_Display); }
  XTestControl(const XTestControl&) = delete;
  XTestControl& operator=(const XTestControl&) = delete;

  RRCrtc GetCrtc() const { return m_Crtc; }

  // Creates a mode and offers it on the output, after the modes it has.
  RRMode AddMode(const std::string& name, unsigned width, unsigned height, unsigned long dotClock, unsigned hTotal,
                 unsigned vTotal, unsigned long flags = 0) {
    ::XRRModeInfo info;
    std::memset(&info, 0, sizeof info);
    info.width = width;
    info.height = height;
    info.dotClock = dotClock;
    info.hTotal = hTotal;
    info.vTotal = vTotal;
    info.modeFlags = flags;
    std::string copy = name;
    info.name = copy.data();
    info.nameLength = static_cast<unsigned>(copy.size());
    const RRMode mode = m_RandR.XRRCreateMode(m_Display, m_Root, &info);
    m_RandR.XRRAddOutputMode(m_Display, m_Output, mode);
    m_Xlib.XSync(m_Display, False);
    return mode;
  }

  // The CRTC on the output with the mode, or off (mode None).
  bool SetCrtcMode(RRMode mode) {
    ::XRRScreenResources* resources = m_RandR.XRRGetScreenResources(m_Display, m_Root);
    RROutput output = m_Output;
    const Status status = m_RandR.XRRSetCrtcConfig(m_Display, resources, m_Crtc, CurrentTime, 0, 0, mode, RR_Rotate_0,
                                                   mode == None ? nullptr : &output, mode == None ? 0 : 1);
    m_RandR.XRRFreeScreenResources(resources);
    m_Xlib.XSync(m_Display, False);
    return status == RRSetConfigSuccess;
  }

  void SetCardinals(const std::string& property, const std::vector<long>& values) {
    m_Xlib.XChangeProperty(m_Display, m_Root, Intern(property), XA_CARDINAL, 32, PropModeReplace,
                           reinterpret_cast<const unsigned char*>(values.data()), static_cast<int>(values.size()));
    m_Xlib.XSync(m_Display, False);
  }

  void SetBytes(const std::string& property, Atom type, const std::string& bytes) {
    m_Xlib.XChangeProperty(m_Display, m_Root, Intern(property), type, 8, PropModeReplace,
                           reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    m_Xlib.XSync(m_Display, False);
  }

  void DeleteProperty(const std::string& property) {
    m_Xlib.XDeleteProperty(m_Display, m_Root, Intern(property));
    m_Xlib.XSync(m_Display, False);
  }

  // The red, green and blue ramps of the CRTC, one after the other.
  std::vector<unsigned short> GetGamma() {
    std::vector<unsigned short> ramps;
    ::XRRCrtcGamma* gamma = m_RandR.XRRGetCrtcGamma(m_Display, m_Crtc);
    if (gamma != nullptr) {
      for (unsigned short* ramp : {gamma->red, gamma->green, gamma->blue}) {
        ramps.insert(ramps.end(), ramp, ramp + gamma->size);
      }
      m_RandR.XRRFreeGamma(gamma);
    }
    return ramps;
  }

 private:
  Atom Intern(const std::string& name) { return m_Xlib.XInternAtom(m_Display, name.c_str(), False); }

  struct XlibTable : kslatebinding::LateBinding {
    XlibTable() : LateBinding(std::string("libX11.so.6")) {
      ResolveRequired(XOpenDisplay, "XOpenDisplay");
      ResolveRequired(XCloseDisplay, "XCloseDisplay");
      ResolveRequired(XSync, "XSync");
      ResolveRequired(XInternAtom, "XInternAtom");
      ResolveRequired(XChangeProperty, "XChangeProperty");
      ResolveRequired(XDeleteProperty, "XDeleteProperty");
    }
    decltype(&::XOpenDisplay) XOpenDisplay = nullptr;
    decltype(&::XCloseDisplay) XCloseDisplay = nullptr;
    decltype(&::XSync) XSync = nullptr;
    decltype(&::XInternAtom) XInternAtom = nullptr;
    decltype(&::XChangeProperty) XChangeProperty = nullptr;
    decltype(&::XDeleteProperty) XDeleteProperty = nullptr;
  };
  struct RandRTable : kslatebinding::LateBinding {
    RandRTable() : LateBinding(std::string("libXrandr.so.2")) {
      ResolveRequired(XRRGetScreenResources, "XRRGetScreenResources");
      ResolveRequired(XRRFreeScreenResources, "XRRFreeScreenResources");
      ResolveRequired(XRRCreateMode, "XRRCreateMode");
      ResolveRequired(XRRAddOutputMode, "XRRAddOutputMode");
      ResolveRequired(XRRSetCrtcConfig, "XRRSetCrtcConfig");
      ResolveRequired(XRRGetCrtcGamma, "XRRGetCrtcGamma");
      ResolveRequired(XRRFreeGamma, "XRRFreeGamma");
    }
    decltype(&::XRRGetScreenResources) XRRGetScreenResources = nullptr;
    decltype(&::XRRFreeScreenResources) XRRFreeScreenResources = nullptr;
    decltype(&::XRRCreateMode) XRRCreateMode = nullptr;
    decltype(&::XRRAddOutputMode) XRRAddOutputMode = nullptr;
    decltype(&::XRRSetCrtcConfig) XRRSetCrtcConfig = nullptr;
    decltype(&::XRRGetCrtcGamma) XRRGetCrtcGamma = nullptr;
    decltype(&::XRRFreeGamma) XRRFreeGamma = nullptr;
  };

  XlibTable m_Xlib;
  RandRTable m_RandR;
  Display* m_Display = nullptr;
  Window m_Root = 0;
  RRCrtc m_Crtc = 0;
  RROutput m_Output = 0;
};

}  // namespace ksdesktop::testing
