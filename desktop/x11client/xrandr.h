#pragma once

// The RandR extension of an X connection and the server resources it hands
// out. Each resource object owns what libXrandr allocated for it and frees
// it when it goes; an object that could not be read is invalid and answers
// every query with zero or empty. Objects refer to their connection, so they
// must not outlive the XClient they came from.
//
// Xlib's default error handler ends the process on a protocol error, so
// nothing here sends an ID that the server did not hand out through the
// same resources object.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

struct _XDisplay;
struct _XRRScreenResources;
struct _XRRCrtcInfo;
struct _XRROutputInfo;
struct _XRRScreenConfiguration;
struct _XRRCrtcGamma;

namespace ksx11client {

// Xlib's XID and the names it has in RandR.
using WindowId = unsigned long;
using AtomId = unsigned long;
using CrtcId = unsigned long;
using OutputId = unsigned long;
using ModeId = unsigned long;
using Timestamp = unsigned long;
inline constexpr Timestamp kCurrentTime = 0;

// RandR status of a configuration request that could not be sent.
inline constexpr int kRandRStatusFailed = 3;

// An X event, opaque here: the size and alignment of Xlib's XEvent.
struct XEventRecord {
  alignas(long) unsigned char bytes[24 * sizeof(long)] = {};
};

class XRRModeInfo {
 public:
  XRRModeInfo() = default;
  XRRModeInfo(ModeId id, unsigned width, unsigned height, unsigned long dotClock, unsigned hTotal, unsigned vTotal,
              unsigned long modeFlags)
      : m_Valid(true),
        m_Id(id),
        m_Width(width),
        m_Height(height),
        m_DotClock(dotClock),
        m_HTotal(hTotal),
        m_VTotal(vTotal),
        m_ModeFlags(modeFlags) {}

  bool IsValid() const { return m_Valid; }
  ModeId GetId() const { return m_Id; }
  unsigned GetWidth() const { return m_Width; }
  unsigned GetHeight() const { return m_Height; }
  unsigned long GetDotClock() const { return m_DotClock; }
  unsigned GetHTotal() const { return m_HTotal; }
  unsigned GetVTotal() const { return m_VTotal; }
  unsigned long GetModeFlags() const { return m_ModeFlags; }

 private:
  bool m_Valid = false;
  ModeId m_Id = 0;
  unsigned m_Width = 0;
  unsigned m_Height = 0;
  unsigned long m_DotClock = 0;
  unsigned m_HTotal = 0;
  unsigned m_VTotal = 0;
  unsigned long m_ModeFlags = 0;
};

class XRRCrtcInfo {
 public:
  struct Deleter {
    void operator()(_XRRCrtcInfo* info) const;
  };

  XRRCrtcInfo() = default;
  XRRCrtcInfo(CrtcId crtc, _XRRCrtcInfo* info) : m_Crtc(crtc), m_Info(info) {}

  bool IsValid() const { return m_Info != nullptr; }
  CrtcId GetCrtc() const { return m_Crtc; }
  int GetX() const;
  int GetY() const;
  unsigned GetWidth() const;
  unsigned GetHeight() const;
  ModeId GetMode() const;
  // The rotation bits only (1 normal, 2 left, 4 inverted, 8 right); 1 when invalid.
  uint16_t GetRotation() const;
  int GetOutputCount() const;
  std::span<const OutputId> GetOutputs() const;

 private:
  CrtcId m_Crtc = 0;
  std::unique_ptr<_XRRCrtcInfo, Deleter> m_Info;
};

class XRROutputInfo {
 public:
  struct Deleter {
    void operator()(_XRROutputInfo* info) const;
  };
  static constexpr int kConnected = 0;
  static constexpr int kDisconnected = 1;

  XRROutputInfo() = default;
  explicit XRROutputInfo(_XRROutputInfo* info) : m_Info(info) {}

  bool IsValid() const { return m_Info != nullptr; }
  // Up to the first NUL within the name's length; empty when invalid.
  std::string GetName() const;
  unsigned long GetMmWidth() const;
  // kConnected, kDisconnected or 2 (unknown); kDisconnected when invalid.
  int GetConnection() const;
  int GetModeCount() const;
  std::span<const ModeId> GetModes() const;

 private:
  std::unique_ptr<_XRROutputInfo, Deleter> m_Info;
};

class XRRScreenResources {
 public:
  struct Deleter {
    void operator()(_XRRScreenResources* resources) const;
  };

  XRRScreenResources() = default;
  XRRScreenResources(_XDisplay* display, _XRRScreenResources* resources) : m_Display(display), m_Resources(resources) {}

