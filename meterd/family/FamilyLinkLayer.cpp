/*
 * Carries out the port, pause and logging steps that every link layer of the family repeats. An
 * exchange is built from these helpers: WriteFrame sends the frame buffer, ReadMore collects the
 * answer piece by piece, and Settle clears the port and the answer buffer after a refusal.
 * Failures reach the caller in two ways: WriteFrame returns false, while ReadMore throws.
 */
#include "meterd/family/FamilyLinkLayer.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "meterd/daemon/JSONRPCParameterMap.h"  // CWrongPacketException
#include "meterd/daemon/logger.h"

template <int BufferSize>
void FamilyLinkLayer<BufferSize>::logging(const unsigned char* buf, int len, const std::string& caption) {
  familylog::AppendDump(m_make, buf, len, caption);
}

template <int BufferSize>
void FamilyLinkLayer<BufferSize>::WriteErrorLog(int code, int reserved, int function, const char* name) {
  familylog::AppendError(m_make, code, reserved, function, name);
}

// The pause comes before the flush so that late bytes of the refused answer are dropped with the
// rest and cannot open the next one.
template <int BufferSize>
void FamilyLinkLayer<BufferSize>::Settle(int pauseMs) {
  m_clock->SleepMs(pauseMs);
  m_pConnector->Flushes();
  memset(m_ucAnswer, 0, sizeof m_ucAnswer);
}

// With 3 of 10 bytes in, it asks for 7 at buf + 3. The caller keeps got below count, since a read
// that returns 0 counts as a failure.
template <int BufferSize>
int FamilyLinkLayer<BufferSize>::ReadMore(unsigned char* buf, int got, int count) {
  const int rc = m_pConnector->ReadBuffer(buf + got, static_cast<unsigned short>(count - got), m_bLed);
  if (rc <= 0) {
    // Nothing at all (time-out, error, or a line that hung up): this attempt is lost.
    METERD_LOG(addError, "%s::ReadCount: ret %d, need to read - \"%d\", already read - \"%d\"!!!\r\n", ClassName(), rc,
                        count, got);
    throw CWrongPacketException();
  }
  if (rc > count - got) {
    METERD_LOG(addError, "%s::ReadCount - read more!!!\r\n", ClassName());
    throw CWrongPacketException();
  }
  return rc;
}

template <int BufferSize>
bool FamilyLinkLayer<BufferSize>::WriteFrame(int len) {
  if (m_pConnector->WriteBuffer(m_ucFrame, static_cast<unsigned short>(len), m_bLed) == len) return true;
  METERD_LOG(addCritical, "%s::SendString failed - Sent not full string\r", ClassName());
  return false;
}

template <int BufferSize>
void FamilyLinkLayer<BufferSize>::DumpAtDebug(const unsigned char* data, int len, const char* tail,
                                              const char* headFormat, ...) {
  if (!gl_pLog || !gl_pLog->isAvailable(7)) return;
  // Longer than any line the logger keeps (it cuts at 127 characters).
  char head[256];
  va_list ap;
  va_start(ap, headFormat);
  vsnprintf(head, sizeof head, headFormat, ap);
  va_end(ap);
  // The finished head goes through "%s", so a percent sign in it is not taken as a format.
  gl_pLog->addDebug("%s", head);
  gl_pLog->dump("", const_cast<unsigned char*>(data), len);
  gl_pLog->addDebug("%s", tail);
}

template <int BufferSize>
void FamilyLinkLayer<BufferSize>::DumpFrame(int len) {
  DumpAtDebug(m_ucFrame, len, "\r\n", "%s::WriteBuffer: \r\n", ClassName());
}

template <int BufferSize>
void FamilyLinkLayer<BufferSize>::DumpReceived(int len) {
  DumpAtDebug(m_ucAnswer, len, "Check and read the rest\r", "%s::SendString: got %d bytes:\r", ClassName(), len);
}

template <int BufferSize>
void FamilyLinkLayer<BufferSize>::LogDone() {
  METERD_LOG(addDebug, "%s::SendString: Done, m_ucLastError = %d.\r\n", ClassName(), m_ucLastError);
}

template <int BufferSize>
void FamilyLinkLayer<BufferSize>::LogResend(int attempt) {
  METERD_LOG(addCritical, "%s::Resend %d time\r\n", ClassName(), attempt);
}

// The ESKO makes and OMEGA-TR (272), VKT-9 and VKT-7 (300), TV7 (640).
template class FamilyLinkLayer<272>;
// The bodies live in this .cpp, so a size links only if it is instantiated here; keep this list
// equal to the extern templates of the header.
template class FamilyLinkLayer<300>;
template class FamilyLinkLayer<640>;
