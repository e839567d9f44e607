// NamedBuffer: a fixed number of named, fixed-size byte buffers, the working memory of the
// VIST request engine ("@tempbuff", "@intbuff", "@mombuff", "@archheader"). Buffers are
// reached by the index their creation returned; they are never removed or resized, so an
// index stays valid for the life of the set. Creation is reported to the driver's logger.
//
// Owned by one driver; used on the daemon's one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vistpoller/UniLog.h"

struct NamedBufferEntry {
  std::string name;
  int size = 0;
  std::vector<uint8_t> data;
  int lastIndex = -1;  // -1: empty
};

class NamedBuffer {
 public:
  static const size_t kMaxName = 150;

  // `logger` is not owned and may be null.
  NamedBuffer(int capacity, UniLog* logger);

  // Index of the new zero-filled buffer; -1 when the set is full, the name is longer than
  // 150 characters (logged) or the size is negative.
  int CreateBuffer(const std::string& name, int size);
  // The buffer's bytes; null for an index that no buffer has.
  uint8_t* data(int index);
  // The buffer's size in bytes; 0 for an index that no buffer has.
  int size(int index) const;
  NamedBufferEntry* entry(int index);

  int count() const { return static_cast<int>(entries.size()); }
  int capacity() const { return capacity_; }

 private:
  std::vector<std::unique_ptr<NamedBufferEntry>> entries;
  int capacity_;
  UniLog* logger;
};
