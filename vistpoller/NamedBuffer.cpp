/*
 * Keeps a bounded list of named, zero-filled byte buffers. CreateBuffer hands back an index, which
 * the accessors take; a bad index gives null or size 0 instead of failing.
 */
#include "vistpoller/NamedBuffer.h"

NamedBuffer::NamedBuffer(int capacity, UniLog* logger_) : capacity_(capacity), logger(logger_) {
  if (capacity_ > 0) entries.reserve(static_cast<size_t>(capacity_));
}

int NamedBuffer::CreateBuffer(const std::string& name, int size) {
  // A capacity of 0 or less refuses each request here.
  if (count() >= capacity_) return -1;
  if (name.size() > kMaxName) {
    if (logger && logger->enabled()) logger->text("Error:  while naming buffer in NamedBuffer::CreateBuffer");
    return -1;
  }
  if (size < 0) return -1;
  std::unique_ptr<NamedBufferEntry> e(new NamedBufferEntry);
  e->name = name;
  e->size = size;
  e->data.assign(static_cast<size_t>(size), 0);
  // The list holds pointers, so an entry's address would survive a regrowth of the list.
  entries.push_back(std::move(e));
  if (logger && logger->enabled())
    logger->line(0).put("Allocate ").put(size).put(" bytes for buffer ").put(name).line(1);
  // The new entry is last: the first buffer gets index 0.
  return count() - 1;
}

NamedBufferEntry* NamedBuffer::entry(int index) {
  if (index < 0 || index >= count()) return nullptr;
  return entries[static_cast<size_t>(index)].get();
}

uint8_t* NamedBuffer::data(int index) {
  NamedBufferEntry* e = entry(index);
  return e ? e->data.data() : nullptr;
}

int NamedBuffer::size(int index) const {
  if (index < 0 || index >= count()) return 0;
  return entries[static_cast<size_t>(index)]->size;
}
