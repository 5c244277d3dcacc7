#include "desktop/x11client/x11_vtables.h"

#include <string>
#include <vector>

namespace ksx11client {

XlibVTable::XlibVTable() : LateBinding(std::vector<std::string>{"libX11.so.6"}) {
  ResolveRequired(XInitThreads, "XInitThreads");
  ResolveRequired(XOpenDisplay, "XOpenDisplay");
  ResolveRequired(XCloseDisplay, "XCloseDisplay");
  ResolveRequired(XFlush, "XFlush");
  ResolveRequired(XSync, "XSync");
  ResolveRequired(XGrabServer, "XGrabServer");
  ResolveRequired(XUngrabServer, "XUngrabServer");
  ResolveRequired(XSelectInput, "XSelectInput");
  ResolveRequired(XEventsQueued, "XEventsQueued");
  ResolveRequired(XNextEvent, "XNextEvent");
  ResolveRequired(XConnectionNumber, "XConnectionNumber");
  ResolveRequired(XInternAtom, "XInternAtom");
  ResolveRequired(XGetWindowProperty, "XGetWindowProperty");
  ResolveRequired(XFree, "XFree");
  ResolveRequired(XQueryExtension, "XQueryExtension");
  // A connection is used from more than one thread (the work area is read
  // without the caller's lock), and Xlib must be told before the first
  // display is opened. The table is built before any connection exists.
  if (IsAvailable()) {
    XInitThreads();
  }
}

// The tables are never destroyed: unloading the libraries at exit would pull
// the code from under any connection that a later static destructor closes.
const XlibVTable& XlibVTable::Instance() {
  static const XlibVTable* const table = new XlibVTable();
  return *table;
}

XRandRVTable::XRandRVTable() : LateBinding(std::vector<std::string>{"libXrandr.so.2"}) {
  ResolveRequired(XRRQueryExtension, "XRRQueryExtension");
  ResolveRequired(XRRQueryVersion, "XRRQueryVersion");
  ResolveRequired(XRRSelectInput, "XRRSelectInput");
  ResolveRequired(XRRUpdateConfiguration, "XRRUpdateConfiguration");
  ResolveRequired(XRRGetScreenInfo, "XRRGetScreenInfo");
  ResolveRequired(XRRFreeScreenConfigInfo, "XRRFreeScreenConfigInfo");
  ResolveRequired(XRRConfigCurrentConfiguration, "XRRConfigCurrentConfiguration");
  ResolveRequired(XRRConfigRates, "XRRConfigRates");
  ResolveRequired(XRRConfigSizes, "XRRConfigSizes");
  ResolveRequired(XRRSetScreenConfigAndRate, "XRRSetScreenConfigAndRate");
  ResolveRequired(XRRGetScreenResources, "XRRGetScreenResources");
  ResolveRequired(XRRFreeScreenResources, "XRRFreeScreenResources");
  ResolveRequired(XRRGetCrtcInfo, "XRRGetCrtcInfo");
  ResolveRequired(XRRFreeCrtcInfo, "XRRFreeCrtcInfo");
  ResolveRequired(XRRGetOutputInfo, "XRRGetOutputInfo");
  ResolveRequired(XRRFreeOutputInfo, "XRRFreeOutputInfo");
  ResolveRequired(XRRSetCrtcConfig, "XRRSetCrtcConfig");
  ResolveRequired(XRRGetCrtcTransform, "XRRGetCrtcTransform");
  ResolveRequired(XRRGetCrtcGamma, "XRRGetCrtcGamma");
  ResolveRequired(XRRSetCrtcGamma, "XRRSetCrtcGamma");
  ResolveRequired(XRRFreeGamma, "XRRFreeGamma");
}

const XRandRVTable& XRandRVTable::Instance() {
  static const XRandRVTable* const table = new XRandRVTable();
  return *table;
}

}  // namespace ksx11client
