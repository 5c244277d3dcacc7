#pragma once

// libX11 and libXrandr are never linked: the agent also runs where there is
// no X at all. These tables bind the functions the X client uses at run
// time; the Debian headers give the signatures only. Include this header
// from sources only: Xlib's macros (None, Status, Bool, ...) must not reach
// the rest of the project.

#include "system/latebinding/late_binding.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace ksx11client {

class XlibVTable : public kslatebinding::LateBinding {
 public:
  XlibVTable();
  // The process-wide table, built on first use.
  static const XlibVTable& Instance();

  decltype(&::XInitThreads) XInitThreads = nullptr;
  decltype(&::XOpenDisplay) XOpenDisplay = nullptr;
  decltype(&::XCloseDisplay) XCloseDisplay = nullptr;
  decltype(&::XFlush) XFlush = nullptr;
  decltype(&::XSync) XSync = nullptr;
  decltype(&::XGrabServer) XGrabServer = nullptr;
  decltype(&::XUngrabServer) XUngrabServer = nullptr;
  decltype(&::XSelectInput) XSelectInput = nullptr;
  decltype(&::XEventsQueued) XEventsQueued = nullptr;
  decltype(&::XNextEvent) XNextEvent = nullptr;
  decltype(&::XConnectionNumber) XConnectionNumber = nullptr;
  decltype(&::XInternAtom) XInternAtom = nullptr;
  decltype(&::XGetWindowProperty) XGetWindowProperty = nullptr;
  decltype(&::XFree) XFree = nullptr;
  decltype(&::XQueryExtension) XQueryExtension = nullptr;
};

class XRandRVTable : public kslatebinding::LateBinding {
 public:
  XRandRVTable();
  static const XRandRVTable& Instance();

  decltype(&::XRRQueryExtension) XRRQueryExtension = nullptr;
  decltype(&::XRRQueryVersion) XRRQueryVersion = nullptr;
  decltype(&::XRRSelectInput) XRRSelectInput = nullptr;
  decltype(&::XRRUpdateConfiguration) XRRUpdateConfiguration = nullptr;
  decltype(&::XRRGetScreenInfo) XRRGetScreenInfo = nullptr;
  decltype(&::XRRFreeScreenConfigInfo) XRRFreeScreenConfigInfo = nullptr;
  decltype(&::XRRConfigCurrentConfiguration) XRRConfigCurrentConfiguration = nullptr;
  decltype(&::XRRConfigRates) XRRConfigRates = nullptr;
  decltype(&::XRRConfigSizes) XRRConfigSizes = nullptr;
  decltype(&::XRRSetScreenConfigAndRate) XRRSetScreenConfigAndRate = nullptr;
  decltype(&::XRRGetScreenResources) XRRGetScreenResources = nullptr;
  decltype(&::XRRFreeScreenResources) XRRFreeScreenResources = nullptr;
  decltype(&::XRRGetCrtcInfo) XRRGetCrtcInfo = nullptr;
  decltype(&::XRRFreeCrtcInfo) XRRFreeCrtcInfo = nullptr;
  decltype(&::XRRGetOutputInfo) XRRGetOutputInfo = nullptr;
  decltype(&::XRRFreeOutputInfo) XRRFreeOutputInfo = nullptr;
  decltype(&::XRRSetCrtcConfig) XRRSetCrtcConfig = nullptr;
  decltype(&::XRRGetCrtcTransform) XRRGetCrtcTransform = nullptr;
  decltype(&::XRRGetCrtcGamma) XRRGetCrtcGamma = nullptr;
  decltype(&::XRRSetCrtcGamma) XRRSetCrtcGamma = nullptr;
  decltype(&::XRRFreeGamma) XRRFreeGamma = nullptr;
};

}  // namespace ksx11client
