// The archive ledger's kept state, read back at every start from the meter's storage folder
// (where others may write): any text either is no state or reads back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/archive_ledger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  outfiles::ArchiveLedger::State state;
  if (!outfiles::ArchiveLedger::ParseState(text, &state)) return 0;
  const std::string kept = outfiles::ArchiveLedger::StateText(state);
  outfiles::ArchiveLedger::State again;
  if (!outfiles::ArchiveLedger::ParseState(kept, &again)) std::abort();
  if (outfiles::ArchiveLedger::StateText(again) != kept) std::abort();
  return 0;
}
