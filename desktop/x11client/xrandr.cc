#include "desktop/x11client/xrandr.h"

#include "base/log_format.h"
#include "desktop/x11client/x11_vtables.h"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <utility>

namespace ksx11client {

static_assert(std::is_same_v<CrtcId, ::RRCrtc> && std::is_same_v<OutputId, ::RROutput> &&
              std::is_same_v<ModeId, ::RRMode> && std::is_same_v<Timestamp, ::Time>);
static_assert(kCurrentTime == CurrentTime && kRandRStatusFailed == RRSetConfigFailed);
static_assert(XRROutputInfo::kConnected == RR_Connected && XRROutputInfo::kDisconnected == RR_Disconnected);

namespace {

const XRandRVTable& RandR() { return XRandRVTable::Instance(); }

const ::XRRScreenSize* SizeAt(const void* sizes, int count, int index) {
  if (sizes == nullptr || index < 0 || index >= count) {
    return nullptr;
  }
  return static_cast<const ::XRRScreenSize*>(sizes) + index;
}

}  // namespace

// --- CRTC information ---

void XRRCrtcInfo::Deleter::operator()(_XRRCrtcInfo* info) const { RandR().XRRFreeCrtcInfo(info); }

int XRRCrtcInfo::GetX() const { return m_Info ? m_Info->x : 0; }
int XRRCrtcInfo::GetY() const { return m_Info ? m_Info->y : 0; }
unsigned XRRCrtcInfo::GetWidth() const { return m_Info ? m_Info->width : 0; }
unsigned XRRCrtcInfo::GetHeight() const { return m_Info ? m_Info->height : 0; }
ModeId XRRCrtcInfo::GetMode() const { return m_Info ? m_Info->mode : 0; }

uint16_t XRRCrtcInfo::GetRotation() const {
  // The upper bits are reflections, which the rotation of a monitor ignores.
  return m_Info ? static_cast<uint16_t>(m_Info->rotation & 0xf) : uint16_t{1};
}

int XRRCrtcInfo::GetOutputCount() const { return m_Info && m_Info->outputs ? m_Info->noutput : 0; }

std::span<const OutputId> XRRCrtcInfo::GetOutputs() const {
  const int count = GetOutputCount();
  return count > 0 ? std::span<const OutputId>(m_Info->outputs, static_cast<size_t>(count))
                   : std::span<const OutputId>();
}

// --- output information ---

void XRROutputInfo::Deleter::operator()(_XRROutputInfo* info) const { RandR().XRRFreeOutputInfo(info); }

std::string XRROutputInfo::GetName() const {
  if (!m_Info || m_Info->name == nullptr || m_Info->nameLen <= 0) {
    return {};
  }
  const size_t length = ::strnlen(m_Info->name, static_cast<size_t>(m_Info->nameLen));
  return std::string(m_Info->name, length);
}

unsigned long XRROutputInfo::GetMmWidth() const { return m_Info ? m_Info->mm_width : 0; }
int XRROutputInfo::GetConnection() const { return m_Info ? m_Info->connection : kDisconnected; }
int XRROutputInfo::GetModeCount() const { return m_Info && m_Info->modes ? m_Info->nmode : 0; }

std::span<const ModeId> XRROutputInfo::GetModes() const {
  const int count = GetModeCount();
  return count > 0 ? std::span<const ModeId>(m_Info->modes, static_cast<size_t>(count)) : std::span<const ModeId>();
}

// --- screen resources ---

void XRRScreenResources::Deleter::operator()(_XRRScreenResources* resources) const {
  RandR().XRRFreeScreenResources(resources);
}

int XRRScreenResources::GetCrtcCount() const { return m_Resources && m_Resources->crtcs ? m_Resources->ncrtc : 0; }

std::span<const CrtcId> XRRScreenResources::GetCrtcs() const {
  const int count = GetCrtcCount();
  return count > 0 ? std::span<const CrtcId>(m_Resources->crtcs, static_cast<size_t>(count))
                   : std::span<const CrtcId>();
}

int XRRScreenResources::GetModeCount() const { return m_Resources && m_Resources->modes ? m_Resources->nmode : 0; }

XRRModeInfo XRRScreenResources::GetModeInfo(int index) const {
  if (index < 0 || index >= GetModeCount()) {
    return {};
  }
  const ::XRRModeInfo& mode = m_Resources->modes[index];
  return XRRModeInfo(mode.id, mode.width, mode.height, mode.dotClock, mode.hTotal, mode.vTotal, mode.modeFlags);
}

bool XRRScreenResources::HasCrtc(CrtcId crtc) const {
  const std::span<const CrtcId> crtcs = GetCrtcs();
  return crtc != 0 && std::find(crtcs.begin(), crtcs.end(), crtc) != crtcs.end();
}

bool XRRScreenResources::HasOutput(OutputId output) const {
  if (output == 0 || !m_Resources || m_Resources->outputs == nullptr) {
    return false;
  }
  const OutputId* begin = m_Resources->outputs;
  const OutputId* end = begin + std::max(m_Resources->noutput, 0);
  return std::find(begin, end, output) != end;
}

XRRCrtcInfo XRRScreenResources::GetCrtcInfo(CrtcId crtc) const {
  if (m_Display == nullptr || !HasCrtc(crtc)) {
    return {};
  }
  return XRRCrtcInfo(crtc, RandR().XRRGetCrtcInfo(m_Display, m_Resources.get(), crtc));
}

XRROutputInfo XRRScreenResources::GetOutputInfo(OutputId output) const {
  if (m_Display == nullptr || !HasOutput(output)) {
    return {};
  }
  return XRROutputInfo(RandR().XRRGetOutputInfo(m_Display, m_Resources.get(), output));
}

int XRRScreenResources::SetCrtcConfig(CrtcId crtc, Timestamp time, int x, int y, ModeId mode, uint16_t rotation,
                                      const OutputId* outputs, int count) const {
  if (m_Display == nullptr || !HasCrtc(crtc) || count < 0 || (count > 0 && outputs == nullptr)) {
    return kRandRStatusFailed;
  }
  for (int i = 0; i < count; ++i) {
    if (!HasOutput(outputs[i])) {
      return kRandRStatusFailed;
    }
  }
  // libXrandr takes the list without const but only reads it.
  return RandR().XRRSetCrtcConfig(m_Display, m_Resources.get(), crtc, time, x, y, mode, rotation,
                                  const_cast<OutputId*>(outputs), count);
}

// --- screen configuration (RandR 1.0) ---

int XRRScreenSizes::GetWidth(int index) const {
  const ::XRRScreenSize* size = SizeAt(m_Sizes, m_Count, index);
  return size ? size->width : 0;
}

int XRRScreenSizes::GetHeight(int index) const {
  const ::XRRScreenSize* size = SizeAt(m_Sizes, m_Count, index);
  return size ? size->height : 0;
}

int XRRScreenSizes::GetMWidth(int index) const {
  const ::XRRScreenSize* size = SizeAt(m_Sizes, m_Count, index);
  return size ? size->mwidth : 0;
}

void XRRScreenConfiguration::Deleter::operator()(_XRRScreenConfiguration* configuration) const {
  RandR().XRRFreeScreenConfigInfo(configuration);
}

int XRRScreenConfiguration::GetCurrentConfiguration(uint16_t& rotation) const {
  if (!m_Configuration) {
    return 0;
  }
  Rotation current = rotation;
  const SizeID size = RandR().XRRConfigCurrentConfiguration(m_Configuration.get(), &current);
  rotation = current;
  return size;
}

const short* XRRScreenConfiguration::GetRates(int sizeIndex, int& count) const {
  count = 0;
  if (!m_Configuration) {
    return nullptr;
  }
  const short* rates = RandR().XRRConfigRates(m_Configuration.get(), sizeIndex, &count);
  if (rates == nullptr || count < 0) {
    count = 0;
    return nullptr;
  }
  return rates;
}

XRRScreenSizes XRRScreenConfiguration::GetSizes() const {
  if (!m_Configuration) {
    return {};
  }
  int count = 0;
  const ::XRRScreenSize* sizes = RandR().XRRConfigSizes(m_Configuration.get(), &count);
  return sizes ? XRRScreenSizes(sizes, count) : XRRScreenSizes();
}

int XRRScreenConfiguration::SetScreenConfigAndRate(WindowId window, int sizeIndex, uint16_t rotation, short rate,
                                                   Timestamp time) const {
  if (!m_Configuration || m_Display == nullptr || sizeIndex < 0 || sizeIndex >= GetSizes().GetCount()) {
    return kRandRStatusFailed;
  }
  return RandR().XRRSetScreenConfigAndRate(m_Display, m_Configuration.get(), window, static_cast<SizeID>(sizeIndex),
                                           rotation, rate, time);
}

// --- gamma ---

void XRRCrtcGamma::Deleter::operator()(_XRRCrtcGamma* gamma) const { RandR().XRRFreeGamma(gamma); }

XRRCrtcGamma::XRRCrtcGamma(const XRRScreenResources& resources, const XRRCrtcInfo& crtcInfo)
    : m_Display(resources.m_Display), m_Crtc(crtcInfo.GetCrtc()) {
  if (m_Display != nullptr && resources.IsValid() && crtcInfo.IsValid()) {
    m_Gamma.reset(RandR().XRRGetCrtcGamma(m_Display, m_Crtc));
  }
}

int XRRCrtcGamma::GetSize() const { return m_Gamma && m_Gamma->size > 0 ? m_Gamma->size : 0; }

void XRRCrtcGamma::Fill(uint16_t red, uint16_t green, uint16_t blue) {
  for (int i = 0; i < GetSize(); ++i) {
    m_Gamma->red[i] = red;
    m_Gamma->green[i] = green;
    m_Gamma->blue[i] = blue;
  }
}

bool XRRCrtcGamma::SetRGBPixel(int index, uint16_t red, uint16_t green, uint16_t blue) {
  if (index < 0 || index >= GetSize()) {
    kslogging::Log(kslogging::Error, L"%1% : Index is bigger than size", "SetRGBPixel");
    return false;
  }
  m_Gamma->red[index] = red;
  m_Gamma->green[index] = green;
  m_Gamma->blue[index] = blue;
  return true;
}

bool XRRCrtcGamma::Apply() {
  if (m_Display == nullptr || !m_Gamma) {
    kslogging::Log(kslogging::Error, L"%1% : Can not open display", "ApplyCrtcGamma");
    return false;
  }
  RandR().XRRSetCrtcGamma(m_Display, m_Crtc, m_Gamma.get());
  // A black screen hides what the local user does: wait until the server
  // has applied the ramp instead of only sending it, so that whatever runs
  // next (and any other client) already sees the new ramp.
  XlibVTable::Instance().XSync(m_Display, 0);
  return true;
}

// --- the extension ---

unsigned XRandR::NormaliseVersion(int major, int minor) {
  if (major < 1 || minor < 0) {
    return 0;
  }
  if (major > 1 || minor >= 4) {
    return kVersion14;
  }
  return static_cast<unsigned>(major) << 16 | static_cast<unsigned>(minor) << 8;
}

XRandR::XRandR(_XDisplay* display, unsigned maxVersion) : m_Display(display) {
  if (display == nullptr || !RandR().IsAvailable()) {
    return;
  }
  // libXrandr keeps a record per display that it frees only when the server
  // has the extension, so it is asked only then.
  int opcode = 0;
  int eventBase = 0;
  int errorBase = 0;
  if (!XlibVTable::Instance().XQueryExtension(display, RANDR_NAME, &opcode, &eventBase, &errorBase) ||
      !RandR().XRRQueryExtension(display, &eventBase, &errorBase)) {
    return;
  }
  int major = 0;
  int minor = 0;
  if (!RandR().XRRQueryVersion(display, &major, &minor)) {
    return;
  }
  m_Version = std::min(NormaliseVersion(major, minor), maxVersion);
  m_EventBase = m_Version != 0 ? eventBase : 0;
}

XRandR::XRandR(XRandR&& other) noexcept
    : m_Display(std::exchange(other.m_Display, nullptr)), m_Version(std::exchange(other.m_Version, 0u)) {
  m_EventBase = std::exchange(other.m_EventBase, 0);
}

XRandR& XRandR::operator=(XRandR&& other) noexcept {
  if (this != &other) {
    m_Display = std::exchange(other.m_Display, nullptr);
    m_Version = std::exchange(other.m_Version, 0u);
    m_EventBase = std::exchange(other.m_EventBase, 0);
  }
  return *this;
}

void XRandR::SelectInput(WindowId window, int mask) {
  if (m_Display != nullptr && m_Version != 0) {
    RandR().XRRSelectInput(m_Display, window, mask);
  }
}

int XRandR::UpdateConfiguration(XEventRecord& event) {
  if (m_Display == nullptr || m_Version == 0) {
    return 0;
  }
  return RandR().XRRUpdateConfiguration(reinterpret_cast<XEvent*>(event.bytes));
}

XRRScreenConfiguration XRandR::GetScreenConfiguration(WindowId window) const {
  if (m_Display == nullptr || m_Version == 0) {
    return {};
  }
  return XRRScreenConfiguration(m_Display, RandR().XRRGetScreenInfo(m_Display, window));
}

XRRScreenResources XRandR::GetScreenResources(WindowId window) const {
  if (m_Display == nullptr || m_Version < kVersion12) {
    return {};
  }
  return XRRScreenResources(m_Display, RandR().XRRGetScreenResources(m_Display, window));
}

CrtcTransform XRandR::GetCrtcTransform(CrtcId crtc) const {
  CrtcTransform transform;
  if (m_Display == nullptr || m_Version < kVersion13 || crtc == 0) {
    return transform;
  }
  XRRCrtcTransformAttributes* attributes = nullptr;
  if (!RandR().XRRGetCrtcTransform(m_Display, crtc, &attributes) || attributes == nullptr) {
    return transform;
  }
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 3; ++column) {
      transform.matrix[row][column] = attributes->currentTransform.matrix[row][column];
    }
  }
  transform.present = true;
  XlibVTable::Instance().XFree(attributes);
  return transform;
}

}  // namespace ksx11client