  bool IsValid() const { return m_Resources != nullptr; }
  int GetCrtcCount() const;
  std::span<const CrtcId> GetCrtcs() const;
  int GetModeCount() const;
  // Invalid for an index outside the list.
  XRRModeInfo GetModeInfo(int index) const;
  // Invalid when the CRTC or output is not one of these resources'.
  XRRCrtcInfo GetCrtcInfo(CrtcId crtc) const;
  XRROutputInfo GetOutputInfo(OutputId output) const;
  // The RandR status; kRandRStatusFailed when invalid or the CRTC or an
  // output is not one of these resources'.
  int SetCrtcConfig(CrtcId crtc, Timestamp time, int x, int y, ModeId mode, uint16_t rotation, const OutputId* outputs,
                    int count) const;

 private:
  friend class XRRCrtcGamma;

  bool HasCrtc(CrtcId crtc) const;
  bool HasOutput(OutputId output) const;

  _XDisplay* m_Display = nullptr;
  std::unique_ptr<_XRRScreenResources, Deleter> m_Resources;
};

// The size table of a screen configuration; valid as long as the
// configuration it came from. Queries outside the table give 0.
class XRRScreenSizes {
 public:
  XRRScreenSizes() = default;
  XRRScreenSizes(const void* sizes, int count) : m_Sizes(sizes), m_Count(count < 0 ? 0 : count) {}

  int GetCount() const { return m_Count; }
  int GetWidth(int index) const;
  int GetHeight(int index) const;
  int GetMWidth(int index) const;

 private:
  const void* m_Sizes = nullptr;
  int m_Count = 0;
};

class XRRScreenConfiguration {
 public:
  struct Deleter {
    void operator()(_XRRScreenConfiguration* configuration) const;
  };

  XRRScreenConfiguration() = default;
  XRRScreenConfiguration(_XDisplay* display, _XRRScreenConfiguration* configuration)
      : m_Display(display), m_Configuration(configuration) {}

  bool IsValid() const { return m_Configuration != nullptr; }
  // The current size index; rotation is left alone when invalid.
  int GetCurrentConfiguration(uint16_t& rotation) const;
  // The refresh rates of a size; null and count 0 when there are none.
  const short* GetRates(int sizeIndex, int& count) const;
  XRRScreenSizes GetSizes() const;
  int SetScreenConfigAndRate(WindowId window, int sizeIndex, uint16_t rotation, short rate, Timestamp time) const;

 private:
  _XDisplay* m_Display = nullptr;
  std::unique_ptr<_XRRScreenConfiguration, Deleter> m_Configuration;
};

// The gamma ramp of one CRTC, read on construction. Size 0 when either
// object is invalid or the CRTC has no ramp.
class XRRCrtcGamma {
 public:
  struct Deleter {
    void operator()(_XRRCrtcGamma* gamma) const;
  };

  XRRCrtcGamma(const XRRScreenResources& resources, const XRRCrtcInfo& crtcInfo);

  int GetSize() const;
  void Fill(uint16_t red, uint16_t green, uint16_t blue);
  // False (and an error line) for an index outside the ramp.
  bool SetRGBPixel(int index, uint16_t red, uint16_t green, uint16_t blue);
  // Sends the ramp and flushes it out, so the screen changes now rather
  // than with the next request. False when there is nothing to apply.
  bool Apply();

 private:
  _XDisplay* m_Display = nullptr;
  CrtcId m_Crtc = 0;
  std::unique_ptr<_XRRCrtcGamma, Deleter> m_Gamma;
};

// The 16.16 fixed-point transform of a CRTC.
struct CrtcTransform {
  bool present = false;
  int32_t matrix[3][3] = {};
};

// An extension of the connection; a base of 0 means the server lacks it.
class XExtension {
 public:
  // The first event number of the extension; 0 when it is not available.
  int GetBase() const { return m_EventBase; }

 protected:
  int m_EventBase = 0;
};

class XRandR : public XExtension {
 public:
  static constexpr unsigned kVersion10 = 0x10000;
  static constexpr unsigned kVersion11 = 0x10100;
  static constexpr unsigned kVersion12 = 0x10200;
  static constexpr unsigned kVersion13 = 0x10300;
  static constexpr unsigned kVersion14 = 0x10400;

  // major × 65536 + minor, limited to the levels this client tells apart:
  // 0 without RandR, 1.4 for 1.4 and anything later.
  static unsigned NormaliseVersion(int major, int minor);

  XRandR() = default;
  // Asks the server; versions above maxVersion are used as maxVersion.
  XRandR(_XDisplay* display, unsigned maxVersion);
  XRandR(XRandR&& other) noexcept;
  XRandR& operator=(XRandR&& other) noexcept;

  unsigned GetVersion() const { return m_Version; }
  void SelectInput(WindowId window, int mask);
  // Non-zero when the event updated the connection's screen configuration.
  int UpdateConfiguration(XEventRecord& event);
  XRRScreenConfiguration GetScreenConfiguration(WindowId window) const;
  XRRScreenResources GetScreenResources(WindowId window) const;
  // Not present below RandR 1.3, or when the request fails.
  CrtcTransform GetCrtcTransform(CrtcId crtc) const;

 private:
  _XDisplay* m_Display = nullptr;
  unsigned m_Version = 0;
};

}  // namespace ksx11client
