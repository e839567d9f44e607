// The request scripts of the VIST text protocol: constant tables of steps that the request
// engine (VistEngine.h) sends in order. A step names its request (a printf format and which
// number fills it), whether the meter answers in text ("HL0[d:v]{BODY}>") or with a binary
// packet ("HPT..."), and what the reply must bring.
//
// Plain constant data; any thread.
#pragma once

#include <cstdint>

struct VISTRequestStep {
  const char* displayName;    // shown in failure lines
  const char* requestFormat;  // printf format; every request ends with "\r"
  int32_t argCode;            // kArgDevice, kArgVirtDev, kArgRecCount or 0 (format sent as is)
  uint8_t binary;             // 1: binary packet reply; 0: text reply
  const char* replyFormat;    // scanf format of a text reply; "" for binary steps
  int32_t valueIndex;         // the step delivers its value when 0 <= valueIndex < fields
  char kind;                  // 'i' integer, 'n' virtual-device echo, 'k' acknowledgement, 0
  int32_t minFields;          // least number of fields the reply format must convert
  uint8_t packetType;         // expected type byte of a binary reply
};

const int32_t kArgDevice = -1;
const int32_t kArgVirtDev = -2;
const int32_t kArgRecCount = -3;

// The caller value of every script that has no record-count step.
const int32_t kNoRecCount = 999999999;

struct VistScript {
  const VISTRequestStep* steps;
  int count;
};

extern const VistScript reqArchiveHeader;
extern const VistScript reqArchiveSetPosData;
extern const VistScript reqArchiveSetOldPosition;
extern const VistScript reqArchiveNext;
extern const VistScript reqArchivePrev;
extern const VistScript reqArchiveCurrentData;
extern const VistScript reqArchiveEnd;
extern const VistScript reqReturnText;
extern const VistScript reqDevCRC;
extern const VistScript reqVirtDevCnt;
extern const VistScript reqDevSpecials;
extern const VistScript reqVirtDevSpc;
extern const VistScript reqVirtDevCfg;
extern const VistScript reqMomentG;
extern const VistScript reqMomentTG;
extern const VistScript reqMomentC;

// The archive files a header and a record write, in the order the integrity check takes them.
extern const char* const kArchiveHeaderCodes[8];
extern const char* const kArchiveRecordCodes[20];
