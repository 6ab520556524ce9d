// A scripted stand-in for the BSI library: every call takes the next answer
// programmed for its function (or the function's default) and is recorded
// as one line of text with its arguments decoded, for example
//   gscBsiUtilConnect("Reader A",9)
//   gscBsiUtilAcquireContext(0x00010001,"A000",5,{6,1,"31323334",9},1)
// Handles show as 0x%08X, buffers as buf or null, capacities and lengths as
// the caller handed them in.
//
// Built twice: linked into the unit tests, and as a libovbsi21.so of its own
// that reads its script from the file named by BSI_DOUBLE_SCRIPT and appends
// each call line to the file named by BSI_DOUBLE_LOG.
#ifndef BSI_SAMPLE_TESTS_BSI_DOUBLE_H
#define BSI_SAMPLE_TESTS_BSI_DOUBLE_H

#include <string>
#include <vector>

#include "bsi_script.h"

namespace bsidouble {

void Reset();  // no answers, no defaults, no calls
void Queue(const std::string& function, const Answer& answer);
void SetDefault(const std::string& function, const Answer& answer);
void Load(const std::vector<ScriptLine>& lines);
const std::vector<std::string>& Calls();

}  // namespace bsidouble

#endif  // BSI_SAMPLE_TESTS_BSI_DOUBLE_H
