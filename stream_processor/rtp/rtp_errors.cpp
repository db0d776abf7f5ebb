/*
 * Turns the session layer's integer result codes into fixed English text for log lines. It keeps
 * no state, so it can be called at any time, before a session exists or after one is gone.
 */
#include "rtp_errors.h"

namespace vornix::rtp {

// The result points to a string literal, which lives as long as the program: callers may keep the
// pointer and must not free it.
const char* RTPGetErrorString(int errorCode) {
  // Zero and positive values both count as success, so a result can be passed in without testing
  // it first.
  if (errorCode >= 0) return "No error";
  // The switch is over a plain int, so the compiler cannot warn about a code without a case. A
  // code added to the header needs a line here too, or it is logged as unknown.
  switch (errorCode) {
    case ERR_RTP_OUTOFMEM: return "Out of memory";
    case ERR_RTP_NOTHREADSUPPORT: return "No support for threads was built in: the session must be polled by its user";
    case ERR_RTP_INVALIDPARAMETER: return "Invalid parameter";
    case ERR_RTP_INVALIDADDRESSTYPE: return "Only IPv4 addresses can be used with this transmitter";
    case ERR_RTP_SESSION_ALREADYCREATED: return "The session has already been created";
    case ERR_RTP_SESSION_NOTCREATED: return "The session has not been created";
    case ERR_RTP_SESSION_UNSUPPORTEDTRANSMISSIONPROTOCOL: return "Only the IPv4 over UDP transmission protocol is supported";
    case ERR_RTP_SESSION_MAXPACKETSIZETOOSMALL: return "The maximum packet size is too small to hold an RTP or RTCP packet";
    case ERR_RTP_SESSION_NOSOURCEACCESS: return "Source data can only be read between BeginDataAccess and EndDataAccess";
    case ERR_RTP_SESSION_BADTIMESTAMPUNIT: return "The own timestamp unit must be set to a positive number of seconds";
    case ERR_RTP_PACKET_TOOBIG: return "The packet would be larger than the maximum packet size";
    case ERR_RTP_UDPV4TRANS_PORTBASENOTEVEN: return "The port base must be an even number";
    case ERR_RTP_UDPV4TRANS_PORTINUSE: return "The port is already in use (RTP port base or RTCP port base + 1)";
    case ERR_RTP_UDPV4TRANS_CANTCREATESOCKET: return "Can't create a UDP socket";
    case ERR_RTP_UDPV4TRANS_CANTBINDSOCKET: return "Can't bind a UDP socket to the requested address and port";
    case ERR_RTP_UDPV4TRANS_CANTSETSOCKETOPTION: return "Can't set a socket option (reuse, buffer size, TTL or multicast loop)";
    case ERR_RTP_UDPV4TRANS_NOFREEPORTS: return "Can't find a free pair of even RTP and odd RTCP ports";
    case ERR_RTP_UDPV4TRANS_NOTMULTICASTADDRESS: return "The address is not a multicast address";
    case ERR_RTP_UDPV4TRANS_COULDNTJOINMULTICASTGROUP: return "Couldn't join the multicast group";
    case ERR_RTP_UDPV4TRANS_ALREADYINMULTICASTGROUP: return "The multicast group has already been joined";
    case ERR_RTP_UDPV4TRANS_NOTINMULTICASTGROUP: return "The multicast group was not joined";
    case ERR_RTP_UDPV4TRANS_DESTINATIONEXISTS: return "The destination is already in the list";
    case ERR_RTP_UDPV4TRANS_NOSUCHDESTINATION: return "The destination is not in the list";
    case ERR_RTP_UDPV4TRANS_NODESTINATIONS: return "No destination to send to";
    case ERR_RTP_UDPV4TRANS_WAITFAILED: return "Waiting for incoming data failed";
    case ERR_RTP_UDPV4TRANS_SENDFAILED: return "Sending a datagram failed";
    case ERR_RTP_UDPV4TRANS_RECEIVEFAILED: return "Receiving a datagram failed";
    // The two adjacent literals below join into one string; a comma between them would change the
    // result to the second half alone.
    case ERR_RTP_UDPV4TRANS_SENDNOTPERMITTED:
      return "The system does not permit sending to the destination: a broadcast address is not sent to, or a "
             "firewall rule refuses it";
    case ERR_RTP_UDPV4TRANS_DESTINATIONUNREACHABLE: return "The destination cannot be reached: no route to it";
    case ERR_RTP_UDPV4TRANS_DESTINATIONINVALID: return "The destination cannot be sent to: its port is 0 or its address is not usable";
    // The numbering has gaps between its groups, so -5 or -16, for example, ends here.
    default: return "Unknown error code";
  }
}

}  // namespace vornix::rtp
