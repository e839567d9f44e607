// CEltekoConnector: the link of the ELTEKO TS555 meters. A request (TRF: length, OEM
// number, device number, time since 1980 local, command, data) travels in one LAPB
// information frame; every request is a connection of its own: connect, request, the answer
// in one or more frames (short supervisory frames between them are passed over), disconnect.
// The information fields of the answer frames, joined in order, are the TRF answer; its
// first two bytes (least significant first) give its whole length.
//
// The answer is collected in a 5220-byte area with at most ten read windows (cycle reads of
// up to 522 bytes, each wait up to 2000 ms); bytes of a frame that spans two reads are kept.
// An answer that needs more room or more windows, never completes, or comes longer than it
// announced fails the request (result 0), as do a write the port does not take, a bad check
// sequence that leaves the answer short, and silence. Nothing is thrown; connect and
// disconnect failures are only logged, and LastConnectAnswered() tells the driver whether
// the meter answered the connect frame at all.
//
// Used on its driver's thread only; takes no port lock (the scheduler grants one cycle at a
// time).
#pragma once

#include <list>
#include <memory>
#include <vector>

#include "meterd/daemon/CConnector.h"
#include "meterd/family/LinkClock.h"
#include "meterd/drivers/lapb.h"

class CEltekoConnector {
 public:
  static constexpr int kAreaSize = 5220;
  static constexpr int kReadSize = 522;
  static constexpr int kReadWindows = kAreaSize / kReadSize;
  static constexpr unsigned kWaitMs = 2000;

  explicit CEltekoConnector(CConnector* port);

  void setNetAddress(unsigned int number);
  void setDevId(unsigned int id) { m_devId = id; }
  void setOEMId(unsigned int id) { m_oemId = id; }
  void updateOEMId() { m_oemId = m_netAddress; }
  unsigned int netAddress() const { return m_netAddress; }
  void SetClock(LinkClock* clock) { m_clock = clock; }

  // One request with its own connection; 1 when `answer` holds a complete TRF answer.
  int SendReadRequest(unsigned char command, int length, const unsigned char* data, std::list<unsigned char>* answer);
  int sendConnect();
  int sendDisConnect();
  // Collects and decodes the answer frames; 1 when the answer is complete.
  int recieveAndParseFrame(std::list<unsigned char>* answer);
  // Whether the meter answered the last connect frame.
  bool LastConnectAnswered() const { return m_connectAnswered; }

  // The TRF request of `command` at local time `now` (the device and OEM numbers set).
  std::vector<unsigned char> MakeTrf(unsigned char command, int length, const unsigned char* data, long now) const;
  // Seconds since 1980-01-01 00:00:00 local time, daylight saving off.
  static uint32_t TrfTime(long now);

  // Parses the frames of area[*parsed, end): appends information fields of answer frames to
  // `answer` and sets *expected from the first two answer bytes; moves *parsed past the
  // frames found. Used by recieveAndParseFrame for each read.
  static void TakeFrames(const unsigned char* area, int end, int* parsed, std::list<unsigned char>* answer,
                         int* expected);

 private:
  int SendPrepared(bool connect);

  unsigned int m_devId = 0;
  unsigned int m_oemId = 0;
  CConnector* m_pConnector;
  unsigned int m_netAddress = 1;
  std::unique_ptr<LAPB> m_pLapb;
  LinkClock* m_clock = LinkClock::Real();
  bool m_connectAnswered = false;
};
