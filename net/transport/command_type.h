#pragma once

// Type codes of transport commands, their CMD_* names for log lines and the
// type classes that the framing, the carriers and the UDP transport test.

#include <cstdint>
#include <string>

namespace ksasiolib {

// The 16-bit type code of a CCommand. 0 means that no type is set. Codes 20
// and 104 are in use without a name.
enum CommandType : uint16_t {
  CMD_IDENTIFY = 10,
  CMD_REQUESTCONNECT = 11,
  CMD_DISCONNECT = 13,
  CMD_NET_QUALITY_PING = 14,
  CMD_KSCONNECTIONFAILED = 15,
  CMD_PING = 16,
  CMD_PINGOK = 17,
  CMD_MASTERCOMMAND = 18,
  CMD_MASTERRESPONSE = 19,
  CMD_NOPARTNERCONNECT = 21,
  CMD_CONNECTTOWAITINGTHREAD = 22,
  CMD_SESSIONMODE = 23,
  CMD_REQUESTROUTINGSESSION = 24,
  CMD_TIMEOUT = 25,
  CMD_KEEPALIVEBEEP = 27,
  CMD_MASTERCOMMAND_ENCRYPTED = 29,
  CMD_MASTERRESPONSE_ENCRYPTED = 30,
  CMD_REQUESTRECONNECT = 31,
  CMD_STARTLOGGING = 33,
  CMD_REQUESTKEEPALIVE2 = 40,
  CMD_DISCONNECT_SWITCHEDTOUDP = 41,
  CMD_ROUTE_CMD_TO_CLIENT = 44,
  CMD_NEW_MASTERLOGIN = 45,
  CMD_BUDDY = 46,
  CMD_BUDDY_ENCRYPTED = 49,
  CMD_REQUESTROUTE_BUDDY = 50,
  CMD_REQUESTROUTE_ENCRYPTED = 52,
  CMD_ENDSESSION = 53,
  CMD_SESSIONID = 54,
  CMD_RECONNECT_TO_SESSION = 55,
  CMD_RECONNECT_TO_SESSION_ANSWER = 56,
  CMD_MEETING_CONTROL = 57,
  CMD_CARRIER_SWITCH = 58,
  CMD_MEETING_AUTHENTICATION = 59,
  CMD_ROUTERCMD = 60,
  CMD_PARTNERRECONNECT = 61,
  CMD_CONGESTION_CONTROL = 62,
  CMD_ACK = 63,
  CMD_BANDWIDTH_TEST = 64,
  CMD_BUDDY_WJX = 65,
  CMD_UDPPING = 71,
  CMD_REQUEST_UDP_TO_ROUTER = 72,
  CMD_UDP_INIT_DIRECTLAN = 75,
  CMD_WEBRTC_SIGNALING_INFO = 76,
  CMD_DATA = 90,
  CMD_REQUESTENCRYPTION = 93,
  CMD_CONFIRMENCRYPTION = 94,
  CMD_ENCRYPTIONREQUESTFAILED = 95,
  CMD_REQUESTNOENCRYPTION = 96,
  CMD_UDPFLOWCONTROL = 97,
  CMD_DATA3_ACKPACKET = 101,
  CMD_DATA4 = 106,
  CMD_DATA_STREAM = 107,
  CMD_UDP_HEARTBEAT = 108,
  CMD_DATA_DIRECTED = 109,
  CMD_UDP_RESENDPACKETS = 110,
  CMD_UDP_ACKPACKETS = 111,
  CMD_UDP_PROTECTEDCCOMMAND = 112,
  CMD_UDP_FLUSHSENDBUFFER = 113,
  CMD_REQUESTENCRYPTION2 = 114,
  CMD_UDP_ACK2 = 115,
  CMD_DATA_BUCKET_STREAM = 116,
  CMD_DATA_BUCKET_STREAM_ACK = 117,
  CMD_DATA_STREAM_DOUBLE_LAYERED = 118,
  CMD_DATA_BUCKET_STREAM_DOUBLE_LAYERED = 119,
  CMD_CLOCK_SYNC = 120,
};

// The unnamed codes.
inline constexpr uint16_t kCmdChangeKeepAlive = 20;
inline constexpr uint16_t kCmdUdpControl104 = 104;

// "CMD_..." for a named code, else the decimal number ("20", "0").
std::wstring CommandTypeToString(uint16_t type);

// False for the types whose payload travels unrotated in legacy frames.
bool NeedsBitScramble(uint16_t type);
bool IsUdpControlCommand(uint16_t type);
bool IsDataStreamCommand(uint16_t type);
bool IsProtectedUdpCommand(uint16_t type);
bool IsStreamOrProtectedCommand(uint16_t type);
// False for the types whose acknowledgement callback the TCP carrier
// completes at once instead of on the peer's acknowledgement.
bool SupportsAckHandler(uint16_t type);

}  // namespace ksasiolib
