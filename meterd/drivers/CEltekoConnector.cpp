/*
 * Runs one meter request from connect to disconnect and returns the joined answer bytes.
 * SendReadRequest builds the TRF block, has the LAPB object frame it, writes it and hands over to
 * recieveAndParseFrame, which alternates port reads with TakeFrames until the announced length is
 * reached. Three counters steer that loop: bytes written to the area, bytes already parsed, and
 * the expected length, which stays -1 until the first two answer bytes are known.
 */
#include "meterd/drivers/CEltekoConnector.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "meterd/daemon/logger.h"

namespace {

// Length 2, OEM number 2, device number 2, time 4 and command 1 make 11 bytes.
const int kTrfHeader = 11;
const int kMaxTrf = LAPB::kMaxBody - 4;  // address, control and check sequence share the 8-bit count
const int kShortestAnswerFrame = 11;    // shorter bodies are acknowledgements and supervisory frames

void Dump(const char* title, const unsigned char* data, int len) {
  if (gl_pLog && len > 0) gl_pLog->dump(title, const_cast<unsigned char*>(data), len);
}

}  // namespace

CEltekoConnector::CEltekoConnector(CConnector* port) : m_pConnector(port), m_pLapb(new LAPB(0)) {
  METERD_LOG(addDebug, "%s", "CELTEKOConnector::start HELLO ELTEKO Connector");
}

// The number itself reaches a request only through updateOEMId(), which copies it into the OEM
// number; call that afterwards if the request must carry it.
void CEltekoConnector::setNetAddress(unsigned int number) {
  m_netAddress = number;
  m_pLapb.reset(new LAPB(0));  // the meter answers on station address 0 whatever its number
}

// mktime reads the fields as local time, so the result depends on the process time zone. In UTC
// the start is 315532800, and a `now` of 315532810 gives 10.
uint32_t CEltekoConnector::TrfTime(long now) {
  struct tm epoch = {};
  epoch.tm_year = 80;
  epoch.tm_mday = 1;
  epoch.tm_isdst = 0;
  return static_cast<uint32_t>(now - static_cast<long>(mktime(&epoch)));
}

// The length field counts the header too: 5 data bytes give 16, sent as 10 00. Only the low 16
// bits of the OEM and device numbers are sent.
std::vector<unsigned char> CEltekoConnector::MakeTrf(unsigned char command, int length, const unsigned char* data,
                                                     long now) const {
  const int total = length + kTrfHeader;
  std::vector<unsigned char> trf(static_cast<size_t>(total), 0);
  trf[0] = static_cast<unsigned char>(total & 0xFF);
  trf[1] = static_cast<unsigned char>(total >> 8);
  trf[2] = static_cast<unsigned char>(m_oemId & 0xFF);
  trf[3] = static_cast<unsigned char>((m_oemId >> 8) & 0xFF);
  trf[4] = static_cast<unsigned char>(m_devId & 0xFF);
  trf[5] = static_cast<unsigned char>((m_devId >> 8) & 0xFF);
  const uint32_t t = TrfTime(now);
  // Unlike the fields before it, the time goes out most significant byte first.
  for (int i = 0; i < 4; ++i) trf[6 + i] = static_cast<unsigned char>(t >> (24 - 8 * i));
  trf[10] = command;
  // With no data, `data` may be null and index 11 would lie past the end of the block.
  if (length > 0) memcpy(&trf[kTrfHeader], data, static_cast<size_t>(length));
  return trf;
}

// The reply is dumped but its contents are not examined.
int CEltekoConnector::SendPrepared(bool connect) {
  unsigned char* frame = nullptr;
  const int size = connect ? m_pLapb->getConnectRequest(&frame) : m_pLapb->getDisConnectRequest(&frame);
  m_pConnector->Flushes();
  Dump(connect ? "Send connect >>" : "Send disconnect >>", frame, size);
  if (m_pConnector->WriteBuffer(frame, static_cast<unsigned short>(size), false) != size) return 0;
  unsigned char reply[kReadSize];
  const int n = m_pConnector->ReadBufferCycle(reply, kReadSize, false, kWaitMs);
  if (n < 0) {
    METERD_LOG(addDebug, "%s", connect ? "ERROR NO DATA READ! CONNECT FAILED!" : "ERROR NO DATA READ! DISCONNECT FAILED!");
    return 0;
  }
  Dump("Recieved LAPB data >>", reply, n);
  return 1;
}

int CEltekoConnector::sendConnect() {
  const int rc = SendPrepared(true);
  m_connectAnswered = rc == 1;
  return rc;
}

