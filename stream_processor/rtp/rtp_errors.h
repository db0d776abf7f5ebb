#pragma once

// Error codes of the RTP session layer. Every call that can fail returns 0 or
// one of these negative codes; RTPGetErrorString turns a code into the text
// that goes into log lines.

namespace vornix::rtp {

inline constexpr int ERR_RTP_OUTOFMEM = -1;
inline constexpr int ERR_RTP_NOTHREADSUPPORT = -2;
inline constexpr int ERR_RTP_INVALIDPARAMETER = -3;
inline constexpr int ERR_RTP_INVALIDADDRESSTYPE = -4;
inline constexpr int ERR_RTP_SESSION_ALREADYCREATED = -10;
inline constexpr int ERR_RTP_SESSION_NOTCREATED = -11;
inline constexpr int ERR_RTP_SESSION_UNSUPPORTEDTRANSMISSIONPROTOCOL = -12;
inline constexpr int ERR_RTP_SESSION_MAXPACKETSIZETOOSMALL = -13;
inline constexpr int ERR_RTP_SESSION_NOSOURCEACCESS = -14;
inline constexpr int ERR_RTP_SESSION_BADTIMESTAMPUNIT = -15;
inline constexpr int ERR_RTP_PACKET_TOOBIG = -20;
inline constexpr int ERR_RTP_UDPV4TRANS_PORTBASENOTEVEN = -30;
inline constexpr int ERR_RTP_UDPV4TRANS_PORTINUSE = -31;
inline constexpr int ERR_RTP_UDPV4TRANS_CANTCREATESOCKET = -32;
inline constexpr int ERR_RTP_UDPV4TRANS_CANTBINDSOCKET = -33;
inline constexpr int ERR_RTP_UDPV4TRANS_CANTSETSOCKETOPTION = -34;
inline constexpr int ERR_RTP_UDPV4TRANS_NOFREEPORTS = -35;
inline constexpr int ERR_RTP_UDPV4TRANS_NOTMULTICASTADDRESS = -36;
inline constexpr int ERR_RTP_UDPV4TRANS_COULDNTJOINMULTICASTGROUP = -37;
inline constexpr int ERR_RTP_UDPV4TRANS_ALREADYINMULTICASTGROUP = -38;
inline constexpr int ERR_RTP_UDPV4TRANS_NOTINMULTICASTGROUP = -39;
inline constexpr int ERR_RTP_UDPV4TRANS_DESTINATIONEXISTS = -40;
inline constexpr int ERR_RTP_UDPV4TRANS_NOSUCHDESTINATION = -41;
inline constexpr int ERR_RTP_UDPV4TRANS_NODESTINATIONS = -42;
inline constexpr int ERR_RTP_UDPV4TRANS_WAITFAILED = -43;
inline constexpr int ERR_RTP_UDPV4TRANS_SENDFAILED = -44;
inline constexpr int ERR_RTP_UDPV4TRANS_RECEIVEFAILED = -45;
inline constexpr int ERR_RTP_UDPV4TRANS_SENDNOTPERMITTED = -46;
inline constexpr int ERR_RTP_UDPV4TRANS_DESTINATIONUNREACHABLE = -47;
inline constexpr int ERR_RTP_UDPV4TRANS_DESTINATIONINVALID = -48;

// Never null; unknown codes give a text that names the code as unknown.
const char* RTPGetErrorString(int errorCode);

}  // namespace vornix::rtp
