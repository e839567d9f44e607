// The SA-94 meter's flow-sensor (tube) settings: nominal diameter by DN code, maximum flow
// by DN code and maximum-flow code, and the minimum flow as a percentage of the maximum.
// Pure functions; any thread.
#pragma once

namespace sa94 {

// Millimetres: codes 1..11 give 15 25 40 50 80 100 150 200 300 400 6; any other 10.
int diameterByCode(unsigned dnCode);
// The table value at row DN code, column maximum-flow code; -1.0 when either is above 10.
float maxFlowByCodes(unsigned maxFlowCode, unsigned dnCode);
// percent / 100 * value, in single precision.
float percentOf(int percent, float value);

inline int dnFromCode(unsigned dnCode) { return diameterByCode(dnCode); }
inline float lookupFlowMax(unsigned flowCode, unsigned dnCode) { return maxFlowByCodes(flowCode, dnCode); }

}  // namespace sa94