int CEltekoConnector::sendDisConnect() { return SendPrepared(false); }

void CEltekoConnector::TakeFrames(const unsigned char* area, int end, int* parsed, std::list<unsigned char>* answer,
                                  int* expected) {
  // Sized for everything unparsed, and at least one byte so that data() points to real storage.
  std::vector<unsigned char> body(static_cast<size_t>(std::max(end - *parsed, 1)));
  int rc = 0;
  while (rc >= 0 && *parsed < end) {
    bool sequence = false;
    int position = *parsed;
    rc = LAPB::parseFrame(body.data(), area + *parsed, end - *parsed, &sequence, &position);
    METERD_LOG(addDebug, "buff_offset = %d, next_frame = %d, len = %d, sz = %d", *parsed, position, end - *parsed, rc);
    *parsed = position;
    // This also catches a negative result, after which the loop condition ends the parsing.
    if (rc < kShortestAnswerFrame) continue;
    // Drops address and control in front and the two check bytes behind; an 11-byte body yields 7
    // answer bytes.
    answer->insert(answer->end(), body.begin() + 2, body.begin() + (rc - 2));
    if (*expected < 0 && answer->size() >= 2) {
      auto it = answer->begin();
      const int low = *it++;
      *expected = low | (*it << 8);
      METERD_LOG(addDebug, "TRF len = %d", *expected);
    }
    Dump("Parsed LAPB data >>", body.data() + 2, rc - 4);
  }
}

int CEltekoConnector::recieveAndParseFrame(std::list<unsigned char>* answer) {
  std::vector<unsigned char> area(kAreaSize, 0);
  int write = 0, parsed = 0, expected = -1;
  for (int window = 0;; ++window) {
    // Tested before the limits, so an answer completed by the tenth read is still accepted.
    if (expected >= 0 && static_cast<int>(answer->size()) >= expected) break;
    if (window >= kReadWindows || write >= kAreaSize) {
      METERD_LOG(addError, "CEltekoConnector::recieveAndParseFrame - answer does not fit in %d bytes", kAreaSize);
      break;
    }
    const int want = std::min(kReadSize, kAreaSize - write);
    const int n = m_pConnector->ReadBufferCycle(&area[write], static_cast<unsigned short>(want), false, kWaitMs);
    if (n <= 0) {
      METERD_LOG(addDebug, "%s", "ERROR NO DATA READ!");
      break;
    }
    const int before = write;
    write += n;  // kept even when no frame closes yet: a frame may span two reads
    // Only the unparsed tail is tested. A read that closes no frame still uses up one window.
    if (!LAPB::checkFrame(&area[parsed], write - parsed)) continue;
    METERD_LOG(addDebug, "RECIEVED %d bytes", n);
    Dump("LAPB data >>", &area[before], n);
    TakeFrames(area.data(), write, &parsed, answer, &expected);
  }
  METERD_LOG(addDebug, "RESULTLIST SIZE IS %d bytes", static_cast<int>(answer->size()));
  // Equality is needed here: the loop also stops when more bytes than announced have come.
  return expected >= 0 && static_cast<int>(answer->size()) == expected ? 1 : 0;
}

int CEltekoConnector::SendReadRequest(unsigned char command, int length, const unsigned char* data,
                                      std::list<unsigned char>* answer) {
  answer->clear();
  // Refused before anything is sent. The bound also keeps the block size within the unsigned char
  // casts below.
  if (length < 0 || length + kTrfHeader > kMaxTrf) return 0;
  // The result is ignored on purpose of flow: the request goes out even if the connect was not
  // answered, and m_connectAnswered keeps the outcome.
  sendConnect();
  m_pConnector->Flushes();
  const std::vector<unsigned char> trf = MakeTrf(command, length, data, static_cast<long>(time(nullptr)));
  Dump("TRF request >>", trf.data(), static_cast<int>(trf.size()));
  std::vector<unsigned char> frame(static_cast<size_t>(LAPB::countFrameLen(static_cast<unsigned char>(trf.size()))));
  const int size = m_pLapb->makeRequest(trf.data(), static_cast<unsigned char>(trf.size()), frame.data());
  Dump("Send request >>", frame.data(), size);
  int result = 0;
  if (m_pConnector->WriteBuffer(frame.data(), static_cast<unsigned short>(size), false) == size) {
    m_clock->SleepMs(50);
    result = recieveAndParseFrame(answer);
  }
  // Reached after a short write or a failed answer as well, so each connect is paired with a
  // disconnect.
  sendDisConnect();
  return result;
}
